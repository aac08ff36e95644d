#pragma once

#include <cstdint>
#include <functional>
#include <random>

#include <QObject>
#include <QTimer>

#include "server/game/game.hpp"

namespace wurlix::server {

// The one door through which everyone acts on a table's game, a person, a bot
// or the turn clock: Router::act with the table's number bound. Bots and the
// clock hold it as their way in.
using TableDoor = std::function<void(const Actor& who, const Json& action)>;

// What plays on a table by itself, the bots and the turn clock: it watches
// the table's game, acts through its door with dice of its own, and waits on
// a single-shot timer, whose shot calls fire().
class TableHand : public QObject {
 public:
  // Called after every change of the game: arms the timer when it is this
  // hand's turn to wait, stops it when not.
  virtual void poke() = 0;

 protected:
  TableHand(const Game& game, TableDoor door, std::uint64_t seed, QObject* parent)
      : QObject(parent), game_(game), door_(std::move(door)), rng_(seed) {
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] { fire(); });
  }
  virtual void fire() = 0;

  const Game& game_;
  TableDoor door_;
  std::mt19937_64 rng_;
  QTimer timer_;
};

}  // namespace wurlix::server
