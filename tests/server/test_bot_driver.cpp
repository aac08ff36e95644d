#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <map>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "core/rules/rules.hpp"
#include "server/game/game.hpp"
#include "server/bots/playbook.hpp"
#include "server/tables/bot_driver.hpp"
#include "server/tables/thinker.hpp"
#include "tests/support/server_event_loop.hpp"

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
                         ::testing::Values(bots::Level::easy, bots::Level::medium, bots::Level::hard,
                                           bots::Level::meister),
                         [](const auto& info) { return std::string(bots::level_name(info.param)); });

// --- Decisions worked out on the thinker's thread -----------------------------

enum class Meanwhile { nothing, rolled_again, game_ended, table_closed };

struct LateCase {
  std::string name;
  Meanwhile meanwhile;
};

void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

// A meister bot's table whose driver asks a thinker; the thinker's answers
// wait here until the test lets them through, as the event loop would.
class ThinkerTest : public ::testing::TestWithParam<LateCase> {
 protected:
  static void SetUpTestSuite() { wurlix::testing::start_server_event_loop(); }

  void SetUp() override {
    anna = game.join("Anna", "127.0.0.1", joined);
    driver = std::make_unique<BotDriver>(game, playbook, std::chrono::milliseconds(0), 7,
                                         [this](const Actor& who, const Json& a) {
                                           const Outcome result = game.apply(who, a, {});
                                           acted.push_back({a, result.messages.empty()});
                                           driver->poke();
                                         },
                                         &thinker);
    game.apply(anna, Json{{"action", "START_GAME"}}, {});
    if (game.current_player() == anna) {
      game.apply(anna, Json{{"action", "ROLL"}}, {});
      game.apply(anna, Json{{"action", "SELECT_SCORE"}, {"category", std::string(wurlix::kCategories[0])}}, {});
    }
    bot = *game.current_player();
    ASSERT_TRUE(game.is_bot(bot));
  }

  // The event loop for a few passes: a timer of no delay fires in the first.
  void spin() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }

  // Waits until the thinker has answered `count` questions in all.
  bool answered(std::size_t count) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, std::chrono::seconds(60), [&] { return answers.size() >= count; });
  }

  Thinker::Back answer(std::size_t i) {
    std::lock_guard lock(mutex);
    return answers.at(i);
  }

  struct Acted {
    Json action;
    bool refused;
  };

  NoScoreboard board;
  Game game{{8, 1, 5, bots::Level::meister}, board};
  const bots::Playbook playbook;
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Thinker::Back> answers;
  Thinker thinker{[this](Thinker::Back back) {
    std::lock_guard lock(mutex);
    answers.push_back(std::move(back));
    arrived.notify_all();
  }};
  Outcome joined;
  ClientId anna{}, bot{};
  std::vector<Acted> acted;
  std::unique_ptr<BotDriver> driver;
};

// The bot rolls at once, asks for its decision while its delay runs and acts
// when the answer comes; an answer for a position the table has left is
// dropped, and the bot acts on the answer for the position it is in.
TEST_P(ThinkerTest, AnAnswerForAPositionLeftIsDropped) {
  driver->poke();
  spin();  // the delay runs out: the first roll needs no decision
  ASSERT_EQ(acted.size(), 1u);
  EXPECT_EQ(acted[0].action["action"], "ROLL");
  ASSERT_TRUE(answered(1));
  spin();  // the delay runs out again, now waiting for the answer

  std::size_t expected = 2;
  switch (GetParam().meanwhile) {
    case Meanwhile::nothing:
      break;
    case Meanwhile::rolled_again:
      game.apply(bot, Json{{"action", "ROLL"}}, {});
      driver->poke();
      break;
    case Meanwhile::game_ended:
      game.apply(anna, Json{{"action", "END_GAME"}}, {});
      driver->poke();
      expected = 1;
      break;
    case Meanwhile::table_closed:
      driver.reset();
      expected = 1;
      break;
  }
  answer(0)();
  if (GetParam().meanwhile == Meanwhile::rolled_again) {
    EXPECT_EQ(acted.size(), 1u) << "acted on the decision for the dice before";
    ASSERT_TRUE(answered(2));
    answer(1)();
  }
  // An answer taken acts at once, the delay being over.
  ASSERT_EQ(acted.size(), expected);
  if (expected == 2) EXPECT_FALSE(acted[1].refused) << acted[1].action.dump();
}

INSTANTIATE_TEST_SUITE_P(Late, ThinkerTest,
                         ::testing::Values(LateCase{"in_time", Meanwhile::nothing},
                                           LateCase{"after_another_roll", Meanwhile::rolled_again},
                                           LateCase{"after_the_game_ended", Meanwhile::game_ended},
                                           LateCase{"after_the_table_closed", Meanwhile::table_closed}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
