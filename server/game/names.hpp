#pragma once

#include <string>
#include <string_view>

#include "core/protocol/limits.hpp"

namespace wurlix::server {

inline constexpr std::string_view kDefaultName = "Spieler";

// The sender of every chat line the server writes itself. No player gets this
// name: asking for it is answered like a taken name ("Server 2").
inline constexpr std::string_view kServerSender = "Server";

// The outcome of checking a handshake line: a usable name, or the German
// message that goes back to the client in an ERROR before it is closed.
struct NameCheck {
  std::string name;
  std::string error;  // empty when the name is usable
};

// Checks the first line a client sends (without its newline): valid UTF-8,
// trimmed, no control characters, no private-use or unassigned code points,
// no invisible characters (is_invisible_character), at most kMaxNameLength
// characters; blank becomes "Spieler". A usable name comes back in Unicode
// normal form C, so that one name has one spelling. The invisible characters
// allowed are those ICU's rules give a visible job: the parts of an RGI emoji
// (a family joined by U+200D, the flag of England's tag characters), U+200C
// and U+200D where the joiner rules of IDNA allow them (Persian "علی‌رضا",
// Sinhala "ශ්‍රී"), and a variation selector right after a base that takes it
// (an emoji's presentation, an ideograph's glyph as in "葛󠄀飾").
NameCheck check_name(std::string_view line);

// Characters of a table name, after trimming.
inline constexpr std::size_t kMaxTableNameLength = 24;

// The first line a client sends, checked: the name, and the table it asks to
// sit at, written after the last " #" ("Anna #freunde"; a line that starts
// with "#" has an empty name part, which becomes "Spieler"). No " #": the
// default table, whose name is empty.
struct NameLineCheck {
  std::string name;
  std::string table;  // trimmed, in normal form C, spelt as the client wrote it
  std::string error;  // empty when both parts are usable
};

// The name part goes through check_name; the table part must hold 1 to
// kMaxTableNameLength characters and meets the same refusals (invalid UTF-8,
// control, private-use, unassigned and invisible characters), in German
// messages of its own.
NameLineCheck check_name_line(std::string_view line);

// What tells player names apart: names that look alike have one key. It is
// the confusable skeleton (Unicode TS #39, through ICU) of the name in NFKC
// without default-ignorable code points, so "Anna", "Аnna" (Cyrillic
// А) and fullwidth "Ａｎｎａ" are one name, and "Ѕerver" is the
// server's. Only comparisons use it; a name is shown as its player wrote it.
// Text ICU cannot take (not UTF-8) is its own key: check_name refuses every
// name without a skeleton, so such a key never meets a name in play.
std::string name_key(std::string_view name);

// What tells tables apart: as name_key, and case-folded too, so that
// "Freunde", "frеunde" (Cyrillic е) and "ｆｒｅｕｎｄｅ" are one table (empty
// for the default table).
std::string table_key(std::string_view table);

// A chat text as the other players see it: every control character (Cc) and
// invisible character (is_invisible_character, but those check_name allows
// where they stand) becomes a space, so that no text starts a line of
// its own or turns the text around it. Not trimmed. Invalid UTF-8 becomes
// U+FFFD.
std::string clean_chat_text(std::string_view utf8);

// Controls (Cc), format characters (Cf: zero-width, bidi controls, soft
// hyphen, BOM, tags), the line and paragraph separators, the
// default-ignorable code points (Hangul fillers such as U+3164, variation
// selectors) and the blank symbols (U+2800, the blank Braille pattern):
// characters that change how the text around them reads, or take room,
// without being seen.
bool is_invisible_character(char32_t cp);

// Number of characters (code points) in valid UTF-8.
std::size_t utf8_length(std::string_view utf8);

}  // namespace wurlix::server
