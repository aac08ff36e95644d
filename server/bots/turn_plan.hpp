#pragma once

// One turn planned by the value of its final entry: shared by the strategies
// and the coach, so that a tip is always the move the hard bot makes.

#include <algorithm>
#include <array>
#include <optional>

#include "server/bots/bot_strategy.hpp"
#include "server/bots/dice_space.hpp"

namespace wurlix::bots::detail {

struct SheetState {
  unsigned filled = 0;
  int upper = 0;  // capped at 63
};

inline SheetState read_sheet(const TurnView& view) {
  SheetState s;
  int upper = 0;
  for (int cat = 0; cat < kCategoryCount; ++cat) {
    if (!view.sheet[cat]) continue;
    s.filled |= 1u << cat;
    if (cat < kUpperCategoryCount) upper += std::clamp(*view.sheet[cat], 0, kDiceCount * (cat + 1));
  }
  s.upper = std::min(upper, kUpperBonusThreshold);
  return s;
}

// What a sheet holds so far, the upper bonus included once it is earned.
inline int points_so_far(const std::array<std::optional<int>, kCategoryCount>& sheet) {
  int upper = 0, total = 0;
  for (int cat = 0; cat < kCategoryCount; ++cat) {
    const int points = sheet[cat].value_or(0);
    if (cat < kUpperCategoryCount) upper += points;
    total += points;
  }
  return total + upper_bonus(upper);
}

inline Decision roll_all() { return Decision{}; }

inline Decision score(int category) { return Decision{true, category, {}}; }

// The open category with the highest value(category, points) for these dice.
template <class EntryValue>
int best_category(const TurnView& view, unsigned filled, FullHouseRule rule, const EntryValue& value) {
  int best = -1;
  double best_value = 0.0;
  for (int cat = 0; cat < kCategoryCount; ++cat) {
    if (filled & (1u << cat)) continue;
    const double v = value(cat, category_score(cat, view.dice, rule));
    if (best < 0 || v > best_value) {
      best = cat;
      best_value = v;
    }
  }
  return best;
}

// What plan_turn worked out on the way to a reroll decision: the value of
// ending the turn with each roll, and of each keep with one or two rolls left.
// It depends on the sheet alone, so one serves every decision of a turn:
// plan_turn works it out only while it is not done.
struct TurnEvaluation {
  bool done = false;  // false while no decision has needed it (no roll left, or none made yet)
  std::array<double, kRolls> finish;
  TurnStages stages;
  double turn_value = 0;  // what the whole turn promises before its first roll
};

// Works out `e` for the sheet in `state` unless it is done.
template <class EntryValue>
void evaluate_plan(const SheetState& state, FullHouseRule rule, const EntryValue& value, TurnEvaluation& e) {
  if (e.done) return;
  const auto& points = dice_space().score[rule_slot(rule)];
  for (int r = 0; r < kRolls; ++r) {
    double best = -1e300;
    for (int cat = 0; cat < kCategoryCount; ++cat)
      if (!(state.filled & (1u << cat))) best = std::max(best, value(cat, points[cat][r]));
    e.finish[r] = best;
  }
  e.turn_value = evaluate_turn(e.finish, &e.stages);
  e.done = true;
}

// Plays the turn that maximises the expected value of its final entry, where
// value(category, points) says what an entry is worth: by the table this is
// the optimal strategy, by a heuristic a careful one-turn player. When given,
// `evaluation` keeps what the decision was based on.
template <class EntryValue>
Decision plan_turn(const TurnView& view, const SheetState& state, FullHouseRule rule,
                   const EntryValue& value, TurnEvaluation* evaluation = nullptr) {
  Counts counts;
  const bool rolled = detail::counts_of(view.dice, counts);
  if (view.rolls_left > 0 && (view.rolls_left >= kRollsPerTurn || !rolled)) return roll_all();
  const int category_now = best_category(view, state.filled, rule, value);
  if (view.rolls_left <= 0) return score(category_now);

  const auto& ds = detail::dice_space();
  TurnEvaluation local;
  TurnEvaluation& e = evaluation ? *evaluation : local;
  evaluate_plan(state, rule, value, e);
  const auto& finish = e.finish;
  const auto& stages = e.stages;
  const auto& keep_value = view.rolls_left == 1 ? stages.one_left : stages.two_left;

  // Every proper subset of the five positions; among equal values the one
  // that needs the fewest hold changes.
  int best_positions = -1;
  double best_value = 0.0;
  int best_changes = 0;
  for (int positions = 0; positions < 31; ++positions) {
    Counts keep{};
    int changes = 0;
    for (int i = 0; i < kDiceCount; ++i) {
      const bool hold = positions >> i & 1;
      if (hold) ++keep[view.dice[i] - 1];
      changes += hold != view.held[i];
    }
    const double v = keep_value[ds.index_of(keep)];
    if (best_positions < 0 || v > best_value + 1e-9 ||
        (v > best_value - 1e-9 && changes < best_changes)) {
      best_positions = positions;
      best_value = v;
      best_changes = changes;
    }
  }
  // Stop rolling when no keep promises more than scoring now.
  if (finish[ds.index_of(counts) - kFirstRoll] >= best_value - 1e-9) return score(category_now);
  Decision d;
  for (int i = 0; i < kDiceCount; ++i) d.keep[i] = best_positions >> i & 1;
  return d;
}

// The value of `move` in `view` by the plan of `value` (plan_turn's): the
// entry's value for a score, the expected value of the turn after a roll;
// nullopt for a move the game would refuse (a filled category, a roll with
// none left or a score before the dice are rolled). Works out `evaluation`
// when it is not done.
template <class EntryValue>
std::optional<double> move_value(const TurnView& view, const SheetState& state, FullHouseRule rule,
                                 const EntryValue& value, TurnEvaluation& evaluation, const Decision& move) {
  Counts counts;
  const bool rolled = counts_of(view.dice, counts) && view.rolls_left < kRollsPerTurn;
  if (move.score) {
    if (!rolled || move.category < 0 || move.category >= kCategoryCount || (state.filled >> move.category & 1))
      return std::nullopt;
    return value(move.category, category_score(move.category, view.dice, rule));
  }
  if (view.rolls_left <= 0) return std::nullopt;
  evaluate_plan(state, rule, value, evaluation);
  if (!rolled) return evaluation.turn_value;
  Counts keep{};
  for (int i = 0; i < kDiceCount; ++i)
    if (move.keep[i]) ++keep[view.dice[i] - 1];
  const auto& keep_value = view.rolls_left == 1 ? evaluation.stages.one_left : evaluation.stages.two_left;
  return keep_value[dice_space().index_of(keep)];
}

}  // namespace wurlix::bots::detail
