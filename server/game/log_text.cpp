#include "server/game/log_text.hpp"

#include <cstdint>
#include <cstdio>

#include "core/wire/framing.hpp"

namespace wurlix::server {

namespace {

// Controls, and the invisible or reordering characters that could make a log
// line read other than it is: format characters (zero-width, bidi controls,
// soft hyphen, BOM, tags) and the line and paragraph separators.
bool needs_escape(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  if (cp == 0xAD || cp == 0x061C || cp == 0x180E || cp == 0xFEFF) return true;
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F))
    return true;
  if ((cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xE0000 && cp <= 0xE007F)) return true;
  return false;
}

}  // namespace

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
    } else if (needs_escape(cp)) {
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
