#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "server/game/game.hpp"
#include "server/game/names.hpp"
#include "server/tables/turn_timer.hpp"
#include "server/store/memory_scoreboard.hpp"
#include "tests/support/server_event_loop.hpp"

namespace {

using namespace wurlix::server;
using namespace std::chrono_literals;

Json action(const std::string& name) { return Json{{"action", name}}; }

int filled(const Game::Sheet& sheet) {
  return static_cast<int>(std::count_if(sheet.begin(), sheet.end(), [](const auto& v) { return v.has_value(); }));
}

bool refused_any(const Outcome& out) {
  return std::any_of(out.log.begin(), out.log.end(), [](const std::string& l) { return l.rfind("ignored", 0) == 0; });
}

// The table's door for the clock, as the Router's is: each action applied to
// the game. `turns` gets one Outcome per turn played, which begins with the
// server's chat line; `actors` who acted.
TableDoor door(Game& game, std::vector<Outcome>& turns, std::vector<Actor>* actors = nullptr) {
  return [&game, &turns, actors](const Actor& who, const Json& action) {
    if (actors) actors->push_back(who);
    Outcome result = game.apply(who, action, {});
    const bool told = !result.messages.empty() && result.messages.front().json().value("sender", "") == "Server";
    if (told || turns.empty()) turns.emplace_back();
    append(turns.back(), std::move(result));
  };
}

class TurnTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    anna = game.join("Anna", "10.0.0.1", out);
    ben = game.join("Ben", "10.0.0.2", out);
    game.apply(anna, action("START_GAME"), {});
  }
  MemoryScoreboard board;
  wurlix::bots::Playbook playbook;
  Game game{{8, 1, 5}, board};  // Bot 1, Anna, Ben
  Outcome out;
  ClientId anna = 0, ben = 0;
  std::vector<Outcome> delivered;
  std::vector<Actor> actors;
  TurnTimer timer{game, playbook, 1h, 9, door(game, delivered, &actors)};

  // What one play of the timer caused; empty when it played nothing.
  Outcome play_turn() {
    const std::size_t before = delivered.size();
    timer.play_turn();
    return delivered.size() > before ? delivered.back() : Outcome{};
  }

  // Rolls once and enters the first open category.
  void play_a_turn(ClientId id) {
    game.apply(id, action("ROLL"), {});
    const auto& sheet = *game.sheet_of(id);
    const auto open = std::find(sheet.begin(), sheet.end(), std::nullopt) - sheet.begin();
    game.apply(id, Json{{"action", "SELECT_SCORE"}, {"category", std::string(wurlix::kCategories[open])}}, {});
  }
  // The bot's first turn, by hand: the timer plays only people's turns.
  void pass_the_bot() {
    const ClientId bot = game.bots().front();
    ASSERT_EQ(game.current_player(), bot);
    EXPECT_TRUE(play_turn().messages.empty());
    play_a_turn(bot);
  }
};

TEST_F(TurnTimerTest, PlaysTheIdleTurnToAnEntryAndSaysSoFirst) {
  pass_the_bot();
  ASSERT_EQ(game.current_player(), anna);
  const Outcome played = play_turn();
  ASSERT_FALSE(played.messages.empty());
  EXPECT_FALSE(played.messages.front().to.has_value());
  EXPECT_EQ(played.messages.front().json(),
            (Json{{"type", "CHAT_MESSAGE"},
                  {"sender", "Server"},
                  {"text", "Anna war zu lange still; der Server spielt diesen Zug f\u00fcr Anna."}}));
  EXPECT_FALSE(refused_any(played)) << played.log.back();
  EXPECT_EQ(filled(*game.sheet_of(anna)), 1);
  EXPECT_EQ(game.current_player(), ben);
  // Everyone saw every step, the entry last.
  int updates = 0;
  for (const auto& m : played.messages) updates += m.json()["type"] == "GAME_UPDATE";
  EXPECT_GE(updates, 2);
  EXPECT_EQ(played.messages.back().json()["current_player"], "Ben");
  EXPECT_EQ(played.messages.back().json()["scores"]["Anna"].size(), 13u);
  // Every step through the door, as the turn clock in Anna's place.
  ASSERT_FALSE(actors.empty());
  for (const Actor& who : actors) {
    EXPECT_EQ(who.kind, Actor::Kind::turn_clock);
    EXPECT_EQ(who.player, anna);
  }
}

TEST_F(TurnTimerTest, FinishesATurnThePlayerBegan) {
  pass_the_bot();
  game.apply(anna, action("ROLL"), {});
  game.apply(anna, Json{{"action", "TOGGLE_HOLD"}, {"index", 1}}, {});
  game.apply(anna, action("ROLL"), {});
  const Outcome played = play_turn();
  EXPECT_FALSE(refused_any(played));
  EXPECT_EQ(filled(*game.sheet_of(anna)), 1);
  EXPECT_EQ(game.current_player(), ben);
}

TEST_F(TurnTimerTest, PlaysOneTurnOnlyWhenTheNextIsTheSamePlayers) {
  game.leave(ben);
  pass_the_bot();
  ASSERT_EQ(game.current_player(), anna);
  play_turn();
  EXPECT_EQ(filled(*game.sheet_of(anna)), 1);
  play_a_turn(game.bots().front());
  EXPECT_EQ(game.current_player(), anna);
}

TEST_F(TurnTimerTest, PlaysWholeGamesOfIdlePlayers) {
  int turns = 0;
  while (game.phase() == Phase::playing) {
    ASSERT_LT(turns, 39);
    const ClientId id = *game.current_player();
    if (game.is_bot(id)) {
      play_a_turn(id);
      continue;
    }
    const Outcome played = play_turn();
    ASSERT_FALSE(refused_any(played)) << played.log.back();
    ++turns;
  }
  EXPECT_EQ(turns, 26);
  EXPECT_EQ(filled(*game.sheet_of(anna)), 13);
  EXPECT_EQ(filled(*game.sheet_of(ben)), 13);
}

// The clock itself, on a real event loop.
class TurnClockTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { wurlix::testing::start_server_event_loop(); }
  // Runs the event loop for `time`, or until something is delivered.
  void run_for(std::chrono::milliseconds time) {
    QElapsedTimer clock;
    clock.start();
    const std::size_t before = delivered.size();
    while (clock.elapsed() < time.count() && delivered.size() == before)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  // The earliest a clock of `timeout` may run out, counted from its poke: a
  // coarse QTimer may fire up to 5 % early, however busy the machine, never sooner.
  static std::chrono::milliseconds earliest(std::chrono::milliseconds timeout) { return timeout - timeout / 20; }

  MemoryScoreboard board;
  wurlix::bots::Playbook playbook;
  Game game{{8, 0, 5}, board};
  std::vector<Outcome> delivered;
};

TEST_F(TurnClockTest, ExpiresAfterTheTimeoutThenTheNextTurnHasItsOwn) {
  Outcome out;
  const ClientId anna = game.join("Anna", "10.0.0.1", out);
  const ClientId ben = game.join("Ben", "10.0.0.2", out);
  constexpr auto kTimeout = 300ms;
  TurnTimer timer(game, playbook, kTimeout, 3, door(game, delivered));
  game.apply(anna, action("START_GAME"), {});
  auto poked = std::chrono::steady_clock::now();
  timer.poke();
  run_for(5s);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - poked, earliest(kTimeout));
  EXPECT_EQ(delivered[0].messages.front().json()["sender"], "Server");
  EXPECT_EQ(game.current_player(), ben);
  poked = std::chrono::steady_clock::now();
  timer.poke();  // as the server does after delivering: Ben's clock runs now
  run_for(5s);
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_GE(std::chrono::steady_clock::now() - poked, earliest(kTimeout));
  EXPECT_EQ(game.current_player(), anna);
}

// What a person does within the turn does not restart its clock: someone who
// toggles a die (or chats, or reconnects) now and then is still played for
// once the turn has lasted the timeout.
enum class Stalling { hold, chat, come_back };

struct StallCase {
  const char* label;
  Stalling how;
};

void PrintTo(const StallCase& c, std::ostream* out) { *out << c.label; }

class TurnClockStallTest : public TurnClockTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(TurnClockStallTest, DoesNotRestartTheClock) {
  Outcome out;
  ClientId anna = game.join("Anna", "10.0.0.1", out);
  game.join("Ben", "10.0.0.2", out);
  constexpr auto kTimeout = 1000ms;
  TurnTimer timer(game, playbook, kTimeout, 3, door(game, delivered));
  game.apply(anna, action("START_GAME"), {});
  const auto poked = std::chrono::steady_clock::now();
  timer.poke();
  game.apply(anna, action("ROLL"), {});
  timer.poke();
  // Far longer than the turn may last; one step every 300 ms would restart
  // a clock that counted from the last action before it ever ran out.
  QElapsedTimer since_start;
  since_start.start();
  int steps = 0;
  while (delivered.empty() && since_start.elapsed() < 5000) {
    run_for(300ms);
    if (!delivered.empty()) break;
    switch (GetParam().how) {
      case Stalling::hold: {
        const Outcome held = game.apply(anna, Json{{"action", "TOGGLE_HOLD"}, {"index", steps % 5}}, {});
        ASSERT_FALSE(held.messages.empty());  // accepted: the turn did change
        break;
      }
      case Stalling::chat:
        game.apply(anna, Json{{"action", "CHAT_MESSAGE"}, {"text", "moment"}}, {});
        break;
      case Stalling::come_back:
        anna = game.join("Anna", "10.0.0.1", out);  // takes her seat over
        ASSERT_EQ(game.current_player(), anna);
        break;
    }
    ++steps;
    timer.poke();
  }
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - poked, earliest(kTimeout));
  EXPECT_GE(steps, 2);
  EXPECT_EQ(delivered[0].messages.front().json()["text"], idle_turn_text("Anna"));
  EXPECT_EQ(game.name_of(*game.current_player()), "Ben");
}

INSTANTIATE_TEST_SUITE_P(Turns, TurnClockStallTest,
                         ::testing::Values(StallCase{"holds", Stalling::hold}, StallCase{"chat", Stalling::chat},
                                           StallCase{"coming_back", Stalling::come_back}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(TurnClockTest, StopsWhenNoPersonIsToMove) {
  Outcome out;
  const ClientId anna = game.join("Anna", "10.0.0.1", out);
  TurnTimer timer(game, playbook, 100ms, 3, door(game, delivered));
  game.apply(anna, action("START_GAME"), {});
  timer.poke();
  game.apply(anna, action("END_GAME"), {});
  timer.poke();
  run_for(400ms);
  EXPECT_TRUE(delivered.empty());
}

}  // namespace
