#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "server/bots/playbook.hpp"
#include "server/game/game.hpp"
#include "server/tables/table_host.hpp"
#include "server/store/memory_scoreboard.hpp"
#include "tests/support/server_event_loop.hpp"

namespace {

using namespace wurlix::server;
using namespace std::chrono_literals;
namespace bots = wurlix::bots;

Json action(const std::string& name) { return Json{{"action", name}}; }

class TableHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { wurlix::testing::start_server_event_loop(); }
  // Runs the event loop for `time`, or until a table's bots or clock moved.
  void run_for(std::chrono::milliseconds time) {
    QElapsedTimer clock;
    clock.start();
    const int before = moves;
    while (clock.elapsed() < time.count() && moves == before)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  TableOutlets outlets() {
    return {[this](const Actor&, const Json&) { ++moves; }};
  }
  std::array<int, 5> first_roll(Game& game) {
    Outcome out;
    const ClientId anna = game.join("Anna", "10.0.0.1", out);
    game.apply(anna, action("START_GAME"), {});
    game.apply(anna, action("ROLL"), {});
    return game.dice();
  }

  MemoryScoreboard board;
  const bots::Playbook playbook;
  int moves = 0;
};

// --seed plays the same dice at the first table as on a server of one table;
// every further table rolls its own.
TEST_F(TableHostTest, FirstTablePlaysTheServerSeedAndEveryOtherItsOwn) {
  EXPECT_EQ(table_seed(42, 1), 42u);
  std::set<std::uint64_t> seeds;
  for (TableId id = 1; id <= 1000; ++id) seeds.insert(table_seed(42, id));
  EXPECT_EQ(seeds.size(), 1000u);

  const TableSettings settings{{4, 0, 42}, 0ms, 0ms};
  std::vector<std::array<int, 5>> rolls;
  for (const TableId id : {1, 2}) {
    const auto table = build_table(id, "", settings, board, playbook, outlets());
    Game reference({4, 0, table_seed(42, id)}, board);
    rolls.push_back(first_roll(table->game()));
    EXPECT_EQ(rolls.back(), first_roll(reference)) << "table " << id;
  }
  EXPECT_NE(rolls[0], rolls[1]);
}

// What plays on a table by itself (a bot, the clock of an idle person's
// turn) reaches the server through the table's outlets, and stops with the
// table: a move that was due when it closed never comes, nor touches its game.
struct OwnMove {
  const char* label;
  int bots;
  std::chrono::milliseconds turn_timeout;
};

void PrintTo(const OwnMove& row, std::ostream* out) { *out << row.label; }

class TableMovesTest : public TableHostTest, public ::testing::WithParamInterface<OwnMove> {};

TEST_P(TableMovesTest, ReachTheOutletsAndEndWithTheTable) {
  const TableSettings settings{{4, GetParam().bots, 7}, 0ms, GetParam().turn_timeout};
  auto table = build_table(1, "", settings, board, playbook, outlets());
  Game& game = table->game();
  Outcome out;
  const ClientId anna = game.join("Anna", "10.0.0.1", out);
  game.apply(anna, action("START_GAME"), {});
  table->poke();
  run_for(5s);
  ASSERT_EQ(moves, 1);
  // Still someone's own move to make (the bot's action was not applied; the
  // clock played Anna's turn, and the next is hers again): it is due when
  // the table goes.
  table->poke();
  table.reset();
  run_for(300ms);
  EXPECT_EQ(moves, 1);
}

INSTANTIATE_TEST_SUITE_P(Tables, TableMovesTest,
                         ::testing::Values(OwnMove{"bot", 1, 0ms}, OwnMove{"turn_clock", 0, 50ms}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
