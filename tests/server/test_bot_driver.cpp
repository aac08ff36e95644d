#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "core/rules/rules.hpp"
#include "server/game/game.hpp"
#include "server/bots/playbook.hpp"
#include "server/tables/bot_driver.hpp"

namespace {

using namespace wurlix::server;
namespace bots = wurlix::bots;

class NoScoreboard : public Scoreboard {
 public:
  std::vector<Highscore> top() override { return {}; }
  bool record_game(const std::vector<FinalScore>& s) override { return recorded += static_cast<int>(s.size()), true; }
  int recorded = 0;
};

class BotDriverTest : public ::testing::TestWithParam<bots::Level> {};

// Three bots and one person play a whole game; every action a bot chooses is
// one the game accepts, and each bot turn is a sensible sequence.
TEST_P(BotDriverTest, BotsPlayWholeGamesThroughTheGame) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    NoScoreboard board;
    Game game({8, 3, seed, GetParam()}, board);
    Outcome out;
    const ClientId anna = game.join("Anna", "127.0.0.1", out);
    const bots::Playbook playbook;
    BotDriver driver(game, playbook, std::chrono::milliseconds(0), seed, [](const Actor&, const Json&) {});
    EXPECT_FALSE(driver.next_action().has_value());  // nobody plays in the lobby

    game.apply(anna, Json{{"action", "START_GAME"}}, {});
    std::map<std::string, int> actions;
    int turns = 0;
    while (game.phase() == Phase::playing) {
      const ClientId id = *game.current_player();
      if (id == anna) {
        EXPECT_FALSE(driver.next_action().has_value());
        game.apply(anna, Json{{"action", "ROLL"}}, {});
        const auto& sheet = *game.sheet_of(anna);
        const int open = static_cast<int>(std::find(sheet.begin(), sheet.end(), std::nullopt) - sheet.begin());
        game.apply(anna, Json{{"action", "SELECT_SCORE"}, {"category", std::string(wurlix::kCategories[open])}}, {});
        continue;
      }
      ++turns;
      for (int step = 0; game.current_player() == id && game.phase() == Phase::playing; ++step) {
        ASSERT_LT(step, 16) << "a bot turn does not end";
        auto a = driver.next_action();
        ASSERT_TRUE(a.has_value());
        const Outcome result = game.apply(id, *a, {});
        ASSERT_FALSE(result.messages.empty()) << "refused: " << a->dump() << " " << result.ignored.front();
        ++actions[(*a)["action"].get<std::string>()];
      }
    }
    EXPECT_EQ(turns, 39);
    EXPECT_EQ(actions["SELECT_SCORE"], 39);
    EXPECT_GE(actions["ROLL"], 39);
    EXPECT_LE(actions["ROLL"], 3 * 39);
    EXPECT_EQ(board.recorded, 4);
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, BotDriverTest,
                         ::testing::Values(bots::Level::easy, bots::Level::medium, bots::Level::hard),
                         [](const auto& info) { return std::string(bots::level_name(info.param)); });

}  // namespace
