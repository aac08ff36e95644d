#pragma once

// Decisions of the computer players. Pure C++: the server's bot driver turns a
// Decision into TOGGLE_HOLD / ROLL / SELECT_SCORE actions, with its own timing.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/rules/rules.hpp"

namespace wurlix::bots {

// hard plays the strategy of the highest expected final score; meister the
// one of the highest chance to finish first against the players at the table
// (as hard while alone); medium and easy are greedy per turn and need no table.
enum class Level { easy, medium, hard, meister };

// "easy", "medium", "hard" or "meister" (exact, lower case); nullopt for anything else.
std::optional<Level> parse_level(std::string_view text);
std::string_view level_name(Level level);
// Whether the level plays by the exact table (it is built or loaded for it).
constexpr bool needs_table(Level level) { return level == Level::hard || level == Level::meister; }

class MomentTable;

// What a bot sees when it is its turn. A blank die is 0 (before the first roll).
struct TurnView {
  std::array<int, kDiceCount> dice{};
  std::array<bool, kDiceCount> held{};
  int rolls_left = kRollsPerTurn;
  std::array<std::optional<int>, kCategoryCount> sheet{};  // in kCategories order; nullopt = open
  // The sheets of the other players of the game, who play on after this turn.
  std::vector<std::array<std::optional<int>, kCategoryCount>> opponents{};
};

// Either score `category` (an open index into kCategories) now, or roll after
// holding exactly the dice marked in `keep` (positions 0..4). With rolls_left 3
// the answer is always a roll with nothing held; with rolls_left 0 always a
// score. A roll never keeps all five dice. Only a sheet with no open category
// gets score with category -1: there is nothing to decide.
struct Decision {
  bool score = false;
  int category = -1;
  std::array<bool, kDiceCount> keep{};
};

// Expected number of points still to come, for every state between turns:
// which categories are filled (bit i = kCategories[i]) and the upper section's
// sum so far, capped at 63. The upper bonus is counted when it is earned.
class ValueTable {
 public:
  static constexpr int kMasks = 1 << kCategoryCount;
  static constexpr int kUpperSums = kUpperBonusThreshold + 1;

  explicit ValueTable(FullHouseRule rule);

  FullHouseRule rule() const { return rule_; }
  // Only states that a game can reach hold a meaningful value.
  double value(unsigned filled_mask, int upper_sum) const;
  // Expected final score of a game that has not started.
  double start_value() const { return value(0, 0); }

  const std::array<double, kMasks * kUpperSums>& data() const { return *values_; }
  std::array<double, kMasks * kUpperSums>& data() { return *values_; }

 private:
  FullHouseRule rule_;
  std::unique_ptr<std::array<double, kMasks * kUpperSums>> values_;
};

// Computes the table by dynamic programming; `threads` 0 means one per core.
// Returns nullptr when `stop` is requested before it is done (it then ends soon).
std::shared_ptr<const ValueTable> build_value_table(
    FullHouseRule rule = FullHouseRule::five_of_a_kind_counts, unsigned threads = 0, std::stop_token stop = {});

// Cache file: versioned header, rules variant, size and checksum over the
// payload. save_table writes a temporary file and renames it over `path`.
// load_table returns nullptr for a missing, damaged or foreign file.
bool save_table(const ValueTable& table, const std::filesystem::path& path);
std::shared_ptr<const ValueTable> load_table(const std::filesystem::path& path, FullHouseRule rule);

// Loads the cache when it is valid; otherwise builds the table and rewrites the
// cache (a failed write is not an error: the table is returned anyway).
// Returns nullptr, and writes nothing, when `stop` ends the build early.
std::shared_ptr<const ValueTable> load_or_build_value_table(
    const std::filesystem::path& cache, FullHouseRule rule = FullHouseRule::five_of_a_kind_counts,
    std::stop_token stop = {});

// Stateless and const: one Strategy may serve any number of bots and threads.
class Strategy {
 public:
  // `table` may be null: hard and meister then play like medium; meister
  // plays like hard while `moments` is null (build a new Strategy once the
  // tables are ready).
  explicit Strategy(Level level, std::shared_ptr<const ValueTable> table = nullptr,
                    std::shared_ptr<const MomentTable> moments = nullptr);

  Decision decide(const TurnView& view, std::mt19937_64& rng) const;

 private:
  Level level_;
  std::shared_ptr<const ValueTable> table_;
  std::shared_ptr<const MomentTable> moments_;
};

}  // namespace wurlix::bots
