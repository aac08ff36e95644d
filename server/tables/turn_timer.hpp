#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>

#include <QObject>
#include <QTimer>

#include "server/bots/bot_strategy.hpp"
#include "server/game/game.hpp"
#include "server/tables/bot_driver.hpp"

namespace wurlix::server {

// No game waits forever: when the turn of a seated person has lasted
// `timeout`, the server plays the rest of it for them with the medium bot
// strategy, through the same Game::apply actions as a person's, and says so in
// the chat (sender kServerSender). The clock runs from the start of the turn
// (Game::turn_number): rolls, holds and chat do not restart it, or one person
// could hold a table for good by toggling a die now and then.
class TurnTimer : public QObject {
  Q_OBJECT

 public:
  // Sends what a played turn caused, as the server sends any Outcome.
  using Deliver = std::function<void(const Outcome&)>;

  TurnTimer(Game& game, std::chrono::milliseconds timeout, std::uint64_t seed, Deliver deliver,
            QObject* parent = nullptr);

  // Called after every change of the game: starts the clock for a new turn,
  // stops it when no person is to move.
  void poke();

  // Plays the whole turn of the current player, a person, and returns what it
  // caused: the chat line first, then every action's messages. Empty when no
  // person is to move.
  Outcome play_turn();

 private:
  void expire();

  Game& game_;
  std::chrono::milliseconds timeout_;
  Deliver deliver_;
  bots::Strategy strategy_{bots::Level::medium};
  std::mt19937_64 rng_;
  QTimer timer_;
  // The turn the clock runs for (Game::turn_number); the person may come
  // back on a new connection within it.
  std::optional<std::uint64_t> watched_;
};

// The German chat line that tells everyone the server plays `name`'s turn.
std::string idle_turn_text(const std::string& name);

}  // namespace wurlix::server
