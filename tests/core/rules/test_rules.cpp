#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/rules/rules.hpp"

namespace {

using wurlix::calculate_category_score;

struct ScoreCase {
  std::string name;
  std::vector<int> dice;
  std::string category;
  int expected;
};

class ScoreTest : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(ScoreTest, ScoresCategory) {
  const ScoreCase& c = GetParam();
  EXPECT_EQ(calculate_category_score(c.category, c.dice), c.expected);
}

std::vector<ScoreCase> score_cases() {
  return {
      {"blank_chance", {0, 0, 0, 0, 0}, "Chance", 0},
      {"blank_full_house", {0, 0, 0, 0, 0}, "Full House", 0},
      {"blank_wurlix", {0, 0, 0, 0, 0}, "Wurlix", 0},
      {"empty_chance", {}, "Chance", 0},
      {"fives_upper", {5, 5, 5, 5, 5}, "Fünfer", 25},
      {"fives_three_kind", {5, 5, 5, 5, 5}, "Dreierpasch", 25},
      {"fives_four_kind", {5, 5, 5, 5, 5}, "Viererpasch", 25},
      {"fives_full_house", {5, 5, 5, 5, 5}, "Full House", 25},
      {"fives_wurlix", {5, 5, 5, 5, 5}, "Wurlix", 50},
      {"fives_chance", {5, 5, 5, 5, 5}, "Chance", 25},
      {"fives_small_straight", {5, 5, 5, 5, 5}, "Kleine Straße", 0},
      {"fives_large_straight", {5, 5, 5, 5, 5}, "Große Straße", 0},
      {"full_house", {3, 3, 3, 2, 2}, "Full House", 25},
      {"full_house_three_kind", {3, 3, 3, 2, 2}, "Dreierpasch", 13},
      {"full_house_no_four_kind", {3, 3, 3, 2, 2}, "Viererpasch", 0},
      {"four_kind_not_full_house", {2, 2, 2, 2, 3}, "Full House", 0},
      {"four_kind", {2, 2, 2, 2, 3}, "Viererpasch", 11},
      {"small_straight_low", {1, 2, 3, 4, 6}, "Kleine Straße", 30},
      {"small_straight_no_large", {1, 2, 3, 4, 6}, "Große Straße", 0},
      {"high_run_small", {2, 3, 4, 5, 6}, "Kleine Straße", 30},
      {"high_run_large", {2, 3, 4, 5, 6}, "Große Straße", 40},
      {"low_run_large", {5, 4, 3, 2, 1}, "Große Straße", 40},
      {"small_straight_with_pair", {3, 4, 4, 5, 6}, "Kleine Straße", 30},
      {"gap_no_small_straight", {1, 2, 4, 5, 6}, "Kleine Straße", 0},
      {"zeros_three_kind", {0, 0, 0, 5, 5}, "Dreierpasch", 10},
      {"zeros_full_house", {0, 0, 0, 5, 5}, "Full House", 25},
      {"zeros_chance", {0, 0, 0, 5, 5}, "Chance", 10},
      {"zeros_four_kind", {0, 0, 0, 0, 5}, "Viererpasch", 5},
      {"zero_breaks_straight", {0, 1, 2, 3, 5}, "Kleine Straße", 0},
      {"ones", {1, 1, 2, 1, 6}, "Einser", 3},
      {"sixes", {6, 6, 2, 1, 6}, "Sechser", 18},
      {"twos_absent", {1, 3, 4, 5, 6}, "Zweier", 0},
      {"unknown_name", {5, 5, 5, 5, 5}, "Yahtzee", 0},
      {"decomposed_umlaut_is_unknown", {5, 5, 5, 5, 5}, "Fu\xcc\x88nfer", 0},
  };
}

INSTANTIATE_TEST_SUITE_P(Categories, ScoreTest, ::testing::ValuesIn(score_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(Rules, CategoryOrderAndSpelling) {
  const std::vector<std::string> expected = {
      "Einser", "Zweier", "Dreier", "Vierer", "F\xc3\xbcnfer", "Sechser", "Dreierpasch",
      "Viererpasch", "Full House", "Kleine Stra\xc3\x9f" "e", "Gro\xc3\x9f" "e Stra\xc3\x9f" "e",
      "Wurlix", "Chance"};
  ASSERT_EQ(wurlix::kCategories.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(wurlix::kCategories[i], expected[i]) << i;
}

TEST(Rules, StrictFullHouseRejectsFiveOfAKind) {
  const std::vector<int> five = {4, 4, 4, 4, 4};
  const std::vector<int> house = {4, 4, 4, 2, 2};
  using wurlix::FullHouseRule;
  EXPECT_EQ(calculate_category_score("Full House", five, FullHouseRule::three_and_two_only), 0);
  EXPECT_EQ(calculate_category_score("Full House", house, FullHouseRule::three_and_two_only), 25);
}

}  // namespace
