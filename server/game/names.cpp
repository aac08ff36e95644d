#include "server/game/names.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include <unicode/localpointer.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>

#include "core/wire/framing.hpp"

namespace wurlix::server {

std::size_t utf8_length(std::string_view utf8) {
  std::size_t n = 0;
  for (const char c : utf8)
    if ((static_cast<std::uint8_t>(c) & 0xC0) != 0x80) ++n;
  return n;
}

namespace {

constexpr char32_t kZeroWidthJoiner = 0x200D;
constexpr char32_t kTextPresentation = 0xFE0E;   // variation selector 15
constexpr char32_t kEmojiPresentation = 0xFE0F;  // variation selector 16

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

// The blocks that emoji joined by U+200D come from: pictographs, symbols and
// dingbats (people, hearts, the rainbow, the flag, gender and job signs).
bool is_emoji(char32_t cp) {
  return (cp >= 0x1F000 && cp <= 0x1FAFF) || (cp >= 0x2300 && cp <= 0x23FF) || (cp >= 0x2600 && cp <= 0x27BF) ||
         (cp >= 0x2B00 && cp <= 0x2BFF);
}

// The invisible characters of `text`, but the zero-width joiner between two
// emoji (the first may carry its U+FE0F), which only joins them into one
// picture, and the presentation selector right after an emoji ("❤️"):
// both stay.
std::vector<bool> invisible_marks(const std::u32string& text) {
  std::vector<bool> marks(text.size(), false);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t cp = text[i];
    if (!is_invisible_character(cp)) continue;
    if ((cp == kEmojiPresentation || cp == kTextPresentation) && i > 0 &&
        (is_emoji(text[i - 1]) || u_hasBinaryProperty(static_cast<UChar32>(text[i - 1]), UCHAR_EMOJI)))
      continue;
    if (cp == kZeroWidthJoiner && i > 0 && i + 1 < text.size() && is_emoji(text[i + 1])) {
      const std::size_t before = text[i - 1] == kEmojiPresentation && i > 1 ? i - 2 : i - 1;
      if (is_emoji(text[before])) continue;
    }
    marks[i] = true;
  }
  return marks;
}

// Decodes UTF-8; each byte of an invalid sequence becomes U+FFFD, and a
// leading byte order mark stays, for the checks to see.
std::u32string to_u32(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = 0;
    const std::size_t length = wire::decode_code_point(utf8, i, cp);
    out.push_back(length ? cp : U'\uFFFD');
    i += length ? length : 1;
  }
  return out;
}

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string to_utf8(const std::u32string& text) {
  return to_utf8(icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(text.data()),
                                                static_cast<int32_t>(text.size())));
}

icu::UnicodeString from_utf8(std::string_view utf8) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

enum class Fold { keep_case, fold_case };

// Names are compared by what they look like: NFKC (fullwidth and other
// compatibility forms become the plain letters), optionally case-folded,
// without default-ignorable code points, then the confusable skeleton of
// Unicode TS #39 (a Cyrillic "А" becomes a Latin "A"). Nothing for text that
// is not valid UTF-8 or that ICU cannot handle.
std::optional<std::string> look_alike_key(std::string_view utf8, Fold fold) {
  if (!wire::is_valid_utf8(utf8)) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  // NFKC_Casefold drops the default-ignorable code points itself.
  const icu::Normalizer2* normalizer = fold == Fold::fold_case ? icu::Normalizer2::getNFKCCasefoldInstance(status)
                                                               : icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) return std::nullopt;
  icu::UnicodeString text = normalizer->normalize(from_utf8(utf8), status);
  if (U_FAILURE(status)) return std::nullopt;
  if (fold == Fold::keep_case) {
    icu::UnicodeString visible;
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
      const UChar32 cp = text.char32At(i);
      if (!u_hasBinaryProperty(cp, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) visible.append(cp);
    }
    text = visible;
  }
  // Opened once; a skeleton only reads it.
  static const icu::LocalUSpoofCheckerPointer checker([] {
    UErrorCode open_status = U_ZERO_ERROR;
    USpoofChecker* opened = uspoof_open(&open_status);
    if (U_FAILURE(open_status)) {
      uspoof_close(opened);
      return static_cast<USpoofChecker*>(nullptr);
    }
    return opened;
  }());
  if (!checker.isValid()) return std::nullopt;
  icu::UnicodeString skeleton;
  uspoof_getSkeletonUnicodeString(checker.getAlias(), 0, text, skeleton, &status);
  if (U_FAILURE(status)) return std::nullopt;
  return to_utf8(skeleton);
}

std::string normal_form_c(const std::u32string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  const icu::UnicodeString source = icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(text.data()),
                                                                  static_cast<int32_t>(text.size()));
  if (U_FAILURE(status)) return to_utf8(source);
  const icu::UnicodeString composed = nfc->normalize(source, status);
  return to_utf8(U_FAILURE(status) ? source : composed);
}

}  // namespace

bool is_invisible_character(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  const auto category = static_cast<UCharCategory>(u_charType(c));
  return category == U_CONTROL_CHAR || category == U_FORMAT_CHAR || category == U_LINE_SEPARATOR ||
         category == U_PARAGRAPH_SEPARATOR || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

namespace {

// Valid UTF-8, trimmed, no control or invisible characters, in normal form C;
// `subject` ("Der Name") starts the German message of a refusal.
NameCheck check_visible_text(std::string_view line, const std::string& subject) {
  if (!wire::is_valid_utf8(line)) return {{}, subject + " ist kein gültiger UTF-8-Text."};
  const std::string_view trimmed = wire::trim_unicode(line);
  if (has_control_character(trimmed)) return {{}, subject + " enthält Steuerzeichen."};
  const std::u32string text = to_u32(trimmed);
  for (const bool invisible : invisible_marks(text))
    if (invisible) return {{}, subject + " enthält unsichtbare Steuerzeichen."};
  std::string composed = normal_form_c(text);
  // Every name must have a look-alike key; one without could pass for any other.
  if (!look_alike_key(composed, Fold::keep_case) || !look_alike_key(composed, Fold::fold_case))
    return {{}, subject + " lässt sich nicht prüfen."};
  return {std::move(composed), {}};
}

NameCheck check_table_name(std::string_view text) {
  NameCheck check = check_visible_text(text, "Der Tischname");
  if (!check.error.empty()) return check;
  const std::size_t length = utf8_length(check.name);
  if (length < 1 || length > kMaxTableNameLength)
    return {{}, "Der Tischname muss 1 bis " + std::to_string(kMaxTableNameLength) + " Zeichen lang sein."};
  return check;
}

}  // namespace

NameCheck check_name(std::string_view line) {
  NameCheck check = check_visible_text(line, "Der Name");
  if (!check.error.empty()) return check;
  if (utf8_length(check.name) > kMaxNameLength)
    return {{}, "Der Name ist zu lang (höchstens " + std::to_string(kMaxNameLength) + " Zeichen)."};
  if (check.name.empty()) return {std::string(kDefaultName), {}};
  return check;
}

NameLineCheck check_name_line(std::string_view line) {
  // " " and "#" are single bytes that no UTF-8 sequence contains, so the line
  // can be cut before its own check.
  const std::string_view trimmed = wire::trim_unicode(line);
  std::string_view name_part = trimmed, table_part;
  if (const std::size_t marker = trimmed.rfind(" #"); marker != std::string_view::npos) {
    name_part = trimmed.substr(0, marker);
    table_part = trimmed.substr(marker + 2);
  } else if (trimmed.starts_with('#')) {
    name_part = {};
    table_part = trimmed.substr(1);
  } else {
    NameCheck name = check_name(line);
    return {std::move(name.name), {}, std::move(name.error)};
  }
  NameCheck name = check_name(name_part);
  if (!name.error.empty()) return {{}, {}, std::move(name.error)};
  NameCheck table = check_table_name(table_part);
  if (!table.error.empty()) return {{}, {}, std::move(table.error)};
  return {std::move(name.name), std::move(table.name), {}};
}

std::string name_key(std::string_view name) {
  return look_alike_key(name, Fold::keep_case).value_or(std::string(name));
}

std::string table_key(std::string_view table) {
  return look_alike_key(table, Fold::fold_case).value_or(std::string(table));
}

std::string clean_chat_text(std::string_view utf8) {
  std::u32string text = to_u32(utf8);
  const std::vector<bool> marks = invisible_marks(text);
  for (std::size_t i = 0; i < text.size(); ++i)
    if (marks[i]) text[i] = U' ';
  return to_utf8(text);
}

}  // namespace wurlix::server
