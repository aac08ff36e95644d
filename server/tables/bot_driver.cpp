#include "server/tables/bot_driver.hpp"

#include "core/protocol/actions.hpp"
#include "core/rules/rules.hpp"

namespace wurlix::server {

BotDriver::BotDriver(const Game& game, const bots::Playbook& playbook, std::chrono::milliseconds delay,
                     std::uint64_t seed, TableDoor door, QObject* parent)
    : TableHand(game, std::move(door), seed, parent), delay_(delay), playbook_(playbook) {}

void BotDriver::poke() {
  const auto current = game_.current_player();
  if (current && game_.is_bot(*current)) {
    if (!timer_.isActive()) timer_.start(delay_);
  } else {
    timer_.stop();
  }
}

std::optional<Json> BotDriver::next_action() {
  const auto current = game_.current_player();
  const auto level = current ? game_.bot_level(*current) : std::nullopt;
  if (!level) return std::nullopt;
  return next_turn_action(game_, *current, playbook_.strategy(*level), rng_, plan_);
}

Json next_turn_action(const Game& game, ClientId player, const bots::Strategy& strategy, std::mt19937_64& rng,
                      std::optional<TurnPlan>& plan) {
  const int rolls_left = game.rolls_left();
  if (rolls_left == kRollsPerTurn) return roll_action();

  const Game::Sheet& sheet = *game.sheet_of(player);
  if (!plan || plan->player != player || plan->dice != game.dice() || plan->rolls_left != rolls_left)
    plan = TurnPlan{player, game.dice(), rolls_left, strategy.decide(*game.turn_view_of(player), rng)};
  const bots::Decision& d = plan->decision;
  if (d.score || rolls_left == 0) {
    int category = d.category;
    if (category < 0 || category >= kCategoryCount || sheet[category]) {
      // A decision that names no open category: take the best open one.
      category = -1;
      for (int c = 0, best = -1; c < kCategoryCount; ++c) {
        if (sheet[c]) continue;
        const int s = category_score(c, game.dice());
        if (s > best) best = s, category = c;
      }
    }
    plan.reset();
    return select_score_action(kCategories[category]);
  }
  for (int i = 0; i < kDiceCount; ++i)
    if (game.held()[i] != d.keep[i]) return toggle_hold_action(i);
  return roll_action();
}

void BotDriver::fire() {
  const auto current = game_.current_player();
  if (auto action = next_action()) door_(Actor{Actor::Kind::bot, *current}, *action);
}

}  // namespace wurlix::server
