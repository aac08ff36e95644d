#include "server/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

#include <CLI/CLI.hpp>

#include "core/wire/framing.hpp"
#include "server/game/log_text.hpp"

namespace wurlix::server {

namespace {

// Characters of a fault at most: one short line, whatever a value echoes.
constexpr std::size_t kMaxFaultLength = 200;

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The first control byte of `line` (a tab or a carriage return aside), or npos.
std::size_t control_byte(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(line[i]);
    if ((b < 0x20 && b != '\t' && b != '\r') || b == 0x7F) return i;
  }
  return std::string_view::npos;
}

// The file's name as the fault shows it: as given when it is printable
// UTF-8, else quoted with its odd bytes escaped.
std::string shown_name(const std::filesystem::path& file) {
  const std::string name = file.string();
  if (wire::is_valid_utf8(name) && control_byte(name) == std::string::npos && name.find('\t') == std::string::npos &&
      name.find('\r') == std::string::npos)
    return name;
  return log_quoted(name);
}

// `fault` cut to kMaxFaultLength characters.
std::string short_line(std::string fault) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < fault.size(); ++i) {
    if ((static_cast<std::uint8_t>(fault[i]) & 0xC0) == 0x80) continue;
    if (++characters > kMaxFaultLength) {
      fault.resize(i);
      return fault + "…";
    }
  }
  return fault;
}

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// The whole of a regular file, or what keeps it from being read.
struct Bytes {
  std::string text;
  std::optional<std::string> fault;
};

Bytes read_regular_file(const std::filesystem::path& file) {
  const auto failed = [](const char* what) { return Bytes{{}, std::string(what) + ": " + std::strerror(errno)}; };
  const auto not_regular = [](mode_t mode) {
    return Bytes{{}, std::string("is ") + kind_of(mode) + ", not a regular file"};
  };
  // Looked at before it is opened: opening a device may do something.
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return failed("cannot read it");
  if (!S_ISREG(status.st_mode)) return not_regular(status.st_mode);
  // Without blocking, and looked at again, should it have become a FIFO meanwhile.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return failed("cannot read it");
  Bytes bytes;
  if (::fstat(fd, &status) != 0) {
    bytes = failed("cannot read it");
  } else if (!S_ISREG(status.st_mode)) {
    bytes = not_regular(status.st_mode);
  } else {
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        bytes = failed("cannot read it");
        break;
      }
      if (n == 0) break;
      if (bytes.text.size() + static_cast<std::size_t>(n) > kMaxConfigFileBytes) {
        bytes = {{}, "is larger than " + std::to_string(kMaxConfigFileBytes / 1024) + " KiB, which no config file is"};
        break;
      }
      bytes.text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return bytes;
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
    return "unknown key " + log_quoted(item.fullname()) + " (the keys are the long options of --help without their dashes)";
  if (const auto [first, fresh] = seen.emplace(item.name, number); !fresh)
    return item.name + " is set again (first on line " + std::to_string(first->second) + ")";
  if (item.inputs.size() != 1 || item.inputs.front().empty())
    return item.name + " takes one value (quote text: " + item.name + " = \"...\")";
  // The option's own checks, on this value alone; CLI11 parses arguments
  // from the back of the vector.
  std::vector<std::string> arguments{item.inputs.front(), "--" + item.name};
  if (option->get_expected_max() == 0) {  // a flag (it expects no argument): true or false
    const std::string& value = item.inputs.front();
    if (value != "true" && value != "false") return item.name + " is true or false, not " + log_quoted(value);
    return std::nullopt;
  }
  try {
    cli->parse(arguments);
  } catch (const CLI::ParseError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// The first fault of the file's lines, or nothing.
std::optional<std::string> text_fault(const std::string& text, const CliFactory& fresh_cli) {
  std::map<std::string, std::size_t> seen;
  std::size_t number = 0;
  for (std::size_t start = 0; start < text.size();) {
    ++number;
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view raw(text.data() + start, end - start);
    start = end + 1;
    const auto at = [&](const std::string& what) { return std::to_string(number) + ": " + what; };
    // Looked at as bytes first: nothing of a binary line is shown.
    if (raw.size() > kMaxConfigLineBytes)
      return at("longer than " + std::to_string(kMaxConfigLineBytes) + " bytes");
    if (const std::size_t control = control_byte(raw); control != std::string_view::npos) {
      char code[8];
      std::snprintf(code, sizeof code, "0x%02x", static_cast<unsigned>(static_cast<std::uint8_t>(raw[control])));
      return at("control character " + std::string(code) + " at byte " + std::to_string(control + 1) +
                " (a config file is text)");
    }
    if (!wire::is_valid_utf8(raw)) return at("not UTF-8 text");
    const std::string line = trimmed(std::string(raw));
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (auto fault = line_fault(line, number, fresh_cli, seen)) return at(*fault);
  }
  return std::nullopt;
}

}  // namespace

ConfigFile read_config_file(const std::filesystem::path& file, const CliFactory& fresh_cli) {
  Bytes bytes = read_regular_file(file);
  if (bytes.fault) return {{}, short_line(shown_name(file) + ": " + *bytes.fault)};
  if (auto fault = text_fault(bytes.text, fresh_cli)) return {{}, short_line(shown_name(file) + ":" + *fault)};
  return {std::move(bytes.text), std::nullopt};
}

}  // namespace wurlix::server
