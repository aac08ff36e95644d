#include "server/bots/coach.hpp"

#include "server/bots/dice_space.hpp"
#include "server/bots/turn_plan.hpp"

namespace wurlix::bots {

Coach::Coach(std::shared_ptr<const ValueTable> table) : table_(std::move(table)) {}

int Coach::points_so_far(const TurnView& view) {
  int upper = 0, total = 0;
  for (int cat = 0; cat < kCategoryCount; ++cat) {
    const int points = view.sheet[cat].value_or(0);
    if (cat < kUpperCategoryCount) upper += points;
    total += points;
  }
  return total + upper_bonus(upper);
}

JudgedMove Coach::best(const TurnView& view) const {
  const detail::SheetState state = detail::read_sheet(view);
  const double* values = table_->data().data();
  const Decision move = detail::plan_turn(view, state, table_->rule(), [&](int cat, int points) {
    return detail::table_entry_value(values, state.filled, state.upper, cat, points);
  });
  return {move, value(view, move).value_or(points_so_far(view))};
}

std::optional<double> Coach::value(const TurnView& view, const Decision& move) const {
  const detail::SheetState state = detail::read_sheet(view);
  const double base = points_so_far(view);
  if (state.filled == (1u << kCategoryCount) - 1) return base;
  const double* values = table_->data().data();
  detail::Counts counts;
  const bool rolled = detail::counts_of(view.dice, counts) && view.rolls_left < kRollsPerTurn;

  if (move.score) {
    if (!rolled || move.category < 0 || move.category >= kCategoryCount || (state.filled >> move.category & 1))
      return std::nullopt;
    const int points = category_score(move.category, view.dice, table_->rule());
    return base + detail::table_entry_value(values, state.filled, state.upper, move.category, points);
  }
  if (view.rolls_left <= 0) return std::nullopt;

  std::array<double, detail::kRolls> finish;
  detail::table_finish(values, table_->rule(), state.filled, state.upper, finish);
  detail::TurnStages stages;
  const double turn = detail::evaluate_turn(finish, &stages);
  if (!rolled) return base + turn;

  detail::Counts keep{};
  for (int i = 0; i < kDiceCount; ++i)
    if (move.keep[i]) ++keep[view.dice[i] - 1];
  const auto& keep_value = view.rolls_left == 1 ? stages.one_left : stages.two_left;
  return base + keep_value[detail::dice_space().index_of(keep)];
}

}  // namespace wurlix::bots
