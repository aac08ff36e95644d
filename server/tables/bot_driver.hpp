#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>

#include <QObject>
#include <QTimer>

#include "server/bots/bot_strategy.hpp"
#include "server/bots/playbook.hpp"
#include "server/game/game.hpp"
#include "server/tables/table_door.hpp"

namespace wurlix::server {

// A decision of the strategy for the position it was made for, so that the
// holds it needs are sent one at a time without asking the strategy again.
struct TurnPlan {
  ClientId player;
  std::array<int, kDiceCount> dice;
  int rolls_left;
  bots::Decision decision;
};

// The next action (ROLL, TOGGLE_HOLD or SELECT_SCORE) that plays the turn of
// `player`, the current player, as `strategy` decides. `plan` carries the
// decision from one action of the turn to the next; start with nullopt.
// Shared by the bots and the server playing the turn of an idle person.
Json next_turn_action(const Game& game, ClientId player, const bots::Strategy& strategy, std::mt19937_64& rng,
                      std::optional<TurnPlan>& plan);

// Plays the bots' turns: one action per timer shot (so that people can follow
// every roll, hold and entry), each through the same Game::apply as a human's,
// each bot by the strategy of its own level.
class BotDriver : public TableHand {
 public:
  // Each bot's action goes through `door`, the table's (TableOutlets::act).
  BotDriver(const Game& game, const bots::Playbook& playbook, std::chrono::milliseconds delay, std::uint64_t seed,
            TableDoor door, QObject* parent = nullptr);

  // The timer runs while a bot is to move.
  void poke() override;

  // The next action of the bot whose turn it is; nullopt when no bot is to move.
  std::optional<Json> next_action();

 private:
  void fire() override;  // the bot whose turn it is makes one move

  std::chrono::milliseconds delay_;
  const bots::Playbook& playbook_;
  std::optional<TurnPlan> plan_;
};

}  // namespace wurlix::server
