#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/rules/rules.hpp"
#include "server/game/game.hpp"
#include "server/net/router.hpp"
#include "server/store/memory_scoreboard.hpp"

namespace {

using namespace wurlix::server;
using namespace std::chrono_literals;

std::string line(const Json& message) { return message.dump() + "\n"; }
std::string hold(int index) { return line(Json{{"action", "TOGGLE_HOLD"}, {"index", index}}); }
std::string act(const std::string& name) { return line(Json{{"action", name}}); }
std::string chat(const std::string& text) { return line(Json{{"action", "CHAT_MESSAGE"}, {"text", text}}); }
std::string select(int category) {
  return line(Json{{"action", "SELECT_SCORE"}, {"category", std::string(wurlix::kCategories[category])}});
}

class RouterTest : public ::testing::Test {
 protected:
  void make(ActionBudget budget, int max_players = 2) {
    game = std::make_unique<Game>(GameOptions{max_players, 0, 3}, board);
    router = std::make_unique<Router>(*game, budget, [this](const std::string& text) { log.push_back(text); });
  }
  void SetUp() override { make({}); }

  ConnectionId join(const std::string& name) {
    const ConnectionId id = router->open("127.0.0.1", "[" + name + "]");
    receive(id, name + "\n");
    return id;
  }
  Effects receive(ConnectionId id, const std::string& bytes) {
    Effects effects;
    router->receive(id, bytes, now, effects);
    return effects;
  }
  // The types of the lines a broadcast sends, in order.
  static std::vector<std::string> broadcast_types(const Effects& effects) {
    std::vector<std::string> types;
    for (const auto& send : effects.sends)
      if (!send.to) types.push_back(Json::parse(send.line)["type"].get<std::string>());
    return types;
  }
  static Json broadcast_of(const Effects& effects, const std::string& type, int nth = 0) {
    for (const auto& send : effects.sends) {
      if (send.to) continue;
      Json message = Json::parse(send.line);
      if (message["type"] == type && nth-- == 0) return message;
    }
    return {};
  }
  int log_lines_with(const std::string& text) const {
    int n = 0;
    for (const auto& l : log) n += l.find(text) != std::string::npos;
    return n;
  }

  MemoryScoreboard board;
  std::unique_ptr<Game> game;
  std::unique_ptr<Router> router;
  std::vector<std::string> log;
  Clock::time_point now{};
};

// The updates one batch of input causes go out as one GAME_UPDATE with the
// state after the whole batch, whatever chat comes between them.
struct BatchCase {
  const char* label;
  std::string bytes;  // Anna's batch after START_GAME and one ROLL
  std::vector<std::string> types;
  Json held;  // dice_held of the (first) GAME_UPDATE
};

class RouterBatchTest : public RouterTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(RouterBatchTest, SendsOneUpdateWithTheLatestState) {
  const ConnectionId anna = join("Anna");
  join("Ben");
  receive(anna, act("START_GAME"));
  receive(anna, act("ROLL"));
  const Effects effects = receive(anna, GetParam().bytes);
  EXPECT_EQ(broadcast_types(effects), GetParam().types);
  EXPECT_EQ(broadcast_of(effects, "GAME_UPDATE")["dice_held"], GetParam().held);
}

INSTANTIATE_TEST_SUITE_P(
    Batches, RouterBatchTest,
    ::testing::Values(
        BatchCase{"one_hold", hold(0), {"GAME_UPDATE"}, Json{true, false, false, false, false}},
        BatchCase{"holds_of_one_batch", hold(0) + hold(1) + hold(0) + hold(4) + hold(2),
                  {"GAME_UPDATE"}, Json{false, true, true, false, true}},
        BatchCase{"chat_between_holds", hold(0) + chat("hallo") + hold(1),
                  {"GAME_UPDATE", "CHAT_MESSAGE"}, Json{true, true, false, false, false}},
        BatchCase{"an_entry_ends_the_turn", hold(3) + select(12) + act("ROLL"),
                  {"GAME_UPDATE"}, Json{false, false, false, false, false}}),
    [](const auto& info) { return std::string(info.param.label); });

// A message other than chat must find the state as it was when it was sent:
// the final sheet before GAME_OVER, the new game only after it.
TEST_F(RouterTest, UpdatesDoNotJumpOverTheEndOfTheGame) {
  make({1000, 1000}, /*max_players=*/1);
  const ConnectionId anna = join("Anna");
  receive(anna, act("START_GAME"));
  for (int category = 0; category < wurlix::kCategoryCount - 1; ++category)
    receive(anna, act("ROLL") + select(category));
  const Effects effects = receive(anna, act("ROLL") + hold(0) + select(12) + act("RESTART_GAME"));
  EXPECT_EQ(broadcast_types(effects), (std::vector<std::string>{"GAME_UPDATE", "GAME_OVER", "GAME_UPDATE"}));
  const Json final_state = broadcast_of(effects, "GAME_UPDATE", 0);
  EXPECT_FALSE(final_state["scores"]["Anna"]["Chance"].is_null());
  EXPECT_EQ(final_state["current_player"], "");
  const Json next_game = broadcast_of(effects, "GAME_UPDATE", 1);
  EXPECT_TRUE(next_game["scores"]["Anna"]["Chance"].is_null());
  EXPECT_EQ(next_game["current_player"], "Anna");
}

// A burst of five, two more a second: the holds beyond that change nothing.
TEST_F(RouterTest, GameActionsBeyondTheBudgetAreIgnored) {
  make({5, 2});
  const ConnectionId anna = join("Anna");
  join("Ben");
  // START_GAME and ROLL come before the holds; a new connection starts full.
  receive(anna, act("START_GAME") + act("ROLL"));
  now += 2s;  // two seconds give back four, and no more than five are kept
  receive(anna, hold(0) + hold(1) + hold(2) + hold(3) + hold(4) + hold(0) + hold(1));
  EXPECT_EQ(game->held(), (std::array<bool, 5>{true, true, true, true, true}));

  // Chat is not a game action: it passes while the budget is spent.
  Effects effects = receive(anna, chat("noch da"));
  EXPECT_EQ(broadcast_types(effects), std::vector<std::string>{"CHAT_MESSAGE"});
  effects = receive(anna, hold(4));
  EXPECT_TRUE(effects.sends.empty());

  now += 1s;  // two more
  receive(anna, hold(4) + hold(0) + hold(1));
  EXPECT_EQ(game->held(), (std::array<bool, 5>{false, true, true, true, false}));
}

TEST_F(RouterTest, RepeatedIgnoredInputIsLoggedOncePerSecondAndSummed) {
  const ConnectionId anna = join("Anna");
  std::string junk;
  for (int i = 0; i < 100; ++i) junk += "kein json\n";
  receive(anna, junk);
  receive(anna, act("ROLL"));  // no game runs: ignored by the game, counted too
  EXPECT_EQ(log_lines_with("not valid JSON"), 1);
  EXPECT_EQ(log_lines_with("ROLL"), 0);

  now += 1s;
  receive(anna, "noch mehr\n");
  EXPECT_EQ(log_lines_with("ignored 100 more inputs"), 1);
  EXPECT_EQ(log_lines_with("not valid JSON"), 2);

  receive(anna, junk);
  Effects effects;
  router->close(anna, effects);
  EXPECT_EQ(log_lines_with("ignored 100 more inputs"), 2);
}

TEST_F(RouterTest, ClosedConnectionLeavesAndIsNoLongerAudience) {
  const ConnectionId anna = join("Anna");
  const ConnectionId ben = join("Ben");
  EXPECT_EQ(router->audience(), (std::vector<ConnectionId>{anna, ben}));
  Effects effects;
  router->close(anna, effects);
  EXPECT_EQ(router->audience(), std::vector<ConnectionId>{ben});
  EXPECT_EQ(broadcast_of(effects, "LOBBY_UPDATE")["players"], Json{"Ben"});
  // Bytes that still arrive for it change nothing.
  EXPECT_TRUE(receive(anna, chat("Geist")).sends.empty());
}

}  // namespace
