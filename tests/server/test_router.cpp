#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "core/rules/rules.hpp"
#include "server/game/game.hpp"
#include "server/tables/router.hpp"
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

// A table that is its game alone; it counts the pokes it gets, and `live`
// the tables that exist.
class GameTable final : public TableWorld {
 public:
  GameTable(GameOptions options, Scoreboard& board, int& pokes, int& live)
      : game_(options, board), pokes_(pokes), live_(live) {
    ++live_;
  }
  ~GameTable() override { --live_; }
  Game& game() override { return game_; }
  void poke() override { ++pokes_; }

 private:
  Game game_;
  int& pokes_;
  int& live_;
};

class RouterTest : public ::testing::Test {
 protected:
  void make(ActionBudget budget, int max_players = 2, int max_tables = 256, int max_tables_per_address = 4) {
    router = std::make_unique<Router>(
        [this, max_players](TableId id, const std::string& name, TableOutlets) {
          GameOptions options{max_players, 0, 3};
          options.table_name = name;
          return std::make_unique<GameTable>(options, board, pokes[id], live_tables);
        },
        RouterOptions{budget, max_tables, max_tables_per_address}, [this](const std::string& text) { log.push_back(text); },
        &metrics);
  }
  void SetUp() override { make({}); }

  // A new connection, numbered as the transport numbers them.
  ConnectionId open(const std::string& address, const std::string& label) {
    router->open(++last_connection, address, label);
    return last_connection;
  }
  ConnectionId last_connection = 0;

  // `line` is the whole name line: "Anna" or "Anna #freunde". People come
  // and go seconds apart, so each lobby goes out at once.
  ConnectionId join(const std::string& line, const std::string& address = "127.0.0.1") {
    now += 1s;
    const ConnectionId id = open(address, "[" + line + "]");
    receive(id, line + "\n");
    return id;
  }
  // The game of the table `connection` sits at.
  const Game* game_of(ConnectionId connection) const {
    const auto table = router->table_of(connection);
    return table ? router->game(*table) : nullptr;
  }
  Effects receive(ConnectionId id, const std::string& bytes) {
    Effects effects;
    router->receive(id, bytes, now, effects);
    last = effects;
    return effects;
  }
  Effects close(ConnectionId id) {
    now += 1s;
    Effects effects;
    router->close(id, now, effects);
    return effects;
  }
  // The type of every line of `effects` with its addressee: a connection, or
  // "table N" for a broadcast.
  static std::vector<std::pair<std::string, std::string>> addressed_types(const Effects& effects) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& send : effects.sends)
      out.emplace_back(send.to ? std::to_string(*send.to) : "table " + std::to_string(send.table),
                       Json::parse(send.line)["type"].get<std::string>());
    return out;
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
  Metrics metrics;
  std::map<TableId, int> pokes;
  int live_tables = 0;  // declared before the router, which ends the tables
  std::unique_ptr<Router> router;
  Effects last;  // of the last receive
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
  EXPECT_EQ(game_of(anna)->held(), (std::array<bool, 5>{true, true, true, true, true}));

  // Chat is not a game action: it passes while the budget is spent.
  Effects effects = receive(anna, chat("noch da"));
  EXPECT_EQ(broadcast_types(effects), std::vector<std::string>{"CHAT_MESSAGE"});
  effects = receive(anna, hold(4));
  EXPECT_TRUE(effects.sends.empty());

  now += 1s;  // two more
  receive(anna, hold(4) + hold(0) + hold(1));
  EXPECT_EQ(game_of(anna)->held(), (std::array<bool, 5>{false, true, true, true, false}));
  // Two holds of the first seven, the lone hold, and the last of three.
  EXPECT_EQ(metrics.actions_over_budget.Value(), 4);
  EXPECT_EQ(metrics.input_lines.Value(), 2 + 2 + 7 + 1 + 1 + 3);
}

// The gauges follow the people: seated up to the seats of the lobby or the
// game, the others watching; a person who comes back to their seat, or takes
// it over from a connection of theirs still open, counts once.
TEST_F(RouterTest, MetricsFollowThePeopleAtTheTables) {
  const auto people = [this] {
    return std::tuple(metrics.people_seated.Value(), metrics.people_watching.Value(), metrics.tables_open.Value());
  };
  const ConnectionId anna = join("Anna", "10.0.0.1");
  const ConnectionId ben = join("Ben", "10.0.0.2");
  const ConnectionId cara = join("Cara", "10.0.0.3");
  EXPECT_EQ(people(), std::tuple(2.0, 1.0, 1.0));
  receive(anna, act("START_GAME"));
  EXPECT_EQ(metrics.games_started.Value(), 1);
  EXPECT_EQ(people(), std::tuple(2.0, 1.0, 1.0));

  close(ben);  // his seat waits for him
  EXPECT_EQ(people(), std::tuple(1.0, 1.0, 1.0));
  join("Ben", "10.0.0.2");
  EXPECT_EQ(people(), std::tuple(2.0, 1.0, 1.0));
  const ConnectionId ben_on_his_laptop = join("Ben", "10.0.0.2");
  EXPECT_EQ(people(), std::tuple(2.0, 1.0, 1.0));
  const ConnectionId dora = join("Dora #freunde", "10.0.0.4");
  EXPECT_EQ(people(), std::tuple(3.0, 1.0, 2.0));

  close(dora);
  EXPECT_EQ(people(), std::tuple(2.0, 1.0, 1.0));
  close(cara);
  close(anna);
  EXPECT_EQ(people(), std::tuple(1.0, 0.0, 1.0));
  close(ben_on_his_laptop);
  EXPECT_EQ(people(), std::tuple(0.0, 0.0, 0.0));
  EXPECT_EQ(metrics.games_finished.Value(), 0);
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
  router->close(anna, now, effects);
  EXPECT_EQ(log_lines_with("ignored 100 more inputs"), 2);
}

TEST_F(RouterTest, ClosedConnectionLeavesAndIsNoLongerAudience) {
  const ConnectionId anna = join("Anna");
  const ConnectionId ben = join("Ben");
  const TableId table = *router->table_of(anna);
  EXPECT_EQ(router->audience(table), (std::vector<ConnectionId>{anna, ben}));
  const Effects effects = close(anna);
  EXPECT_EQ(router->audience(table), std::vector<ConnectionId>{ben});
  EXPECT_EQ(broadcast_of(effects, "LOBBY_UPDATE")["players"], Json{"Ben"});
  // Bytes that still arrive for it change nothing.
  EXPECT_TRUE(receive(anna, chat("Geist")).sends.empty());
}

// Each table is a world of its own: its audience, its chat, its game, its
// host, its names; what happens at one reaches nobody at another, and only
// its own bots and clock look.
TEST_F(RouterTest, TablesShareNothing) {
  const ConnectionId anna = join("Anna #freunde");
  const ConnectionId ben = join("Ben #Freunde");
  const ConnectionId cleo = join("Cleo");
  const ConnectionId other_anna = join("Anna #feinde");
  const TableId freunde = *router->table_of(anna);
  const TableId standard = *router->table_of(cleo);
  const TableId feinde = *router->table_of(other_anna);
  EXPECT_EQ(router->table_of(ben), freunde);
  EXPECT_EQ(router->table_count(), 3u);
  EXPECT_NE(freunde, standard);
  EXPECT_NE(feinde, standard);
  EXPECT_EQ(router->audience(freunde), (std::vector<ConnectionId>{anna, ben}));
  EXPECT_EQ(router->audience(standard), std::vector<ConnectionId>{cleo});
  EXPECT_EQ(router->audience(feinde), std::vector<ConnectionId>{other_anna});
  // The same name at another table is no clash.
  EXPECT_EQ(router->game(feinde)->name_of(*router->game(feinde)->host()), "Anna");
  EXPECT_EQ(broadcast_of(last, "LOBBY_UPDATE")["players"], Json{"Anna"});

  const int standard_pokes = pokes[standard], feinde_pokes = pokes[feinde];
  Effects effects = receive(ben, chat("hallo"));
  EXPECT_EQ(addressed_types(effects), (std::vector<std::pair<std::string, std::string>>{
                                          {"table " + std::to_string(freunde), "CHAT_MESSAGE"}}));
  receive(ben, act("START_GAME"));  // Ben does not host
  EXPECT_EQ(log_lines_with("[table \"freunde\"] [Ben #Freunde] ignored from \"Ben\": START_GAME from a player who "
                           "is not host"),
            1);
  effects = receive(anna, act("START_GAME"));
  EXPECT_EQ(addressed_types(effects), (std::vector<std::pair<std::string, std::string>>{
                                          {"table " + std::to_string(freunde), "GAME_UPDATE"}}));
  EXPECT_EQ(router->game(freunde)->phase(), Phase::playing);
  EXPECT_EQ(router->game(standard)->phase(), Phase::lobby);
  EXPECT_EQ(router->game(feinde)->phase(), Phase::lobby);
  EXPECT_EQ(pokes[standard], standard_pokes);
  EXPECT_EQ(pokes[feinde], feinde_pokes);
  EXPECT_GT(pokes[freunde], 0);
  // Ben is no host at his table, and START_GAME of the other host starts nothing here.
  receive(other_anna, act("START_GAME"));
  EXPECT_EQ(router->game(feinde)->phase(), Phase::playing);
  EXPECT_EQ(router->game(standard)->phase(), Phase::lobby);
}

// Right after the WELCOME, the newcomer alone learns the table's name as the
// one who opened it wrote it; at the default table nothing is said.
TEST_F(RouterTest, NewcomerAloneHearsTheTableRightAfterTheWelcome) {
  const ConnectionId anna = join("Anna #Freunde");
  const std::string table = "table " + std::to_string(*router->table_of(anna));
  EXPECT_EQ(addressed_types(last), (std::vector<std::pair<std::string, std::string>>{
                                       {std::to_string(anna), "WELCOME"},
                                       {std::to_string(anna), "CHAT_MESSAGE"},
                                       {table, "LOBBY_UPDATE"},
                                       {std::to_string(anna), "CHAT_MESSAGE"}}));  // the greeting
  EXPECT_EQ(Json::parse(last.sends[1].line),
            (Json{{"type", "CHAT_MESSAGE"}, {"sender", "Server"}, {"text", "Du sitzt am Tisch \u201EFreunde\u201C."}}));
  const ConnectionId ben = join("Ben #FREUNDE");
  ASSERT_EQ(last.sends.size(), 4u);
  EXPECT_EQ(last.sends[1].to, ben);
  EXPECT_EQ(Json::parse(last.sends[1].line)["text"], "Du sitzt am Tisch \u201EFreunde\u201C.");

  join("Cleo");
  EXPECT_EQ(broadcast_types(last), std::vector<std::string>{"LOBBY_UPDATE"});
  ASSERT_EQ(last.sends.size(), 3u);  // WELCOME, the lobby, the greeting: no table line
  EXPECT_EQ(Json::parse(last.sends[0].line)["type"], "WELCOME");
}

// The last person's leaving ends the table with its game (and whatever plays
// on it); its name then opens a new one, empty, for whoever names it next.
TEST_F(RouterTest, TableEndsWithItsLastPersonAndItsNameOpensAFreshOne) {
  const ConnectionId anna = join("Anna #freunde");
  const ConnectionId ben = join("Ben #freunde", "10.0.0.2");
  join("Cleo");
  receive(anna, act("START_GAME"));
  const TableId first = *router->table_of(anna);
  EXPECT_EQ(live_tables, 2);
  EXPECT_EQ(log_lines_with("table \"freunde\" opened (1 open)"), 1);
  EXPECT_EQ(log_lines_with("the default table opened (2 open)"), 1);
  EXPECT_EQ(log_lines_with("[table \"freunde\"] [Anna #freunde] joined as \"Anna\""), 1);
  EXPECT_EQ(log_lines_with("[table \"freunde\"] [Anna #freunde] game started"), 1);
  EXPECT_EQ(log_lines_with("[Cleo] joined as \"Cleo\""), 1);

  EXPECT_EQ(broadcast_of(close(anna), "LOBBY_UPDATE")["host"], "Ben");
  ASSERT_NE(router->game(first), nullptr);
  EXPECT_TRUE(close(ben).sends.empty());
  EXPECT_EQ(router->game(first), nullptr);
  EXPECT_TRUE(router->audience(first).empty());
  EXPECT_EQ(live_tables, 1);
  EXPECT_EQ(log_lines_with("table \"freunde\" closed: nobody is left (1 open)"), 1);
  // Whatever still comes for the closed table changes nothing.
  Effects stale;
  router->act(first, Actor{Actor::Kind::bot, 1}, Json{{"action", "ROLL"}}, now, stale);
  router->act(first, Actor{Actor::Kind::turn_clock, 1}, Json{{"action", "ROLL"}}, now, stale);
  EXPECT_TRUE(stale.sends.empty());

  const ConnectionId dora = join("Dora #FREUNDE", "10.0.0.2");
  const TableId second = *router->table_of(dora);
  EXPECT_NE(second, first);
  EXPECT_EQ(live_tables, 2);
  EXPECT_EQ(router->game(second)->phase(), Phase::lobby);
  const Json lobby = broadcast_of(last, "LOBBY_UPDATE");
  EXPECT_EQ(lobby["players"], Json{"Dora"});
  EXPECT_EQ(lobby["host"], "Dora");
  EXPECT_EQ(Json::parse(last.sends[1].line)["text"], "Du sitzt am Tisch \u201EFREUNDE\u201C.");
}

// --max-tables counts the open tables, the default one too: a name line that
// would open one more is refused like a bad name; joining an open table, or
// opening one after another closed, is not.
TEST_F(RouterTest, ATableBeyondTheLimitIsRefused) {
  make({}, 2, /*max_tables=*/2);
  const ConnectionId anna = join("Anna #a");
  join("Ben");
  const ConnectionId cleo = join("Cleo #c");
  ASSERT_EQ(last.sends.size(), 1u);
  EXPECT_EQ(last.sends[0].to, cleo);
  EXPECT_EQ(Json::parse(last.sends[0].line),
            (Json{{"type", "ERROR"},
                  {"message", "Auf diesem Server sind schon 2 Tische offen; versuche es sp\u00E4ter oder setz dich "
                              "an einen bestehenden Tisch."}}));
  ASSERT_EQ(last.closes.size(), 1u);
  EXPECT_EQ(last.closes[0].connection, cleo);
  EXPECT_TRUE(last.closes[0].graceful);
  EXPECT_FALSE(router->joined(cleo));
  EXPECT_EQ(live_tables, 2);
  EXPECT_TRUE(receive(cleo, "Cleo #b\n").sends.empty());  // the refused connection says nothing more

  const ConnectionId dora = join("Dora #A");
  EXPECT_TRUE(router->joined(dora));
  close(anna);
  close(dora);
  const ConnectionId emil = join("Emil #c");
  EXPECT_TRUE(router->joined(emil));
  EXPECT_EQ(router->table_count(), 2u);
}

// The default table keeps its place under --max-tables: named tables may
// fill all the others, and still anyone can sit down without a table name.
TEST_F(RouterTest, TheDefaultTableAlwaysHasItsPlace) {
  make({}, 2, /*max_tables=*/3);
  join("Anna #a", "10.0.0.9");
  join("Ben #b", "10.0.0.8");
  const ConnectionId cleo = join("Cleo #c", "10.0.0.7");
  EXPECT_FALSE(router->joined(cleo));
  EXPECT_EQ(Json::parse(last.sends.at(0).line)["message"],
            "Auf diesem Server sind schon 3 Tische offen; versuche es sp\u00E4ter oder setz dich an einen bestehenden "
            "Tisch.");
  const ConnectionId dora = join("Dora", "10.0.0.7");
  EXPECT_TRUE(router->joined(dora));
  EXPECT_EQ(router->table_count(), 3u);
  EXPECT_TRUE(router->joined(join("Emil #B", "10.0.0.7")));
}

// One address opens at most --max-tables-per-address tables; joining tables,
// its own or others', stays open to it, and a table it opened that closes
// gives its place back.
TEST_F(RouterTest, OneAddressOpensAtMostItsShareOfTables) {
  make({}, 2, /*max_tables=*/256, /*max_tables_per_address=*/2);
  const ConnectionId anna = join("Anna #a", "10.0.0.1");
  join("Ben #b", "10.0.0.1");
  const ConnectionId cleo = join("Cleo #c", "10.0.0.1");
  EXPECT_FALSE(router->joined(cleo));
  ASSERT_EQ(last.sends.size(), 1u);
  EXPECT_EQ(Json::parse(last.sends[0].line),
            (Json{{"type", "ERROR"},
                  {"message", "Von deiner Adresse aus sind schon 2 Tische offen; setz dich an einen bestehenden "
                              "Tisch."}}));
  ASSERT_EQ(last.closes.size(), 1u);
  EXPECT_TRUE(last.closes[0].graceful);
  EXPECT_EQ(last.closes[0].reason, "refused: 2 open tables were opened from 10.0.0.1");

  const ConnectionId dora = join("Dora #A", "10.0.0.1");
  EXPECT_TRUE(router->joined(dora));
  EXPECT_TRUE(router->joined(join("Emil", "10.0.0.1")));  // the default table is nobody's
  EXPECT_TRUE(router->joined(join("Finn #c", "10.0.0.2")));
  EXPECT_TRUE(router->joined(join("Gina #C", "10.0.0.1")));
  // A table counts for the address that opened it while it is open, whoever is left at it.
  close(anna);
  EXPECT_FALSE(router->joined(join("Hugo #d", "10.0.0.1")));
  close(dora);
  EXPECT_TRUE(router->joined(join("Ida #d", "10.0.0.1")));
}

// One who joins and leaves as fast as they can costs the table one lobby per
// interval: the first change goes out at once, those that follow within the
// interval wait as one, and the flush sends the roster as it is then. Each
// newcomer still hears its own lobby at once.
TEST_F(RouterTest, AChurnOfJoinsAndLeavesSendsOneLobbyNowAndTheLatestAtTheFlush) {
  make({}, /*max_players=*/8);
  const ConnectionId anna = join("Anna");
  const TableId table = *router->table_of(anna);
  const Clock::time_point first = now;
  EXPECT_EQ(broadcast_types(last), std::vector<std::string>{"LOBBY_UPDATE"});
  EXPECT_FALSE(router->next_due());

  int broadcast_lobbies = 0;
  const auto count = [&](const Effects& effects) {
    for (const auto& type : broadcast_types(effects)) broadcast_lobbies += type == "LOBBY_UPDATE";
  };
  now += 1ms;  // the lobby above was the table's first: from here on one waits
  const ConnectionId ben = open("10.0.0.2", "[Ben]");
  count(receive(ben, "Ben\n"));
  EXPECT_EQ(addressed_types(last), (std::vector<std::pair<std::string, std::string>>{
                                       {std::to_string(ben), "WELCOME"},
                                       {std::to_string(ben), "LOBBY_UPDATE"},
                                       {std::to_string(ben), "CHAT_MESSAGE"}}));
  EXPECT_EQ(Json::parse(last.sends[1].line)["players"], (Json{"Anna", "Ben"}));
  for (int i = 0; i < 50; ++i) {
    now += 1ms;
    const ConnectionId churn = open("10.0.0.3", "[Cleo]");
    count(receive(churn, "Cleo\n"));
    Effects effects;
    router->close(churn, now, effects);
    count(effects);
  }
  const ConnectionId dora = open("10.0.0.4", "[Dora]");
  count(receive(dora, "Dora\n"));
  EXPECT_EQ(broadcast_lobbies, 0);
  ASSERT_TRUE(router->next_due());
  EXPECT_EQ(*router->next_due(), first + kLobbyUpdateInterval);

  Effects early;
  router->flush_due(first + kLobbyUpdateInterval - 1ms, early);
  EXPECT_TRUE(early.sends.empty());
  Effects flushed;
  now = first + kLobbyUpdateInterval;
  router->flush_due(now, flushed);
  ASSERT_EQ(addressed_types(flushed), (std::vector<std::pair<std::string, std::string>>{
                                          {"table " + std::to_string(table), "LOBBY_UPDATE"}}));
  EXPECT_EQ(Json::parse(flushed.sends[0].line)["players"], (Json{"Anna", "Ben", "Dora"}));
  EXPECT_EQ(Json::parse(flushed.sends[0].line)["host"], "Anna");
  EXPECT_FALSE(router->next_due());

  // A change within the interval after the flush waits again.
  now += 1ms;
  Effects leave;
  router->close(dora, now, leave);
  EXPECT_TRUE(broadcast_types(leave).empty());
  EXPECT_EQ(router->next_due(), first + 2 * kLobbyUpdateInterval);
}

// A lobby held back goes out before anything but chat that the table
// broadcasts after it, so nobody sees the lobby of a game that already
// started or ended; chat does not need it and leaves it waiting.
struct HeldLobbyCase {
  const char* label;
  bool playing;  // a game runs when the newcomer joins
  std::string bytes;  // what the host sends right after
  std::vector<std::string> types;  // broadcast, in order
  bool still_waiting;
};

void PrintTo(const HeldLobbyCase& c, std::ostream* out) { *out << c.label; }

class RouterHeldLobbyTest : public RouterTest, public ::testing::WithParamInterface<HeldLobbyCase> {};

TEST_P(RouterHeldLobbyTest, GoesOutBeforeTheTablesNextBroadcast) {
  const HeldLobbyCase& c = GetParam();
  make({}, /*max_players=*/8);
  const ConnectionId anna = join("Anna");
  join("Ben");
  if (c.playing) receive(anna, act("START_GAME"));
  now += 1ms;
  const ConnectionId cleo = open("10.0.0.3", "[Cleo]");
  receive(cleo, "Cleo\n");
  ASSERT_TRUE(broadcast_types(last).empty());
  ASSERT_TRUE(router->next_due());
  now += 1ms;
  const Effects effects = receive(anna, c.bytes);
  EXPECT_EQ(broadcast_types(effects), c.types);
  if (!c.types.empty() && c.types.front() == "LOBBY_UPDATE") {
    EXPECT_EQ(broadcast_of(effects, "LOBBY_UPDATE")["players"], (Json{"Anna", "Ben", "Cleo"}));
  }
  EXPECT_EQ(router->next_due().has_value(), c.still_waiting);
}

INSTANTIATE_TEST_SUITE_P(
    Order, RouterHeldLobbyTest,
    ::testing::Values(
        HeldLobbyCase{"start_of_the_game", false, act("START_GAME"), {"LOBBY_UPDATE", "GAME_UPDATE"}, false},
        HeldLobbyCase{"chat_leaves_it_waiting", false, chat("hallo"), {"CHAT_MESSAGE"}, true},
        HeldLobbyCase{"roll", true, act("ROLL"), {"LOBBY_UPDATE", "GAME_UPDATE"}, false},
        // The lobby that follows the end comes with it, not an interval later.
        HeldLobbyCase{"end_of_the_game", true, act("END_GAME"),
                      {"LOBBY_UPDATE", "GAME_ENDED_BY_HOST", "LOBBY_UPDATE"}, false}),
    [](const auto& info) { return std::string(info.param.label); });

// A table that closes takes its held lobby with it: nothing is sent for it.
TEST_F(RouterTest, AClosedTableDropsItsHeldLobby) {
  const ConnectionId anna = join("Anna #freunde");
  now += 1ms;
  const ConnectionId ben = open("10.0.0.2", "[Ben]");
  receive(ben, "Ben #freunde\n");
  ASSERT_TRUE(router->next_due());
  Effects effects;
  router->close(ben, now, effects);
  router->close(anna, now, effects);
  EXPECT_TRUE(effects.sends.empty());
  EXPECT_EQ(router->table_count(), 0u);
  EXPECT_FALSE(router->next_due());
  Effects later;
  router->flush_due(now + 1s, later);
  EXPECT_TRUE(later.sends.empty());
}

}  // namespace
