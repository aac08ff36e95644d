#include "server/game/names.hpp"

#include <cstdint>

#include "core/wire/framing.hpp"

namespace wurlix::server {

std::size_t utf8_length(std::string_view utf8) {
  std::size_t n = 0;
  for (const char c : utf8)
    if ((static_cast<std::uint8_t>(c) & 0xC0) != 0x80) ++n;
  return n;
}

namespace {

// C0 controls, DEL and the C1 controls (U+0080..U+009F, two bytes C2 80..C2 9F).
bool has_control_character(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(utf8[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < utf8.size()) {
      const auto next = static_cast<std::uint8_t>(utf8[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

NameCheck check_name(std::string_view line) {
  if (!wire::is_valid_utf8(line)) return {{}, "Der Name ist kein gültiger UTF-8-Text."};
  const std::string_view name = wire::trim_unicode(line);
  if (has_control_character(name)) return {{}, "Der Name enthält Steuerzeichen."};
  if (utf8_length(name) > kMaxNameLength)
    return {{}, "Der Name ist zu lang (höchstens " + std::to_string(kMaxNameLength) + " Zeichen)."};
  if (name.empty()) return {std::string(kDefaultName), {}};
  return {std::string(name), {}};
}

}  // namespace wurlix::server
