/*
 * Checks how a text is made fit for one quoted log line: control and invisible characters and
 * bytes that are not UTF-8 come out as visible escapes, and what goes beyond 80 characters is
 * replaced by an ellipsis.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/game/log_text.hpp"

namespace {

using wurlix::server::log_quoted;

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

struct QuotedCase {
  const char* label;
  std::string text;
  // The whole expected output, surrounding quotes included.
  std::string logged;
};

class LogQuotedTest : public ::testing::TestWithParam<QuotedCase> {};

TEST_P(LogQuotedTest, EscapesAndCuts) { EXPECT_EQ(log_quoted(GetParam().text), GetParam().logged); }

// A hex escape in a literal swallows all hex digits after it, hence the split before "def". The
// length 7 carries the text past its NUL. The limit counts characters of the source text: 81
// newlines give 80 escapes, 160 characters in the log, then the ellipsis.
INSTANTIATE_TEST_SUITE_P(
    Texts, LogQuotedTest,
    ::testing::Values(
        QuotedCase{"plain", "Anna", "\"Anna\""},
        QuotedCase{"umlauts_and_emoji_stay", "J\xc3\xbcrgen \xf0\x9f\x8e\xb2", "\"J\xc3\xbcrgen \xf0\x9f\x8e\xb2\""},
        QuotedCase{"quote_and_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        QuotedCase{"forged_log_line", "x\n2026-12-15T00:00:00.000Z [1.2.3.4] joined",
                   "\"x\\n2026-12-15T00:00:00.000Z [1.2.3.4] joined\""},
        QuotedCase{"carriage_return_tab_nul", std::string("a\rb\tc\0d", 7), "\"a\\rb\\tc\\u0000d\""},
        QuotedCase{"right_to_left_override", "abc\xe2\x80\xae" "def", "\"abc\\u202edef\""},
        QuotedCase{"zero_width_space_and_line_separator", "a\xe2\x80\x8b" "b\xe2\x80\xa8" "c",
                   "\"a\\u200bb\\u2028c\""},
        QuotedCase{"c1_control", "a\xc2\x85" "b", "\"a\\u0085b\""},
        QuotedCase{"byte_that_is_not_utf8", "a\xff" "b", "\"a\\xffb\""},
        QuotedCase{"eighty_characters_stay_whole", std::string(80, 'x'), "\"" + std::string(80, 'x') + "\""},
        QuotedCase{"longer_is_cut", std::string(81, 'x'), "\"" + std::string(80, 'x') + "\xe2\x80\xa6\""},
        QuotedCase{"cut_counts_characters_not_bytes", repeat("\xc3\xbc", 100), "\"" + repeat("\xc3\xbc", 80) + "\xe2\x80\xa6\""},
        QuotedCase{"an_escape_is_one_character", repeat("\n", 81), "\"" + repeat("\\n", 80) + "\xe2\x80\xa6\""}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
