#include "server/config_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include <CLI/CLI.hpp>

namespace wurlix::server {

namespace {

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// What is wrong with one "key = value" line, or nothing. `seen` holds the
// line each key was set on so far.
std::optional<std::string> line_fault(const std::string& line, std::size_t number, const CliFactory& fresh_cli,
                                      std::map<std::string, std::size_t>& seen) {
  if (line.front() == '[') return "sections are not used: write every key at the top of the file";
  if (line.find('=') == std::string::npos) return "expected \"key = value\"";
  // The line read the way CLI11 reads the whole file, quotes and all.
  std::istringstream in(line);
  const std::vector<CLI::ConfigItem> items = CLI::ConfigTOML().from_config(in);
  if (items.size() != 1) return "expected \"key = value\"";
  const CLI::ConfigItem& item = items.front();
  const std::unique_ptr<CLI::App> cli = fresh_cli();
  const CLI::Option* option = item.parents.empty() ? cli->get_option_no_throw("--" + item.name) : nullptr;
  if (!option || !option->get_configurable() || option == cli->get_help_ptr() || option == cli->get_version_ptr())
    return "unknown key \"" + item.fullname() + "\" (the keys are the long options of --help without their dashes)";
  if (const auto [first, fresh] = seen.emplace(item.name, number); !fresh)
    return item.name + " is set again (first on line " + std::to_string(first->second) + ")";
  if (item.inputs.size() != 1 || item.inputs.front().empty())
    return item.name + " takes one value (quote text: " + item.name + " = \"...\")";
  // The option's own checks, on this value alone; CLI11 parses arguments
  // from the back of the vector.
  std::vector<std::string> arguments{item.inputs.front(), "--" + item.name};
  if (option->get_expected_max() == 0) {  // a flag (it expects no argument): true or false
    const std::string& value = item.inputs.front();
    if (value != "true" && value != "false") return item.name + " is true or false, not \"" + value + "\"";
    return std::nullopt;
  }
  try {
    cli->parse(arguments);
  } catch (const CLI::ParseError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> config_file_fault(const std::filesystem::path& file, const CliFactory& fresh_cli) {
  std::ifstream in(file);
  if (!in) return file.string() + ": cannot read it: " + std::strerror(errno);
  std::map<std::string, std::size_t> seen;
  std::string raw;
  for (std::size_t number = 1; std::getline(in, raw); ++number) {
    const std::string line = trimmed(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (auto fault = line_fault(line, number, fresh_cli, seen))
      return file.string() + ":" + std::to_string(number) + ": " + *fault;
  }
  return std::nullopt;
}

}  // namespace wurlix::server
