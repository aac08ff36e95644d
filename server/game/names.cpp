#include "server/game/names.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/idna.h>
#include <unicode/localpointer.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>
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

constexpr char32_t kZeroWidthNonJoiner = 0x200C;
constexpr char32_t kZeroWidthJoiner = 0x200D;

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

icu::UnicodeString from_utf32(const char32_t* text, std::size_t length) {
  return icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(text), static_cast<int32_t>(length));
}

// Marks the code points of `text` that belong to an emoji of ICU's RGI set
// (a family joined by U+200D, a keycap, a flag written with tag characters),
// each emoji being one grapheme cluster of the text.
std::vector<bool> rgi_emoji_marks(const std::u32string& text) {
  std::vector<bool> marks(text.size(), false);
  // Each thread its own iterator (they keep the text); made once.
  thread_local const std::unique_ptr<icu::BreakIterator> clusters = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(made) : nullptr;
  }();
  if (!clusters) return marks;
  const icu::UnicodeString utf16 = from_utf32(text.data(), text.size());
  clusters->setText(utf16);
  std::size_t first = 0;  // the cluster's first code point
  for (int32_t start = clusters->first(), end = clusters->next(); end != icu::BreakIterator::DONE;
       start = end, end = clusters->next()) {
    const auto count = static_cast<std::size_t>(utf16.countChar32(start, end - start));
    if (u_stringHasBinaryProperty(utf16.getBuffer() + start, end - start, UCHAR_RGI_EMOJI))
      std::fill(marks.begin() + static_cast<std::ptrdiff_t>(first), marks.begin() + static_cast<std::ptrdiff_t>(first + count), true);
    first += count;
  }
  return marks;
}

// Whether the joiner at `at` (U+200C or U+200D, outside an emoji) stands where
// the joiner rules of IDNA allow it (RFC 5892 appendix A, as ICU's UTS #46
// checks them): after a virama (Sinhala "ශ්‍රී"), or a non-joiner between
// letters that would otherwise join (Persian "علی‌رضا"). ICU judges a label
// made of the joiner's neighbourhood: the letters and marks around it as
// they are, everything else (other joiners, digits, symbols, emoji) as a
// plain "a" that joins nothing, which is what each of them is to the rules; a
// leading "a" keeps the label from starting with a mark. Whatever keeps ICU
// from judging counts as not allowed.
bool joiner_allowed(const std::u32string& text, const std::vector<bool>& in_emoji, std::size_t at) {
  static const icu::IDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    icu::IDNA* made = icu::IDNA::createUTS46Instance(UIDNA_NONTRANSITIONAL_TO_UNICODE | UIDNA_CHECK_CONTEXTJ, status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  if (!idna) return false;
  // The rules look at one character before a joiner and through runs of
  // transparent marks; a longer run than this is no name.
  constexpr std::size_t kReach = 16;
  const std::size_t from = at > kReach ? at - kReach : 0;
  const std::size_t to = std::min(text.size(), at + kReach + 1);
  std::u32string label = U"a";
  for (std::size_t i = from; i < to; ++i) {
    const auto category = U_GET_GC_MASK(static_cast<UChar32>(text[i]));
    const bool letter_or_mark = (category & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
    label += i == at || (letter_or_mark && !in_emoji[i]) ? text[i] : U'a';
  }
  UErrorCode status = U_ZERO_ERROR;
  icu::IDNAInfo info;
  icu::UnicodeString shown;
  idna->labelToUnicode(from_utf32(label.data(), label.size()), shown, info, status);
  // Severe errors make ICU skip the joiner check.
  constexpr uint32_t kNotJudged = UIDNA_ERROR_DISALLOWED | UIDNA_ERROR_LEADING_COMBINING_MARK |
                                  UIDNA_ERROR_LABEL_HAS_DOT | UIDNA_ERROR_PUNYCODE | UIDNA_ERROR_INVALID_ACE_LABEL;
  return U_SUCCESS(status) && (info.getErrors() & (UIDNA_ERROR_CONTEXTJ | kNotJudged)) == 0;
}

// Whether the variation selector `selector` picks a form of `base`: the text
// or emoji style of an emoji (U+FE0E, U+FE0F), a glyph of a CJK ideograph
// (the ideographic selectors of the Ideographic Variation Database and the
// standardized ones of the compatibility ideographs, "葛󠄀飾"), or the
// Mongolian free variation selectors after a Mongolian letter.
bool takes_variation_selector(char32_t base, char32_t selector) {
  const auto b = static_cast<UChar32>(base);
  if (selector == 0xFE0E || selector == 0xFE0F) return u_hasBinaryProperty(b, UCHAR_EMOJI);
  if ((selector >= 0xFE00 && selector <= 0xFE0D) || (selector >= 0xE0100 && selector <= 0xE01EF))
    return u_hasBinaryProperty(b, UCHAR_UNIFIED_IDEOGRAPH);
  if ((selector >= 0x180B && selector <= 0x180D) || selector == 0x180F) {
    UErrorCode status = U_ZERO_ERROR;
    return uscript_getScript(b, &status) == USCRIPT_MONGOLIAN && u_isalpha(b);
  }
  return false;
}

// The invisible characters of `text` but those that ICU's rules give a
// visible job: every part of an RGI emoji (U+200D in a family, the tags of
// the flag of England), a joiner where IDNA allows it, a variation selector
// right after a base that takes it.
std::vector<bool> invisible_marks(const std::u32string& text) {
  std::vector<bool> marks(text.size(), false);
  bool any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    marks[i] = is_invisible_character(text[i]);
    any = any || marks[i];
  }
  if (!any) return marks;
  const std::vector<bool> in_emoji = rgi_emoji_marks(text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!marks[i]) continue;
    const char32_t cp = text[i];
    if (in_emoji[i]) {
      marks[i] = false;
    } else if (cp == kZeroWidthJoiner || cp == kZeroWidthNonJoiner) {
      marks[i] = !joiner_allowed(text, in_emoji, i);
    } else if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_VARIATION_SELECTOR)) {
      marks[i] = !(i > 0 && takes_variation_selector(text[i - 1], cp));
    }
  }
  return marks;
}

// Private use (Co) and unassigned code points (Cn, the noncharacters among
// them): no font agrees on what they show.
bool has_unassigned_or_private(const std::u32string& text) {
  for (const char32_t cp : text) {
    const auto category = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(cp)));
    if (category == U_PRIVATE_USE_CHAR || category == U_UNASSIGNED) return true;
  }
  return false;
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

std::string to_utf8(const std::u32string& text) { return to_utf8(from_utf32(text.data(), text.size())); }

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
  const icu::UnicodeString source = from_utf32(text.data(), text.size());
  if (U_FAILURE(status)) return to_utf8(source);
  const icu::UnicodeString composed = nfc->normalize(source, status);
  return to_utf8(U_FAILURE(status) ? source : composed);
}

}  // namespace

namespace {

// Unicode has no property for a symbol drawn without ink; these are the ones
// it encodes as such, each looking like a space where no space may stand.
bool is_blank_symbol(char32_t cp) {
  return cp == 0x2800      // BRAILLE PATTERN BLANK
         || cp == 0x1D159;  // MUSICAL SYMBOL NULL NOTEHEAD
}

}  // namespace

bool is_invisible_character(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  const auto category = static_cast<UCharCategory>(u_charType(c));
  return category == U_CONTROL_CHAR || category == U_FORMAT_CHAR || category == U_LINE_SEPARATOR ||
         category == U_PARAGRAPH_SEPARATOR || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
         is_blank_symbol(cp);
}


namespace {

// Valid UTF-8, trimmed, no control or invisible characters, in normal form C;
// `subject` ("Der Name") starts the German message of a refusal.
NameCheck check_visible_text(std::string_view line, const std::string& subject) {
  if (!wire::is_valid_utf8(line)) return {{}, subject + " ist kein gültiger UTF-8-Text."};
  const std::string_view trimmed = wire::trim_unicode(line);
  if (has_control_character(trimmed)) return {{}, subject + " enthält Steuerzeichen."};
  // Checked as shown: in normal form C.
  std::string composed = normal_form_c(to_u32(trimmed));
  const std::u32string text = to_u32(composed);
  if (has_unassigned_or_private(text))
    return {{}, subject + " enthält Zeichen, die Unicode nicht vergibt oder nur für private Zwecke vorsieht."};
  for (const bool invisible : invisible_marks(text))
    if (invisible) return {{}, subject + " enthält unsichtbare Zeichen."};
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
