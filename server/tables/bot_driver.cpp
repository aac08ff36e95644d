#include "server/tables/bot_driver.hpp"

#include "core/protocol/actions.hpp"
#include "core/rules/rules.hpp"

namespace wurlix::server {

namespace {

// The levels whose decisions are worth a thread: the others take microseconds.
bool thinks_aside(bots::Level level) { return level == bots::Level::meister; }

bool same_position(const bots::TurnView& a, const bots::TurnView& b) {
  // The holds are not part of it: a decision says what to hold.
  return a.dice == b.dice && a.rolls_left == b.rolls_left && a.sheet == b.sheet && a.opponents == b.opponents;
}

}  // namespace

BotDriver::BotDriver(const Game& game, const bots::Playbook& playbook, std::chrono::milliseconds delay,
                     std::uint64_t seed, TableDoor door, Thinker* thinker, QObject* parent)
    : TableHand(game, std::move(door), seed, parent), delay_(delay), playbook_(playbook), thinker_(thinker) {}

void BotDriver::poke() {
  const auto current = game_.current_player();
  if (current && game_.is_bot(*current)) {
    if (!timer_.isActive() && !due_) timer_.start(delay_);
    think_ahead();
  } else {
    timer_.stop();
    asked_.reset();
    due_ = false;
  }
}

bool BotDriver::think_ahead() {
  const auto current = game_.current_player();
  const auto level = current ? game_.bot_level(*current) : std::nullopt;
  const int rolls_left = game_.rolls_left();
  if (!thinker_ || !level || !thinks_aside(*level) || rolls_left >= kRollsPerTurn ||
      (plan_ && plan_->player == *current && plan_->dice == game_.dice() && plan_->rolls_left == rolls_left)) {
    asked_.reset();  // nothing to ask: an answer still out is for no position of now
    return false;
  }
  const auto view = game_.turn_view_of(*current);
  if (!view) return false;
  if (asked_ && asked_->player == *current && asked_->turn == game_.turn_number() && same_position(asked_->view, *view))
    return true;
  asked_ = Asked{++last_asked_, *current, game_.turn_number(), *view};
  // A copy: the playbook's strategies are replaced on this thread when its tables arrive.
  const bots::Strategy strategy = playbook_.strategy(*level);
  thinker_->think([strategy, view = *view, id = asked_->id, alive = std::weak_ptr<const bool>(alive_),
                   this]() -> Thinker::Back {
    std::optional<bots::Decision> decision;
    try {
      std::mt19937_64 unused;  // the meister level draws nothing
      decision = strategy.decide(view, unused);
    } catch (const std::exception&) {
      // Without an answer the driver works the decision out itself.
    }
    return [alive, this, id, decision] {
      if (alive.lock()) answered(id, decision);
    };
  });
  return true;
}

bool BotDriver::still_at(const Asked& asked) const {
  const auto current = game_.current_player();
  if (!current || *current != asked.player || game_.turn_number() != asked.turn) return false;
  const auto view = game_.turn_view_of(*current);
  return view && same_position(*view, asked.view);
}

void BotDriver::answered(std::uint64_t id, const std::optional<bots::Decision>& decision) {
  if (!asked_ || asked_->id != id) return;  // asked again since, or nothing waits for it
  const Asked asked = std::move(*asked_);
  asked_.reset();
  if (!still_at(asked)) {
    // Moved on unpoked (it should not): start over from where the game is.
    if (due_) {
      due_ = false;
      poke();
    }
    return;
  }
  if (decision) plan_ = TurnPlan{asked.player, asked.view.dice, asked.view.rolls_left, *decision};
  if (due_) {
    due_ = false;
    fire();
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
  if (!current) return;
  if (asked_ && think_ahead()) {
    due_ = true;  // the delay is over; the answer acts when it comes
    return;
  }
  if (auto action = next_action()) door_(Actor{Actor::Kind::bot, *current}, *action);
}

}  // namespace wurlix::server
