#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "server/bots/bot_strategy.hpp"
#include "server/game/game.hpp"
#include "server/game/scoreboard.hpp"
#include "server/net/router.hpp"

namespace wurlix::server {

class BotDriver;
class TurnTimer;

// What every table of the server is built from.
struct TableSettings {
  GameOptions game;  // its seed is the server's: the first table plays with it unchanged
  std::chrono::milliseconds bot_delay{700};
  std::chrono::milliseconds turn_timeout{0};  // 0: no clock, a turn waits forever
};

// The strategy the bots of every table play. It starts greedy for the hard
// level and becomes the full one once its table is loaded; a table's bots
// take the new one at their next turn.
struct SharedStrategy {
  std::shared_ptr<const bots::Strategy> current;
};

// Where what a table's bots and turn clock do goes: into the server, as
// everything else, with the table's number.
struct TableOutlets {
  std::function<void(ClientId, const Json&)> bot_action;
  std::function<void(const Outcome&)> deliver;
};

// The seed of the table numbered `id`: the server's own for the first, so
// that --seed plays the same dice as before tables existed, and a different
// one for each further table.
std::uint64_t table_seed(std::uint64_t server_seed, TableId id);

// The one place that builds a table: its Game, its bots' driver (with bots
// only) and its turn clock (with a timeout only). `scoreboard` and `strategy`
// are shared by all tables and outlive them.
std::unique_ptr<TableWorld> build_table(TableId id, const TableSettings& settings, Scoreboard& scoreboard,
                                        const SharedStrategy& strategy, TableOutlets outlets);

}  // namespace wurlix::server
