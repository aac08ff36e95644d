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

JudgedMove Coach::best(const TurnView& view) const { return judge(view, Decision{}).best; }

std::optional<double> Coach::value(const TurnView& view, const Decision& move) const {
  return judge(view, move).made;
}

// One evaluation of the turn serves the best move and the one made: a
// person's every decision is judged, so it is done once.
Judgement Coach::judge(const TurnView& view, const Decision& made, TurnMemo* memo) const {
  const detail::SheetState state = detail::read_sheet(view);
  const double base = points_so_far(view);
  if (state.filled == (1u << kCategoryCount) - 1) return {{Decision{true, -1, {}}, base}, base};
  const double* values = table_->data().data();
  TurnMemo local;
  TurnMemo& m = memo ? *memo : local;
  if (m.filled != state.filled || m.upper != state.upper) {
    m.filled = state.filled;
    m.upper = state.upper;
    m.evaluation.done = false;
  }
  detail::TurnEvaluation& evaluation = m.evaluation;
  const Decision best = detail::plan_turn(view, state, table_->rule(), [&](int cat, int points) {
    return detail::table_entry_value(values, state.filled, state.upper, cat, points);
  }, &evaluation);

  detail::Counts counts;
  const bool rolled = detail::counts_of(view.dice, counts) && view.rolls_left < kRollsPerTurn;
  const auto value_of = [&](const Decision& move) -> std::optional<double> {
    if (move.score) {
      if (!rolled || move.category < 0 || move.category >= kCategoryCount || (state.filled >> move.category & 1))
        return std::nullopt;
      const int points = category_score(move.category, view.dice, table_->rule());
      return base + detail::table_entry_value(values, state.filled, state.upper, move.category, points);
    }
    if (view.rolls_left <= 0) return std::nullopt;
    if (!evaluation.done) {
      // plan_turn evaluates only a turn with dice to keep.
      detail::table_finish(values, table_->rule(), state.filled, state.upper, evaluation.finish);
      evaluation.turn_value = detail::evaluate_turn(evaluation.finish, &evaluation.stages);
      evaluation.done = true;
    }
    if (!rolled) return base + evaluation.turn_value;
    detail::Counts keep{};
    for (int i = 0; i < kDiceCount; ++i)
      if (move.keep[i]) ++keep[view.dice[i] - 1];
    const auto& keep_value = view.rolls_left == 1 ? evaluation.stages.one_left : evaluation.stages.two_left;
    return base + keep_value[detail::dice_space().index_of(keep)];
  };
  return {{best, value_of(best).value_or(base)}, value_of(made)};
}

}  // namespace wurlix::bots
