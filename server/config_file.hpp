#pragma once

#include <cstddef>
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

// A config file holds a few short lines; anything longer is not one.
inline constexpr std::size_t kMaxConfigFileBytes = 1 << 20;
inline constexpr std::size_t kMaxConfigLineBytes = 4096;

// A config file as read: its text, or the first fault as one short line
// that shows no byte of the file but printable text ("FILE: what is wrong",
// "FILE:LINE: what is wrong").
struct ConfigFile {
  std::string text;  // when sound
  std::optional<std::string> fault;
};

// Reads a config file (TOML or INI: "key = value", '#' or ';' comments) and
// checks it line by line, as CLI11 will read it: each key a long option of
// the program, set once, with one value that the option accepts on its own.
// Only a regular file is read: a FIFO, a device or a folder is refused
// before it is read (and opened without blocking, should it change in
// between), so that nothing holds up the start or feeds it without end. A
// file over kMaxConfigFileBytes, a line over kMaxConfigLineBytes, a line
// with a control character or not in UTF-8, and a read error are faults.
ConfigFile read_config_file(const std::filesystem::path& file, const CliFactory& fresh_cli);

}  // namespace wurlix::server
