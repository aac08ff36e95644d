#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>

#include <QObject>
#include <QTimer>

#include "server/bots/bot_strategy.hpp"
#include "server/bots/playbook.hpp"
#include "server/game/game.hpp"
#include "server/tables/bot_driver.hpp"

namespace wurlix::server {

// No game waits forever: when the turn of a seated person has lasted
// `timeout`, the server plays the rest of it for them with the medium bot
// strategy, action by action through the table's door (TableOutlets::act) as
// the turn clock (Actor::Kind::turn_clock); the game says so in the chat
// (sender kServerSender). The clock runs from the start of the turn
// (Game::turn_number): rolls, holds and chat do not restart it, or one person
// could hold a table for good by toggling a die now and then.
class TurnTimer : public TableHand {
 public:
  // Plays idle turns by `playbook`'s medium strategy; `playbook` outlives it.
  TurnTimer(const Game& game, const bots::Playbook& playbook, std::chrono::milliseconds timeout, std::uint64_t seed,
            TableDoor door, QObject* parent = nullptr);

  // The clock starts with each person's turn and stops when no person is to move.
  void poke() override;

  // Plays the whole turn of the current player, a person, one action after
  // the other; nothing when no person is to move.
  void play_turn();

 private:
  void fire() override;  // the turn has lasted its time

  std::chrono::milliseconds timeout_;
  const bots::Strategy& strategy_;
  // The turn the clock runs for (Game::turn_number); the person may come
  // back on a new connection within it.
  std::optional<std::uint64_t> watched_;
};


}  // namespace wurlix::server
