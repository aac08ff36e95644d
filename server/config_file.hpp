#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace wurlix::server {

// Makes a fresh parser with every option of the program (each writing into
// values of its own), so that one key can be tried without touching others.
using CliFactory = std::function<std::unique_ptr<CLI::App>()>;

// Checks a config file (TOML or INI: "key = value", '#' or ';' comments) line
// by line, as CLI11 will read it: each key a long option of the program, set
// once, with one value that the option accepts on its own. Returns the first
// fault as "FILE:LINE: what is wrong", or nothing when the file is sound.
std::optional<std::string> config_file_fault(const std::filesystem::path& file, const CliFactory& fresh_cli);

}  // namespace wurlix::server
