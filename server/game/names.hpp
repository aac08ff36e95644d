#pragma once

#include <string>
#include <string_view>

#include "core/protocol/limits.hpp"

namespace wurlix::server {

inline constexpr std::string_view kDefaultName = "Spieler";

// The outcome of checking a handshake line: a usable name, or the German
// message that goes back to the client in an ERROR before it is closed.
struct NameCheck {
  std::string name;
  std::string error;  // empty when the name is usable
};

// Checks the first line a client sends (without its newline): valid UTF-8,
// trimmed, no control characters, at most kMaxNameLength characters; blank
// becomes "Spieler".
NameCheck check_name(std::string_view line);

// Number of characters (code points) in valid UTF-8.
std::size_t utf8_length(std::string_view utf8);

}  // namespace wurlix::server
