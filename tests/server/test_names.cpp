/*
 * Pins down how typed names, table names and chat texts are treated. A name line is either split
 * into a normalised name and table or refused with a German message, while a chat text is mended
 * and never refused here. Keys then decide which spellings count as the same name or the same
 * table. Most tests are tables of labelled cases run through a parameterised fixture. The tests at
 * the end carry names on into Game::join and look at the name a player gets and at who gets a seat
 * back; each builds its own game and scoreboard, so no state passes between them.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "server/game/game.hpp"
#include "server/game/names.hpp"
#include "server/store/memory_scoreboard.hpp"

namespace {

using wurlix::server::check_name;
using wurlix::server::check_name_line;
using wurlix::server::clean_chat_text;
using wurlix::server::name_key;
using wurlix::server::table_key;

struct NameCase {
  const char* label;
  std::string line;
  std::string name;   // expected name, empty when refused
  std::string error;  // a word the German message must contain
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NameCase. Without it a failing case would be printed as the raw bytes of the struct instead of
// its label.
void PrintTo(const NameCase& c, std::ostream* out) { *out << c.label; }

class NameCheckTest : public ::testing::TestWithParam<NameCase> {};

// The error field chooses the branch: an empty one means the line must be accepted without any
// message. The name is compared in both branches, so a refusal must also hand back an empty name
// and not a half-cleaned one.
TEST_P(NameCheckTest, AcceptsOrRefuses) {
  const NameCase& c = GetParam();
  const auto result = check_name(c.line);
  EXPECT_EQ(result.name, c.name);
  if (c.error.empty()) {
    EXPECT_TRUE(result.error.empty()) << result.error;
  } else {
    // Looks for a part of the message only, so the rest of the German sentence can be reworded
    // without touching the cases. The part still tells the reasons for a refusal apart.
    EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
  }
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Handshake, NameCheckTest,
    ::testing::Values(
        NameCase{"plain", "Anna", "Anna", ""},
        NameCase{"trimmed", " \tAnna \r", "Anna", ""},
        NameCase{"unicode_space_trimmed", "\xe3\x80\x80J\xc3\xbcrgen\xc2\xa0", "J\xc3\xbcrgen", ""},
        NameCase{"empty", "", "Spieler", ""},
        NameCase{"blank", "  \t ", "Spieler", ""},
        NameCase{"inner_space_kept", "Anna Lena", "Anna Lena", ""},
        NameCase{"bad_utf8", "Ann\xff", "", "UTF-8"},
        NameCase{"overlong_utf8", "\xc0\xaf", "", "UTF-8"},
        NameCase{"truncated_utf8", "Anna\xc3", "", "UTF-8"},
        NameCase{"tab_inside", "An\tna", "", "Steuerzeichen"},
        NameCase{"nul_inside", std::string("An\0na", 5), "", "Steuerzeichen"},
        NameCase{"escape", "\x1b[31mAnna", "", "Steuerzeichen"},
        NameCase{"delete", "Anna\x7f!", "", "Steuerzeichen"},
        NameCase{"c1_control", "An\xc2\x9bna", "", "Steuerzeichen"},
        NameCase{"32_ascii", repeat("a", 32), repeat("a", 32), ""},
        NameCase{"33_ascii", repeat("a", 33), "", "zu lang"},
        NameCase{"32_umlauts", repeat("\xc3\xbc", 32), repeat("\xc3\xbc", 32), ""},
        NameCase{"33_umlauts", repeat("\xc3\xbc", 33), "", "zu lang"},
        NameCase{"long_before_trim", "  " + repeat("a", 32) + "  ", repeat("a", 32), ""},
        // Invisible format characters (Cf) and the line and paragraph separators.
        NameCase{"zero_width_space", "An\u200Bna", "", "unsichtbare"},
        NameCase{"zero_width_space_first", "\u200BAnna", "", "unsichtbare"},
        NameCase{"zero_width_non_joiner", "An\u200Cna", "", "unsichtbare"},
        NameCase{"zero_width_joiner_in_letters", "An\u200Dna", "", "unsichtbare"},
        NameCase{"left_to_right_mark", "Anna\u200E", "", "unsichtbare"},
        NameCase{"right_to_left_mark", "\u200FAnna", "", "unsichtbare"},
        NameCase{"right_to_left_override", "Anna\u202Enib", "", "unsichtbare"},
        NameCase{"left_to_right_embedding", "\u202AAnna", "", "unsichtbare"},
        NameCase{"pop_directional", "Anna\u202C", "", "unsichtbare"},
        NameCase{"right_to_left_isolate", "\u2067Anna\u2069", "", "unsichtbare"},
        NameCase{"first_strong_isolate", "\u2068Anna", "", "unsichtbare"},
        NameCase{"word_joiner", "An\u2060na", "", "unsichtbare"},
        NameCase{"soft_hyphen", "An\u00ADna", "", "unsichtbare"},
        NameCase{"byte_order_mark", "\uFEFFAnna", "", "unsichtbare"},
        NameCase{"arabic_letter_mark", "Anna\u061C", "", "unsichtbare"},
        NameCase{"tag_characters", "Anna\U000E0041\U000E0042", "", "unsichtbare"},
        NameCase{"line_separator_inside", "An\u2028na", "", "unsichtbare"},
        NameCase{"paragraph_separator_inside", "An\u2029na", "", "unsichtbare"},
        NameCase{"joiner_after_emoji_only", "\U0001F600\u200D", "", "unsichtbare"},
        NameCase{"joiner_between_emoji_and_letter", "\U0001F600\u200Da", "", "unsichtbare"},
        // The zero-width joiner between two emoji joins them into one picture.
        NameCase{"family_emoji", "Familie \U0001F468\u200D\U0001F469\u200D\U0001F467",
                 "Familie \U0001F468\u200D\U0001F469\u200D\U0001F467", ""},
        NameCase{"heart_on_fire", "\u2764\uFE0F\u200D\U0001F525", "\u2764\uFE0F\u200D\U0001F525", ""},
        NameCase{"runner_woman", "\U0001F3C3\U0001F3FD\u200D\u2640\uFE0F",
                 "\U0001F3C3\U0001F3FD\u200D\u2640\uFE0F", ""},
        NameCase{"rainbow_flag", "\U0001F3F3\uFE0F\u200D\U0001F308", "\U0001F3F3\uFE0F\u200D\U0001F308", ""},
        // Normal form C: one name, one spelling.
        NameCase{"combining_acute", "A\u0301nna", "\u00C1nna", ""},
        NameCase{"combining_diaeresis", "Jo\u0308rg", "J\u00F6rg", ""},
        NameCase{"precomposed_kept", "J\u00F6rg", "J\u00F6rg", ""},
        NameCase{"angstrom_sign", "\u212Bsa", "\u00C5sa", ""},
        NameCase{"hangul_jamo", "\u1112\u1161\u11AB", "\uD55C", ""},
        NameCase{"32_composed_after_nfc", repeat("a\u0301", 32), repeat("\u00E1", 32), ""},
        NameCase{"33_composed_after_nfc", repeat("a\u0301", 33), "", "zu lang"},
        // Default-ignorable code points take room or nothing and show nothing.
        NameCase{"hangul_filler_after_server", "Server\u3164", "", "unsichtbare"},
        NameCase{"hangul_filler_alone", "\u3164", "", "unsichtbare"},
        NameCase{"choseong_filler", "\u115FAnna", "", "unsichtbare"},
        NameCase{"jungseong_filler", "An\u1160na", "", "unsichtbare"},
        NameCase{"halfwidth_hangul_filler", "\uFFA0", "", "unsichtbare"},
        NameCase{"grapheme_joiner", "An\u034Fna", "", "unsichtbare"},
        NameCase{"variation_selector_after_letter", "Anna\uFE0F", "", "unsichtbare"},
        NameCase{"keycap_kept", "1\uFE0F\u20E3 Anna", "1\uFE0F\u20E3 Anna", ""},
        NameCase{"text_style_heart_kept", "\u2764\uFE0E", "\u2764\uFE0E", ""},
        // Look-alikes: a blank symbol is as invisible as a filler; private-use
        // and unassigned code points show whatever a font makes of them.
        NameCase{"server_and_braille_blank", "Server\u2800", "", "unsichtbare"},
        NameCase{"anna_and_braille_blank", "Anna\u2800", "", "unsichtbare"},
        NameCase{"braille_blank_inside", "An\u2800na", "", "unsichtbare"},
        NameCase{"null_notehead", "Anna\U0001D159", "", "unsichtbare"},
        NameCase{"private_use", "Anna\uE000", "", "nicht vergibt"},
        NameCase{"private_use_plane_15", "\U000F0041nna", "", "nicht vergibt"},
        NameCase{"unassigned", "Anna\u0378", "", "nicht vergibt"},
        NameCase{"noncharacter", "Anna\uFDD0", "", "nicht vergibt"},
        NameCase{"non_joiner_before_persian", "\u200C\u0639\u0644\u06CC", "", "unsichtbare"},
        NameCase{"non_joiner_after_joining_letter_before_space", "\u0639\u0644\u06CC\u200C \u0631", "", "unsichtbare"},
        NameCase{"joiner_in_persian", "\u0639\u0644\u06CC\u200D\u0631\u0636\u0627", "", "unsichtbare"},
        NameCase{"joiner_after_sinhala_letter", "\u0DC1\u200D\u0DBB", "", "unsichtbare"},
        NameCase{"flag_tags_without_cancel", "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067", "",
                 "unsichtbare"},
        NameCase{"flag_tags_after_a_face", "\U0001F600\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F",
                 "", "unsichtbare"},
        NameCase{"flag_tags_of_no_flag", "\U0001F3F4\U000E007A\U000E007A\U000E007A\U000E007F", "", "unsichtbare"},
        NameCase{"ideographic_selector_after_latin", "A\U000E0100nna", "", "unsichtbare"},
        NameCase{"two_ideographic_selectors", "\u845B\U000E0100\U000E0101\u98FE", "", "unsichtbare"},
        NameCase{"emoji_selector_after_ideograph", "\u845B\uFE0F\u98FE", "", "unsichtbare"},
        // Real names whose invisible characters do a visible job.
        NameCase{"persian_with_non_joiner", "\u0639\u0644\u06CC\u200C\u0631\u0636\u0627",
                 "\u0639\u0644\u06CC\u200C\u0631\u0636\u0627", ""},
        NameCase{"sinhala_with_joiner", "\u0DC1\u0DCA\u200D\u0DBB\u0DD3", "\u0DC1\u0DCA\u200D\u0DBB\u0DD3", ""},
        NameCase{"devanagari_half_form", "\u0915\u094D\u200C\u0937", "\u0915\u094D\u200C\u0937", ""},
        NameCase{"flag_of_england", "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F",
                 "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F", ""},
        NameCase{"ideographic_variation", "\u845B\U000E0100\u98FE", "\u845B\U000E0100\u98FE", ""},
        NameCase{"emoji_beside_persian", "\U0001F600 \u0639\u0644\u06CC\u200C\u0631\u0636\u0627",
                 "\U0001F600 \u0639\u0644\u06CC\u200C\u0631\u0636\u0627", ""},
        // Compared by their look, shown as typed.
        NameCase{"fullwidth_kept_as_typed", "\uFF21\uFF4E\uFF4E\uFF41", "\uFF21\uFF4E\uFF4E\uFF41", ""},
        NameCase{"cyrillic_kept_as_typed", "\u0410nna", "\u0410nna", ""}),
    [](const auto& info) { return std::string(info.param.label); });

// A name line asks for a table after its last " #".
struct NameLineCase {
  const char* label;
  std::string line;
  std::string name;   // expected name, empty when refused
  std::string table;  // expected table, empty for the default table
  std::string error;  // a word the German message must contain
};

void PrintTo(const NameLineCase& c, std::ostream* out) { *out << c.label; }

class NameLineTest : public ::testing::TestWithParam<NameLineCase> {};

// A refusal covers the whole line: if either part is bad, both name and table must come back
// empty. So "An\x07na #t" yields no table although "t" alone would be fine.
TEST_P(NameLineTest, SplitsNameAndTable) {
  const NameLineCase& c = GetParam();
  const auto result = check_name_line(c.line);
  EXPECT_EQ(result.name, c.name);
  EXPECT_EQ(result.table, c.table);
  if (c.error.empty()) {
    EXPECT_TRUE(result.error.empty()) << result.error;
  } else {
    // Here the expected text often begins with "Tischname" or "Name", which also shows which of
    // the two parts was refused.
    EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Handshake, NameLineTest,
    ::testing::Values(
        NameLineCase{"table", "Anna #freunde", "Anna", "freunde", ""},
        NameLineCase{"no_table", "Anna", "Anna", "", ""},
        NameLineCase{"hash_without_space_is_name", "Anna#freunde", "Anna#freunde", "", ""},
        NameLineCase{"table_part_trimmed", "Anna # freunde \r", "Anna", "freunde", ""},
        NameLineCase{"last_marker_counts", "A #b #c", "A #b", "c", ""},
        NameLineCase{"inner_space_kept", "Anna #alte freunde", "Anna", "alte freunde", ""},
        NameLineCase{"table_alone", "#freunde", "Spieler", "freunde", ""},
        NameLineCase{"blank_name", "  #freunde", "Spieler", "freunde", ""},
        NameLineCase{"spelling_kept", "Anna #Freunde", "Anna", "Freunde", ""},
        NameLineCase{"table_in_nfc", "Anna #Jo\u0308rg", "Anna", "J\u00F6rg", ""},
        NameLineCase{"24_characters", "Anna #" + repeat("\u00FC", 24), "Anna", repeat("\u00FC", 24), ""},
        NameLineCase{"empty_table", "Anna #", "", "", "Tischname muss 1 bis 24 Zeichen"},
        NameLineCase{"blank_table", "Anna #   ", "", "", "Tischname muss 1 bis 24 Zeichen"},
        NameLineCase{"25_characters", "Anna #" + repeat("t", 25), "", "", "Tischname muss 1 bis 24 Zeichen"},
        NameLineCase{"control_in_table", "Anna #fre\x07unde", "", "", "Tischname enth\u00E4lt Steuerzeichen"},
        NameLineCase{"tab_in_table", "Anna #a\tb", "", "", "Tischname enth\u00E4lt Steuerzeichen"},
        NameLineCase{"invisible_in_table", "Anna #fre\u200Bunde", "", "", "Tischname enth\u00E4lt unsichtbare"},
        NameLineCase{"override_in_table", "Anna #\u202Eednuerf", "", "", "Tischname enth\u00E4lt unsichtbare"},
        NameLineCase{"hangul_filler_in_table", "Anna #freunde\u3164", "", "", "Tischname enth\u00E4lt unsichtbare"},
        NameLineCase{"bad_utf8_in_table", "Anna #fr\xff", "", "", "Tischname ist kein g\u00FCltiger UTF-8"},
        NameLineCase{"braille_blank_in_table", "Anna #freunde\u2800", "", "", "Tischname enth\u00E4lt unsichtbare"},
        NameLineCase{"private_use_in_table", "Anna #fr\uE000", "", "", "Tischname enth\u00E4lt Zeichen, die Unicode"},
        NameLineCase{"persian_table", "Anna #\u0639\u0644\u06CC\u200C\u0631\u0636\u0627", "Anna",
                     "\u0639\u0644\u06CC\u200C\u0631\u0636\u0627", ""},
        // The name part keeps the name's own checks and its own limit.
        NameLineCase{"32_name_with_table", repeat("a", 32) + " #t", repeat("a", 32), "t", ""},
        NameLineCase{"33_name_with_table", repeat("a", 33) + " #t", "", "", "Name ist zu lang"},
        NameLineCase{"control_in_name", "An\x07na #t", "", "", "Name enth\u00E4lt Steuerzeichen"}),
    [](const auto& info) { return std::string(info.param.label); });

// Pairs of names that look alike share a key; names that only look similar do not.
struct LookAlikeCase {
  const char* label;
  // The order of the two does not matter, since only their keys are compared with each other.
  std::string a, b;
  bool same;
};

void PrintTo(const LookAlikeCase& c, std::ostream* out) { *out << c.label; }

class NameKeyTest : public ::testing::TestWithParam<LookAlikeCase> {};

// Compares keys with each other and never with a fixed value, so the form of a key may change as
// long as the same names fall together. Both keys are printed on failure, as the names themselves
// may look identical on screen.
TEST_P(NameKeyTest, LookAlikesShareTheKey) {
  const LookAlikeCase& c = GetParam();
  EXPECT_EQ(name_key(c.a) == name_key(c.b), c.same) << name_key(c.a) << " / " << name_key(c.b);
}

// The rows with false guard against a key that merges too much. Case and umlauts still tell names
// apart, and so does a number at the end: "Anna 2" and "Anna 3" must differ, or suffixes could not
// keep players apart. The digit 1 and the small l do fall together, so "Bot 1" equals "Bot l".
INSTANTIATE_TEST_SUITE_P(
    Names, NameKeyTest,
    ::testing::Values(LookAlikeCase{"cyrillic_a", "Anna", "\u0410nna", true},
                      LookAlikeCase{"fullwidth", "Anna", "\uFF21\uFF4E\uFF4E\uFF41", true},
                      LookAlikeCase{"cyrillic_dze_server", "Server", "\u0405erver", true},
                      LookAlikeCase{"fullwidth_server", "Server", "\uFF33\uFF45\uFF52\uFF56\uFF45\uFF52", true},
                      LookAlikeCase{"greek_omicron", "Bob", "B\u03BFb", true},
                      LookAlikeCase{"one_and_small_l", "Bot 1", "Bot l", true},
                      LookAlikeCase{"decomposed", "J\u00F6rg", "Jo\u0308rg", true},
                      LookAlikeCase{"suffix_on_a_look_alike", "\u0410nna 2", "Anna 2", true},
                      LookAlikeCase{"case_differs", "Anna", "anna", false},
                      LookAlikeCase{"other_name", "Anna", "Anja", false},
                      LookAlikeCase{"umlaut_is_no_plain_letter", "J\u00F6rg", "Jorg", false},
                      LookAlikeCase{"suffixes_differ", "Anna 2", "Anna 3", false}),
    [](const auto& info) { return std::string(info.param.label); });

// Needs a fixture of its own: GoogleTest runs each TEST_P of a fixture with all the values given
// to that fixture. Sharing NameKeyTest would put "Anna" and "anna" through table_key with the
// expectation that they differ, yet tables ignore case.
class TableKeyLookAlikeTest : public ::testing::TestWithParam<LookAlikeCase> {};

TEST_P(TableKeyLookAlikeTest, LookAlikesAreOneTable) {
  const LookAlikeCase& c = GetParam();
  EXPECT_EQ(table_key(c.a) == table_key(c.b), c.same) << table_key(c.a) << " / " << table_key(c.b);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, TableKeyLookAlikeTest,
    ::testing::Values(LookAlikeCase{"cyrillic_ie", "freunde", "fr\u0435unde", true},
                      LookAlikeCase{"fullwidth", "freunde", "\uFF46\uFF52\uFF45\uFF55\uFF4E\uFF44\uFF45", true},
                      LookAlikeCase{"fullwidth_capitals", "freunde", "\uFF26\uFF32\uFF25\uFF35\uFF2E\uFF24\uFF25", true},
                      LookAlikeCase{"case", "freunde", "Freunde", true},
                      LookAlikeCase{"cyrillic_capital", "freunde", "FR\u0415UNDE", true},
                      LookAlikeCase{"other_table", "freunde", "feinde", false}),
    [](const auto& info) { return std::string(info.param.label); });

// Text without a skeleton (not UTF-8; check_name refuses it before) is its
// own key, equal to nothing else: no look-alike can hide behind a failure.
TEST(NameKey, TextWithoutASkeletonIsItsOwnKey) {
  // The byte 0xFF can never occur in UTF-8, so this text is sure to be malformed. It has to come
  // back unchanged.
  EXPECT_EQ(name_key("Ann\xff"), "Ann\xff");
  // Differs in the last byte only. A common fallback key, such as an empty string for every
  // failure, would make these two the same name.
  EXPECT_NE(name_key("Ann\xff"), name_key("Ann\xfe"));
  // U+FFFD is what decoders commonly put in place of a bad byte. If the key were built from text
  // repaired that way, the malformed name would equal this well-formed one.
  EXPECT_NE(name_key("Ann\xff"), name_key("Ann\uFFFD"));
  EXPECT_EQ(table_key("fr\xff"), "fr\xff");
}

TEST(TableKey, SpellingsOfOneNameAreOneTable) {
  EXPECT_EQ(table_key("Freunde"), table_key("freunde"));
  EXPECT_EQ(table_key("FREUNDE"), table_key("freunde"));
  EXPECT_EQ(table_key("\u00C4PFEL"), table_key("\u00E4pfel"));        // beyond ASCII
  // Greek capitals against small letters, so the folding of case has to work outside the Latin
  // script as well.
  EXPECT_EQ(table_key("\u03A3\u039F\u03A6\u0399\u0391"), table_key("\u03C3\u03BF\u03C6\u03B9\u03B1"));
  EXPECT_NE(table_key("freunde"), table_key("feinde"));
  // check_name_line returns an empty table when the line asks for none, so the empty name must
  // keep an empty key and not gain some other value.
  EXPECT_EQ(table_key(""), "");
}

// What the other players see of a chat text.
struct ChatCase {
  const char* label;
  std::string text;
  // Compared byte for byte, so spaces at the ends count.
  std::string shown;
};

void PrintTo(const ChatCase& c, std::ostream* out) { *out << c.label; }

class ChatTextTest : public ::testing::TestWithParam<ChatCase> {};

// clean_chat_text returns only a string and has no way to refuse, so each bad character has to be
// dealt with in place.
TEST_P(ChatTextTest, InvisibleAndLineBreakingCharactersBecomeSpaces) {
  EXPECT_EQ(clean_chat_text(GetParam().text), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Chat, ChatTextTest,
    ::testing::Values(
        ChatCase{"plain", "hallo Anna", "hallo Anna"},
        ChatCase{"umlauts_and_emoji", "Gr\u00FC\u00DFe \U0001F600", "Gr\u00FC\u00DFe \U0001F600"},
        ChatCase{"decomposed_kept_as_sent", "Jo\u0308rg", "Jo\u0308rg"},
        ChatCase{"newline_forges_a_line", "gg\nBen: ich gebe auf", "gg Ben: ich gebe auf"},
        ChatCase{"carriage_return", "a\r\nb", "a  b"},
        ChatCase{"tab", "a\tb", "a b"},
        ChatCase{"nul", std::string("a\0b", 3), "a b"},
        ChatCase{"escape_sequence", "\x1b[2Jweg", " [2Jweg"},
        ChatCase{"delete", "a\x7f", "a "},
        ChatCase{"next_line_c1", "a\u0085b", "a b"},
        ChatCase{"line_separator", "a\u2028Ben: hallo", "a Ben: hallo"},
        ChatCase{"paragraph_separator", "a\u2029b", "a b"},
        ChatCase{"right_to_left_override", "abc\u202Efed", "abc fed"},
        ChatCase{"isolates", "\u2066a\u2067b\u2068c\u2069", " a b c "},
        ChatCase{"marks", "\u200Ea\u200Fb\u061C", " a b "},
        ChatCase{"zero_width_space", "a\u200Bb", "a b"},
        ChatCase{"zero_width_joiner_in_letters", "a\u200Db", "a b"},
        ChatCase{"bom_first", "\uFEFFhallo", " hallo"},
        ChatCase{"soft_hyphen_and_bom", "Silben\u00ADtrennung\uFEFF", "Silben trennung "},
        ChatCase{"tags", "a\U000E0041", "a "},
        ChatCase{"hangul_filler", "a\u3164b", "a b"},
        ChatCase{"variation_selector_after_letter", "a\uFE0Fb", "a b"},
        ChatCase{"keycap_kept", "1\uFE0F\u20E3", "1\uFE0F\u20E3"},
        ChatCase{"family_emoji_kept", "\U0001F468\u200D\U0001F469\u200D\U0001F467!",
                 "\U0001F468\u200D\U0001F469\u200D\U0001F467!"},
        ChatCase{"heart_on_fire_kept", "\u2764\uFE0F\u200D\U0001F525", "\u2764\uFE0F\u200D\U0001F525"},
        ChatCase{"braille_blank", "gg\u2800", "gg "},
        ChatCase{"persian_non_joiner_kept", "\u0639\u0644\u06CC\u200C\u0631\u0636\u0627!",
                 "\u0639\u0644\u06CC\u200C\u0631\u0636\u0627!"},
        ChatCase{"flag_of_england_kept", "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F",
                 "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F"},
        ChatCase{"invalid_utf8_replaced", "a\xff", "a\uFFFD"}),
    [](const auto& info) { return std::string(info.param.label); });

// Two spellings of one name are one name: the second comes as "Ánna 2".
TEST(NameNormalForm, TwoSpellingsCannotBothJoin) {
  using namespace wurlix::server;
  // Declared before the game that is given it: locals are destroyed in reverse order, so the board
  // is still there while the game goes away.
  MemoryScoreboard board;
  Game game({}, board);
  Outcome out;
  const auto decomposed = check_name("A\u0301nna");
  const auto precomposed = check_name("\u00C1nna");
  // A refused name comes back empty, and joining with that would test something else, so the test
  // stops here if the check fails.
  ASSERT_TRUE(decomposed.error.empty());
  const ClientId first = game.join(decomposed.name, "10.0.0.1", out);
  // Drops what the first join reported, so that the front message read below belongs to the second
  // join.
  out = {};
  const ClientId second = game.join(precomposed.name, "10.0.0.2", out);
  // Typed as A plus a combining accent, yet shown in the composed form: check_name did that before
  // the game saw the name.
  EXPECT_EQ(game.name_of(first), "\u00C1nna");
  EXPECT_EQ(game.name_of(second), "\u00C1nna 2");
  // The client has to be told the name it really got, since it differs from the one it sent.
  EXPECT_EQ(out.messages.front().json()["assigned_name"], "\u00C1nna 2");
}

// Look-alike names in a game: the newcomer keeps the spelling typed and gets
// the suffix; the server's name is taken in every look; a seat goes back to
// its person whichever look-alike they type, under the seat's own name.
struct JoinCase {
  const char* label;
  // Goes through check_name as well before it joins.
  std::string first;   // already at the table ("" for nobody)
  std::string second;  // the newcomer's name line, checked
  // The newcomer's typed spelling, with " 2" added where its key is already taken.
  std::string assigned;
};

void PrintTo(const JoinCase& c, std::ostream* out) { *out << c.label; }

class LookAlikeJoinTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(LookAlikeJoinTest, GetsTheSuffix) {
  using namespace wurlix::server;
  const JoinCase& c = GetParam();
  MemoryScoreboard board;
  Game game({}, board);
  Outcome out;
  // With nobody at the table, a suffix in the result can only come from the name held for the
  // server. The messages of this join may stay in out, as this test reads only name_of.
  if (!c.first.empty()) game.join(check_name(c.first).name, "10.0.0.1", out);
  const auto checked = check_name(c.second);
  // Stops on a refusal, because the newcomer would otherwise join with an empty name and the
  // comparison below would mislead.
  ASSERT_TRUE(checked.error.empty()) << checked.error;
  const ClientId id = game.join(checked.name, "10.0.0.2", out);
  EXPECT_EQ(game.name_of(id), c.assigned);
}

INSTANTIATE_TEST_SUITE_P(
    Names, LookAlikeJoinTest,
    ::testing::Values(JoinCase{"cyrillic_anna", "Anna", "\u0410nna", "\u0410nna 2"},
                      JoinCase{"fullwidth_anna", "Anna", "\uFF21\uFF4E\uFF4E\uFF41", "\uFF21\uFF4E\uFF4E\uFF41 2"},
                      JoinCase{"latin_after_cyrillic", "\u0410nna", "Anna", "Anna 2"},
                      JoinCase{"cyrillic_server", "", "\u0405erver", "\u0405erver 2"},
                      JoinCase{"fullwidth_server", "", "\uFF33\uFF45\uFF52\uFF56\uFF45\uFF52",
                               "\uFF33\uFF45\uFF52\uFF56\uFF45\uFF52 2"},
                      JoinCase{"other_case_is_another_name", "Anna", "anna", "anna"}),
    [](const auto& info) { return std::string(info.param.label); });

// The order of steps matters: Anna must be in when the game starts and gone before the others try
// her name. The stranger and the returning Anna both type look-alikes with the same key; what
// differs between the two joins is the address, and only the one Anna used before leads back to
// the seat.
TEST(LookAlikeSeat, GoesBackToItsPersonUnderTheSeatsName) {
  using namespace wurlix::server;
  MemoryScoreboard board;
  Game game({}, board);
  Outcome out;
  const ClientId anna = game.join("Anna", "10.0.0.1", out);
  // Ben stays to the end, so the running game still has a player while Anna is away.
  game.join("Ben", "10.0.0.2", out);
  // Started before Anna leaves, so that she leaves a running game and has a seat to come back to.
  game.apply(anna, Json{{"action", "START_GAME"}}, {});
  game.leave(anna);
  // Someone else with a look-alike: no seat, a suffix.
  const ClientId stranger = game.join("\u0410nna", "10.0.0.3", out);
  EXPECT_EQ(game.name_of(stranger), "\u0410nna 2");
  // The suffix alone would not prove that the seat was left alone; no sheet means the stranger was
  // not put into Anna's place.
  EXPECT_EQ(game.sheet_of(stranger), nullptr);
  // Anna herself, typing the fullwidth look-alike: her seat, her name.
  out = {};
  // Comes after the stranger on purpose: a look-alike is at the table by now, and the return must
  // still find the seat instead of ending in another suffix.
  const ClientId back = game.join("\uFF21\uFF4E\uFF4E\uFF41", "10.0.0.1", out);
  // Neither the fullwidth spelling just typed nor a numbered name: the seat's own name wins,
  // unlike for a newcomer, who keeps the typed spelling.
  EXPECT_EQ(game.name_of(back), "Anna");
  // Together with the null for the stranger this shows that the sheet waited for Anna.
  EXPECT_NE(game.sheet_of(back), nullptr);
  // The front message is from this join, because out was emptied just before it. The client learns
  // that it now goes by the seat's name and not by the one it sent.
  EXPECT_EQ(out.messages.front().json()["assigned_name"], "Anna");
}

}  // namespace
