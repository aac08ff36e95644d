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
#include "server/tables/thinker.hpp"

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
//
// With a Thinker, the meister level's decisions are worked out on its thread:
// asked for as soon as a position needs one (when poked), while the delay
// runs, and acted on when both the delay has passed and the answer is back.
// An answer for a position the game has left (a roll since, a person gone,
// the game over, the table closed) is dropped.
class BotDriver : public TableHand {
 public:
  // Each bot's action goes through `door`, the table's (TableOutlets::act).
  // `thinker`, when given, outlives the driver.
  BotDriver(const Game& game, const bots::Playbook& playbook, std::chrono::milliseconds delay, std::uint64_t seed,
            TableDoor door, Thinker* thinker = nullptr, QObject* parent = nullptr);

  // The timer runs while a bot is to move; a decision the thinker is to work
  // out is asked for.
  void poke() override;

  // The next action of the bot whose turn it is; nullopt when no bot is to
  // move. Works out a decision not at hand on the caller's thread.
  std::optional<Json> next_action();

 private:
  // A decision asked of the thinker: for whom, at which turn, in which position.
  struct Asked {
    std::uint64_t id;
    ClientId player;
    std::uint64_t turn;
    bots::TurnView view;
  };

  void fire() override;  // the bot whose turn it is makes one move
  // Asks the thinker for the decision the current position needs, unless it
  // is asked for or at hand already. Whether one is out after the call.
  bool think_ahead();
  // On the event loop's thread: the thinker's decision for the request `id`.
  void answered(std::uint64_t id, const std::optional<bots::Decision>& decision);
  bool still_at(const Asked& asked) const;

  std::chrono::milliseconds delay_;
  const bots::Playbook& playbook_;
  Thinker* thinker_;
  std::optional<TurnPlan> plan_;
  std::optional<Asked> asked_;
  std::uint64_t last_asked_ = 0;
  bool due_ = false;  // the delay has passed while the decision was out: act when it comes
  // An answer posted after the driver is gone finds this expired.
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace wurlix::server
