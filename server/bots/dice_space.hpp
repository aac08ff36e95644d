#pragma once

// The multisets of up to five dice and the moves between them, numbered once so
// that the per-turn recursion works on flat arrays.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>

#include "core/rules/rules.hpp"
#include "server/bots/bot_strategy.hpp"

namespace wurlix::bots::detail {

// Keeps are multisets of 0..5 dice, numbered by size: [0] is the empty keep,
// the last kRolls entries (from kFirstRoll on) are the complete rolls.
inline constexpr int kKeeps = 462;
inline constexpr int kRolls = 252;
inline constexpr int kFirstRoll = kKeeps - kRolls;

using Counts = std::array<std::uint8_t, 6>;  // how many dice show 1..6

struct DiceSpace {
  std::array<Counts, kKeeps> counts{};
  std::array<std::uint8_t, kKeeps> size{};
  // Keep plus one die showing face f+1 (only for keeps of fewer than five dice).
  std::array<std::array<std::int16_t, 6>, kFirstRoll> add{};
  // Keep minus one die of each face it holds, padded with kKeeps (an index
  // that the recursion maps to minus infinity) so that every row has five.
  std::array<std::array<std::int16_t, 5>, kKeeps> remove{};
  // Chance of each complete roll when all five dice are thrown.
  std::array<double, kRolls> roll_probability{};
  // score[rule][category][roll - kFirstRoll]
  std::array<std::array<std::array<std::int16_t, kRolls>, kCategoryCount>, 2> score{};

  // Keep index by the counts read as a base-6 number; -1 for more than five dice.
  std::array<std::int16_t, 6 * 6 * 6 * 6 * 6 * 6> index_by_code{};

  int index_of(const Counts& c) const;
};

const DiceSpace& dice_space();

inline int rule_slot(FullHouseRule rule) { return rule == FullHouseRule::five_of_a_kind_counts ? 0 : 1; }

// Counts of five dice values 1..6; false when any value is out of range.
bool counts_of(std::span<const int> dice, Counts& out);

// The two reroll stages of one turn. `finish` holds, for every complete roll,
// the value of ending the turn with it (index roll - kFirstRoll). Fills, when
// `stages` is given, one_left[k] (expected value of holding keep k and rolling
// the rest when one roll is left) and two_left[k] (when two are left), and
// returns the expected value of the turn before its first roll.
struct TurnStages {
  std::array<double, kKeeps> one_left;
  std::array<double, kKeeps> two_left;
};
double evaluate_turn(const std::array<double, kRolls>& finish, TurnStages* stages);

// The chance that a turn ends with each complete roll (index roll -
// kFirstRoll) when it is played as plan_turn plays it for `finish`: the keep
// of the highest expected value, and a stop once no keep promises more. What
// the turn is worth is then sum(chance * finish): the value evaluate_turn
// gives; any other function of the final roll has its expectation the same way.
std::array<double, kRolls> ending_chances(const std::array<double, kRolls>& finish);

// Upper sum after entering `score` in category `cat`, capped at 63.
inline int next_upper(int upper, int cat, int score) {
  if (cat >= kUpperCategoryCount) return upper;
  const int sum = upper + score;
  return sum > kUpperBonusThreshold ? kUpperBonusThreshold : sum;
}

// Points of entering `score` in `cat` (the upper bonus included when this
// entry earns it) plus the table's expectation of the rest of the game.
// `values` is a ValueTable's data: [mask * kUpperSums + upper].
inline double table_entry_value(const double* values, unsigned mask, int upper, int cat, int score) {
  const int upper_after = next_upper(upper, cat, score);
  const int bonus = upper_bonus(upper_after) - upper_bonus(upper);
  return score + bonus + values[(mask | (1u << cat)) * unsigned{ValueTable::kUpperSums} + static_cast<unsigned>(upper_after)];
}

// For every complete roll, the value of ending the turn with it by the table
// (the best open category). `mask` must leave a category open.
void table_finish(const double* values, FullHouseRule rule, unsigned mask, int upper,
                  std::array<double, kRolls>& finish);

// The same, and for every complete roll the category that ending the turn
// with it fills (the first of equal values, as plan_turn chooses).
void table_finish(const double* values, FullHouseRule rule, unsigned mask, int upper,
                  std::array<double, kRolls>& finish, std::array<std::int8_t, kRolls>& category);

// Bit u of reachable_upper_sums()[filled upper categories] is set when those
// categories can sum to u (capped at 63): only such states are ever looked up.
const std::array<std::uint64_t, 1u << kUpperCategoryCount>& reachable_upper_sums();

// Calls solve_mask(mask) for every mask with a category open, those with
// more categories filled first (a state depends only on states with one more
// filled), on `threads` threads (0: one per core). False when `stop` ended it.
bool solve_by_layers(unsigned threads, std::stop_token stop, const std::function<void(unsigned mask)>& solve_mask);

}  // namespace wurlix::bots::detail
