#include <gtest/gtest.h>

#include <string>

#include "server/game/names.hpp"

namespace {

using wurlix::server::check_name;

struct NameCase {
  const char* label;
  std::string line;
  std::string name;   // expected name, empty when refused
  std::string error;  // a word the German message must contain
};

class NameCheckTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameCheckTest, AcceptsOrRefuses) {
  const NameCase& c = GetParam();
  const auto result = check_name(c.line);
  EXPECT_EQ(result.name, c.name);
  if (c.error.empty()) {
    EXPECT_TRUE(result.error.empty()) << result.error;
  } else {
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
        NameCase{"long_before_trim", "  " + repeat("a", 32) + "  ", repeat("a", 32), ""}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
