#include "server/game/log_text.hpp"

#include <cstdint>
#include <cstdio>

#include "core/wire/framing.hpp"
#include "server/game/names.hpp"

namespace wurlix::server {

std::string log_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (characters == kMaxLoggedTextLength) {
      out += "…";
      break;
    }
    ++characters;
    char32_t cp = 0;
    const std::size_t length = wire::decode_code_point(text, i, cp);
    char escape[16];
    if (length == 0) {
      std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(static_cast<std::uint8_t>(text[i])));
      out += escape;
      ++i;
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (is_invisible_character(cp)) {
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(cp));
      out += escape;
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  out += '"';
  return out;
}

}  // namespace wurlix::server
