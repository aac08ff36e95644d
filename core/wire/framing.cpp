#include "core/wire/framing.hpp"

#include <cstdint>

namespace wurlix::wire {

void LineSplitter::append(std::string_view bytes) {
  // Drop what earlier lines used before growing, so the buffer stays the size
  // of one partial line rather than of the whole stream.
  if (consumed_ > 0 && consumed_ >= buffer_.size() / 2) {
    buffer_.erase(0, consumed_);
    scanned_ -= consumed_;
    consumed_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<std::string> LineSplitter::take_line() {
  const std::size_t newline = buffer_.find('\n', scanned_);
  if (newline == std::string::npos) {
    scanned_ = buffer_.size();
    return std::nullopt;
  }
  std::string line = buffer_.substr(consumed_, newline - consumed_);
  consumed_ = newline + 1;
  scanned_ = consumed_;
  if (consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = scanned_ = 0;
  }
  return line;
}

namespace {

// Decodes the code point at `i`; returns its length, or 0 when the bytes there
// are not well-formed UTF-8 (overlong forms, surrogates and values above
// U+10FFFF included).
std::size_t decode_code_point(std::string_view s, std::size_t i, char32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const std::uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_unicode_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  char32_t cp;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = decode_code_point(bytes, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string_view trim_unicode(std::string_view utf8) {
  std::size_t begin = 0;
  char32_t cp;
  while (begin < utf8.size()) {
    const std::size_t len = decode_code_point(utf8, begin, cp);
    if (len == 0 || !is_unicode_space(cp)) break;
    begin += len;
  }
  std::size_t end = utf8.size();
  while (end > begin) {
    // Step back to the first byte of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(utf8[start]) & 0xC0) == 0x80) --start;
    const std::size_t len = decode_code_point(utf8, start, cp);
    if (len == 0 || start + len != end || !is_unicode_space(cp)) break;
    end = start;
  }
  return utf8.substr(begin, end - begin);
}

DecodedLine decode_line(std::string_view raw) {
  if (!is_valid_utf8(raw)) return {LineStatus::bad_utf8, {}};
  const std::string_view text = trim_unicode(raw);
  if (text.empty()) return {LineStatus::blank, {}};
  auto value = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return {LineStatus::bad_json, {}};
  return {LineStatus::message, std::move(value)};
}

}  // namespace wurlix::wire
