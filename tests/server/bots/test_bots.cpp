#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

#include "server/bots/bot_strategy.hpp"
#include "server/bots/coach.hpp"
#include "server/bots/simulate.hpp"
#include "tests/support/files.hpp"

namespace {

using namespace wurlix;
using namespace wurlix::bots;
namespace fs = std::filesystem;

// Each table is built once per test binary: the build dominates the run time.
std::shared_ptr<const ValueTable> table_for(FullHouseRule rule) {
  static const auto ours = build_value_table(FullHouseRule::five_of_a_kind_counts);
  static const auto strict = build_value_table(FullHouseRule::three_and_two_only, 1);
  return rule == FullHouseRule::five_of_a_kind_counts ? ours : strict;
}
std::shared_ptr<const ValueTable> our_table() { return table_for(FullHouseRule::five_of_a_kind_counts); }

TEST(ValueTable, StrictFullHouseReproducesTheReferenceExpectation) {
  EXPECT_NEAR(table_for(FullHouseRule::three_and_two_only)->start_value(), 245.87, 0.01);
}

TEST(ValueTable, FiveOfAKindAsFullHouseIsWorthMore) {
  const double strict = table_for(FullHouseRule::three_and_two_only)->start_value();
  const double ours = our_table()->start_value();
  EXPECT_GT(ours, strict);
  // Five of a kind comes up in about 4.6% of turns; even all of them as a
  // Full House could not add more than a few points.
  EXPECT_LT(ours, strict + 2.0);
}

TEST(ValueTable, LastTurnIsTheExpectedBestEntry) {
  // Only Chance left: each die is kept from 5 up on the first roll and from 4
  // up on the second, worth 14/3 a die.
  const unsigned all_but_chance = (1u << 12) - 1;
  EXPECT_NEAR(our_table()->value(all_but_chance, 63), 5 * 14.0 / 3.0, 1e-9);
  // Only Wurlix left: 50 times the chance of five of a kind in three rolls.
  EXPECT_NEAR(our_table()->value(((1u << 13) - 1) & ~(1u << 11), 63), 50 * 2783176.0 / 60466176.0, 1e-9);
}

// --- Positions with a known best move ----------------------------------------

struct Position {
  std::string name;
  std::array<int, 5> dice;
  int rolls_left;
  std::array<int, 13> sheet;     // -1: open
  int expect_category;           // -1: expect a roll keeping `expect_keep`
  std::vector<int> expect_keep;  // kept values, ascending
};

// A sheet with the given categories open and every other one at `filler`.
std::array<int, 13> open_only(std::vector<int> open, int filler) {
  std::array<int, 13> sheet;
  sheet.fill(filler);
  for (int cat : open) sheet[cat] = -1;
  return sheet;
}
const std::array<int, 13> kEmpty = open_only({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0);

void PrintTo(const Position& p, std::ostream* os) { *os << p.name; }

TurnView view_of(const Position& p) {
  TurnView v;
  v.dice = p.dice;
  v.rolls_left = p.rolls_left;
  for (int cat = 0; cat < kCategoryCount; ++cat)
    if (p.sheet[cat] >= 0) v.sheet[cat] = p.sheet[cat];
  return v;
}

std::vector<int> kept_values(const TurnView& v, const Decision& d) {
  std::vector<int> kept;
  for (int i = 0; i < 5; ++i)
    if (d.keep[i]) kept.push_back(v.dice[i]);
  std::sort(kept.begin(), kept.end());
  return kept;
}

class HardPosition : public ::testing::TestWithParam<Position> {};

TEST_P(HardPosition, ChoosesTheKnownBestMove) {
  const Position& p = GetParam();
  const Strategy hard(Level::hard, our_table());
  std::mt19937_64 rng(1);
  const TurnView view = view_of(p);
  const Decision d = hard.decide(view, rng);
  if (p.expect_category >= 0) {
    EXPECT_TRUE(d.score);
    EXPECT_EQ(d.category, p.expect_category);
  } else {
    EXPECT_FALSE(d.score);
    EXPECT_EQ(kept_values(view, d), p.expect_keep);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bots, HardPosition,
    ::testing::Values(
        Position{"wurlix_on_first_roll", {4, 4, 4, 4, 4}, 2, kEmpty, 11, {}},
        Position{"large_straight_on_first_roll", {3, 5, 2, 6, 4}, 2, kEmpty, 10, {}},
        Position{"last_category_must_take_a_zero", {1, 1, 2, 3, 6}, 0, open_only({10}, 10), 10, {}},
        Position{"last_category_scored_when_made", {5, 3, 1, 2, 4}, 2, open_only({10}, 10), 10, {}},
        // Rerolling the 2 gains 1.5 points on average.
        Position{"four_sixes_reroll_the_two", {6, 6, 2, 6, 6}, 1, open_only({7}, 10), -1, {6, 6, 6, 6}},
        Position{"three_sixes_are_kept", {6, 1, 6, 2, 6}, 2, kEmpty, -1, {6, 6, 6}},
        Position{"straight_draw_rerolls_the_pair", {5, 2, 3, 5, 4}, 2, open_only({10}, 10), -1, {2, 3, 4, 5}},
        Position{"only_sixes_open_keeps_the_sixes", {6, 5, 6, 1, 6}, 1, open_only({5}, 10), -1, {6, 6, 6}},
        // Upper sum 51: twelve in Vierer earns the bonus, more than Chance's 15 now.
        Position{"bonus_beats_a_bigger_chance", {4, 4, 4, 1, 2}, 0,
                 {3, 6, 9, -1, 15, 18, 20, 0, 25, 30, 40, 0, -1}, 3, {}}),
    [](const auto& info) { return info.param.name; });

TEST(Strategy, FirstDecisionOfATurnIsARollWithNothingHeld) {
  std::mt19937_64 rng(7);
  for (Level level : {Level::easy, Level::medium, Level::hard}) {
    const Strategy s(level, our_table());
    const Decision d = s.decide(TurnView{}, rng);
    EXPECT_FALSE(d.score) << level_name(level);
    EXPECT_EQ(d.keep, (std::array<bool, 5>{})) << level_name(level);
  }
}

// Random mid-game positions: every level answers with a move the server accepts.
TEST(Strategy, EveryLevelMakesLegalMovesInRandomPositions) {
  std::mt19937_64 rng(2024);
  std::uniform_int_distribution<int> die(1, 6);
  for (Level level : {Level::easy, Level::medium, Level::hard}) {
    const Strategy s(level, our_table());
    for (int n = 0; n < 500; ++n) {
      TurnView v;
      const unsigned filled = std::uniform_int_distribution<unsigned>(0, (1u << 13) - 2)(rng);
      for (int cat = 0; cat < kCategoryCount; ++cat)
        if (filled >> cat & 1) v.sheet[cat] = std::uniform_int_distribution<int>(0, 5)(rng) * (cat < 6 ? cat + 1 : 5);
      for (int& d : v.dice) d = die(rng);
      v.rolls_left = static_cast<int>(rng() % 3);
      const Decision d = s.decide(v, rng);
      if (v.rolls_left == 0 || d.score) {
        ASSERT_TRUE(d.score) << level_name(level);
        ASSERT_GE(d.category, 0);
        ASSERT_LT(d.category, kCategoryCount);
        ASSERT_FALSE(v.sheet[d.category].has_value()) << level_name(level);
      } else {
        ASSERT_NE(d.keep, (std::array<bool, 5>{true, true, true, true, true})) << level_name(level);
      }
    }
  }
}

// One memo kept across a game's decisions judges each exactly as a fresh
// judgement does: within a sheet's turn, where it is reused, across sheets,
// where it starts over, and before the first roll.
TEST(Coach, OneMemoForEveryDecisionJudgesAsAFreshJudgement) {
  const Coach coach(our_table());
  TurnMemo memo;
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<int> die(1, 6);
  TurnView v;
  for (int n = 0; n < 600; ++n) {
    if (n % 4 == 0) {  // a new sheet every few decisions
      const unsigned filled = std::uniform_int_distribution<unsigned>(0, (1u << 13) - 2)(rng);
      for (int cat = 0; cat < kCategoryCount; ++cat)
        v.sheet[cat] = filled >> cat & 1 ? std::optional<int>(static_cast<int>(rng() % 6) * (cat < 6 ? cat + 1 : 5))
                                         : std::nullopt;
    }
    v.rolls_left = static_cast<int>(rng() % 4);
    for (int& d : v.dice) d = v.rolls_left == kRollsPerTurn ? 0 : die(rng);
    Decision made;
    made.score = rng() % 2 == 0;
    made.category = static_cast<int>(rng() % kCategoryCount);
    for (bool& keep : made.keep) keep = rng() % 2 == 0;

    const Judgement fresh = coach.judge(v, made);
    const Judgement kept = coach.judge(v, made, &memo);
    SCOPED_TRACE(n);
    EXPECT_EQ(kept.best.move.score, fresh.best.move.score);
    EXPECT_EQ(kept.best.move.category, fresh.best.move.category);
    EXPECT_EQ(kept.best.move.keep, fresh.best.move.keep);
    EXPECT_DOUBLE_EQ(kept.best.expected_total, fresh.best.expected_total);
    ASSERT_EQ(kept.made.has_value(), fresh.made.has_value());
    if (fresh.made) EXPECT_DOUBLE_EQ(*kept.made, *fresh.made);
  }
}

TEST(Strategy, HardWithoutTableStillPlaysLegally) {
  const Strategy s(Level::hard, nullptr);
  std::mt19937_64 rng(3);
  const SoloGame game = play_solo_game(s, rng);
  EXPECT_GT(game.total, 0);
}

TEST(Levels, ParseAndNameRoundTrip) {
  for (Level level : {Level::easy, Level::medium, Level::hard})
    EXPECT_EQ(parse_level(level_name(level)), level);
  EXPECT_FALSE(parse_level("Hard"));
  EXPECT_FALSE(parse_level(""));
  EXPECT_FALSE(parse_level("hard "));
}

// --- Simulated games ---------------------------------------------------------

TEST(Simulation, SeededGameRunsToCompletionAndAddsUp) {
  const Strategy hard(Level::hard, our_table());
  std::mt19937_64 a(99), b(99);
  const SoloGame first = play_solo_game(hard, a);
  const SoloGame again = play_solo_game(hard, b);
  EXPECT_EQ(first.sheet, again.sheet);
  int sum = 0, upper = 0;
  for (int cat = 0; cat < kCategoryCount; ++cat) {
    sum += first.sheet[cat];
    if (cat < kUpperCategoryCount) upper += first.sheet[cat];
  }
  EXPECT_EQ(first.upper, upper);
  EXPECT_EQ(first.bonus, upper >= 63 ? 35 : 0);
  EXPECT_EQ(first.total, sum + first.bonus);
}

TEST(Simulation, LevelsOrderByMeanScore) {
  constexpr int kGames = 2000;
  std::array<double, 3> mean{};
  for (Level level : {Level::easy, Level::medium, Level::hard}) {
    const Strategy s(level, our_table());
    std::mt19937_64 rng(12345);
    double sum = 0;
    for (int g = 0; g < kGames; ++g) sum += play_solo_game(s, rng).total;
    mean[static_cast<int>(level)] = sum / kGames;
  }
  EXPECT_GT(mean[2], mean[1]);
  EXPECT_GT(mean[1], mean[0]);
  // 2,000 games estimate the optimal mean to within about +/- 2.6 (two standard errors).
  EXPECT_NEAR(mean[2], our_table()->start_value(), 3.0);
}

// --- Cache file --------------------------------------------------------------

class CacheFile : public ::testing::Test {
 protected:
  std::string bytes() const { return wurlix::test::read_text(path_); }
  void write(const std::string& data) const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << data;
  }

  const wurlix::test::TempDir dir_{"wurlix-bots"};
  const fs::path path_ = dir_.path() / "sub" / "table.bin";
};

TEST_F(CacheFile, RoundTripKeepsEveryValue) {
  const auto table = our_table();
  ASSERT_TRUE(save_table(*table, path_));
  const auto loaded = load_table(path_, FullHouseRule::five_of_a_kind_counts);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->rule(), FullHouseRule::five_of_a_kind_counts);
  EXPECT_TRUE(loaded->data() == table->data());
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(path_.parent_path()), fs::directory_iterator{}), 1);
}

TEST_F(CacheFile, ForeignRuleIsRejected) {
  ASSERT_TRUE(save_table(*our_table(), path_));
  EXPECT_FALSE(load_table(path_, FullHouseRule::three_and_two_only));
}

struct Damage {
  std::string name;
  void (*apply)(std::string&);
};
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class DamagedCache : public CacheFile, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedCache, IsRejected) {
  ASSERT_TRUE(save_table(*our_table(), path_));
  std::string data = bytes();
  GetParam().apply(data);
  write(data);
  EXPECT_FALSE(load_table(path_, FullHouseRule::five_of_a_kind_counts));
}

INSTANTIATE_TEST_SUITE_P(
    Bots, DamagedCache,
    ::testing::Values(
        Damage{"payload_byte_flipped", [](std::string& d) { d[d.size() / 2] ^= 0x10; }},
        Damage{"last_byte_flipped", [](std::string& d) { d.back() ^= 0x01; }},
        Damage{"magic_changed", [](std::string& d) { d[0] = 'X'; }},
        Damage{"other_version", [](std::string& d) { d[8] ^= 0x7f; }},
        Damage{"truncated", [](std::string& d) { d.resize(d.size() - 8); }},
        Damage{"extra_bytes", [](std::string& d) { d += "xx"; }},
        Damage{"empty", [](std::string& d) { d.clear(); }},
        // A consistent checksum over values that no game can produce.
        Damage{"impossible_values_with_valid_checksum", [](std::string& d) {
                 const double big = 1e9;
                 std::memcpy(d.data() + 32, &big, sizeof big);
                 std::uint64_t h = 0xcbf29ce484222325ull;
                 for (std::size_t i = 32; i < d.size(); ++i) {
                   h ^= static_cast<unsigned char>(d[i]);
                   h *= 0x100000001b3ull;
                 }
                 std::memcpy(d.data() + 24, &h, sizeof h);
               }}),
    [](const auto& info) { return info.param.name; });

TEST_F(CacheFile, MissingFileIsRejected) { EXPECT_FALSE(load_table(path_, FullHouseRule::five_of_a_kind_counts)); }

TEST_F(CacheFile, CorruptedCacheIsRebuiltAndRewritten) {
  const auto strict = table_for(FullHouseRule::three_and_two_only);
  ASSERT_TRUE(save_table(*strict, path_));
  std::string data = bytes();
  data[1000] ^= 0x20;
  write(data);

  const auto rebuilt = load_or_build_value_table(path_, FullHouseRule::three_and_two_only);
  ASSERT_TRUE(rebuilt);
  EXPECT_TRUE(rebuilt->data() == strict->data());
  const auto reloaded = load_table(path_, FullHouseRule::three_and_two_only);
  ASSERT_TRUE(reloaded);
  EXPECT_TRUE(reloaded->data() == strict->data());
}

TEST_F(CacheFile, StoppedBuildGivesNoTableAndWritesNoCache) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(load_or_build_value_table(path_, FullHouseRule::five_of_a_kind_counts, stop.get_token()), nullptr);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(CacheFile, ValidCacheIsLoadedNotRebuilt) {
  // A valid file whose values differ from a fresh build proves that it was read.
  ValueTable marked(FullHouseRule::five_of_a_kind_counts);
  marked.data() = our_table()->data();
  marked.data()[0] = 123.0;
  ASSERT_TRUE(save_table(marked, path_));
  const auto loaded = load_or_build_value_table(path_, FullHouseRule::five_of_a_kind_counts);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->value(0, 0), 123.0);
}

}  // namespace
