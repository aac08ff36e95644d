#include "server/tables/turn_timer.hpp"

#include <tuple>

namespace wurlix::server {

namespace {

// Far more than a turn takes (at most three rolls, five holds each, an entry).
constexpr int kMaxActionsPerTurn = 32;

}  // namespace


TurnTimer::TurnTimer(const Game& game, const bots::Playbook& playbook, std::chrono::milliseconds timeout,
                     std::uint64_t seed, TableDoor door, QObject* parent)
    : TableHand(game, std::move(door), seed, parent),
      timeout_(timeout),
      strategy_(playbook.strategy(bots::Level::medium)) {}

void TurnTimer::poke() {
  const auto current = game_.current_player();
  if (!current || game_.is_bot(*current)) {
    timer_.stop();
    watched_.reset();
    return;
  }
  const std::uint64_t turn = game_.turn_number();
  if (watched_ == turn && timer_.isActive()) return;
  watched_ = turn;
  timer_.start(timeout_);
}

void TurnTimer::fire() {
  watched_.reset();
  play_turn();  // each action pokes again: the next turn's clock starts
}

void TurnTimer::play_turn() {
  const auto current = game_.current_player();
  if (!current || game_.is_bot(*current)) return;
  const ClientId id = *current;
  const std::uint64_t turn = game_.turn_number();
  std::optional<TurnPlan> plan;
  // Ends with the entry: the next turn may be the same player's again (when
  // every other seat is empty), and that one gets its own time.
  for (int step = 0; step < kMaxActionsPerTurn && game_.current_player() == id && game_.turn_number() == turn;
       ++step) {
    const Json action = next_turn_action(game_, id, strategy_, rng_, plan);
    const auto before = std::tuple(game_.rolls_left(), game_.held());
    door_(Actor{Actor::Kind::turn_clock, id}, action);
    // Refused (it cannot be, but never loop on it).
    if (game_.turn_number() == turn && std::tuple(game_.rolls_left(), game_.held()) == before) break;
  }
}

}  // namespace wurlix::server
