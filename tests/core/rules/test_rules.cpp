#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// The cases live in one JSON file that the web client's test reads as well,
// so the two scorings cannot drift apart.
std::vector<ScoreCase> score_cases() {
  std::ifstream file(WURLIX_SCORE_CASES);
  if (!file) throw std::runtime_error("cannot read " WURLIX_SCORE_CASES);
  const nlohmann::json table = nlohmann::json::parse(file);
  std::vector<ScoreCase> cases;
  for (const nlohmann::json& c : table.at("cases"))
    cases.push_back({c.at("name"), c.at("dice"), c.at("category"), c.at("score")});
  if (cases.empty()) throw std::runtime_error("no cases in " WURLIX_SCORE_CASES);
  return cases;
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
