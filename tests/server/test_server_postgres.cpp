#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/postgres_cluster.hpp"
#include "tests/support/server_process.hpp"

// wurlix-server processes keeping their highscores in one PostgreSQL database
// of the test program's private server.

namespace {

using namespace wurlix::testing;
using wurlix::test::shared_postgres;

Json action(const std::string& name) { return Json{{"action", name}}; }

// A server on `uri` with one seat, whose player may play two games in a row at full speed.
std::vector<std::string> one_seat(const std::string& uri, const char* seed) {
  return {"--highscores", uri, "--max-players", "1", "--seed", seed, "--action-burst", "1000"};
}

Json list_of(const std::vector<std::pair<std::string, int>>& entries) {
  Json list = Json::array();
  for (const auto& [name, score] : entries) list.push_back(Json{{"name", name}, {"score", score}});
  return list;
}

// A game that ends on one server shows in the other's lobby: when someone
// joins there, and when its table goes back to the lobby.
TEST(ServerPostgres, TwoServersShowOneList) {
  const std::string uri = shared_postgres().new_database();
  // The test server trusts local users and ignores a password; the log must not show it.
  const std::string with_password = "postgresql://postgres:geheim@" + uri.substr(std::string("postgresql://").size());
  ServerProcess a(one_seat(with_password, "11"));
  ServerProcess b(one_seat(uri, "12"));
  EXPECT_TRUE(a.log_contains("highscores in postgresql://postgres:***@/wurlix_test_")) << a.log();

  LineClient ben(b.port());
  ben.join("Ben");
  auto lobby = ben.next_of("LOBBY_UPDATE");
  ASSERT_TRUE(lobby.has_value());
  EXPECT_EQ((*lobby)["highscores"], Json::array());
  ben.send(action("START_GAME"));
  ASSERT_TRUE(ben.next_of("GAME_UPDATE").has_value());

  LineClient anna(a.port());
  anna.join("Anna");
  auto over = play_annas_game(anna);
  ASSERT_TRUE(over.has_value()) << a.log();
  const int first = (*over)["results"]["Anna"]["total"];
  EXPECT_EQ((*over)["highscores"], list_of({{"Anna", first}}));

  LineClient cleo(b.port());
  cleo.join("Cleo");
  lobby = cleo.next_of("LOBBY_UPDATE");
  ASSERT_TRUE(lobby.has_value());
  EXPECT_EQ((*lobby)["highscores"], list_of({{"Anna", first}})) << b.log();

  anna.send(action("RETURN_TO_LOBBY"));
  ASSERT_TRUE(anna.next_of("LOBBY_UPDATE").has_value());
  over = play_annas_game(anna);
  ASSERT_TRUE(over.has_value()) << a.log();
  const Json both = (*over)["highscores"];
  ASSERT_EQ(both.size(), 2u);

  ben.send(action("END_GAME"));
  ASSERT_TRUE(ben.next_of("GAME_ENDED_BY_HOST").has_value());
  lobby = ben.next_of("LOBBY_UPDATE");
  ASSERT_TRUE(lobby.has_value());
  EXPECT_EQ((*lobby)["highscores"], both) << b.log();
  EXPECT_EQ(a.log().find("geheim"), std::string::npos) << a.log();
  EXPECT_FALSE(a.sanitizer_reported()) << a.log();
  EXPECT_FALSE(b.sanitizer_reported()) << b.log();
}

// A database that cannot be reached stops the server at start, with one line
// that names it and hides the password.
class UnreachableDatabaseTest : public ::testing::TestWithParam<const char*> {};

TEST_P(UnreachableDatabaseTest, StopsTheServerAtStart) {
  const std::string scheme = GetParam();
  std::string log;
  const auto code = run_server(
      {"--highscores", scheme + "://wurlix:geheim@127.0.0.1:1/wurlix", "--port", "0", "--bind", "127.0.0.1"}, &log);
  ASSERT_TRUE(code.has_value()) << log;
  EXPECT_EQ(*code, 1) << log;
  EXPECT_EQ(log.find("listening"), std::string::npos) << log;
  EXPECT_EQ(log.find("geheim"), std::string::npos) << log;
  std::istringstream lines(log);
  int naming = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("cannot connect to the highscore database " + scheme + "://wurlix:***@127.0.0.1:1/wurlix") !=
        std::string::npos)
      ++naming;
  }
  EXPECT_EQ(naming, 1) << log;
}

INSTANTIATE_TEST_SUITE_P(Schemes, UnreachableDatabaseTest, ::testing::Values("postgresql", "postgres"));

// The database goes away while the server runs (stopped, or no longer
// answering): the game that ends meanwhile is played to its end, its scores
// wait in memory and are written once the database is back.
enum class Away { stopped, silent };

class DatabaseAwayTest : public ::testing::TestWithParam<Away> {};

TEST_P(DatabaseAwayTest, ServerPlaysOnAndWritesTheGameLater) {
  auto& cluster = shared_postgres();
  // Running and answering again when the test ends, whatever happened.
  struct BringBack {
    wurlix::test::PostgresCluster& cluster;
    ~BringBack() {
      cluster.resume();
      cluster.start();
    }
  } bring_back{cluster};
  const std::string uri = cluster.new_database();
  ServerProcess server(one_seat(uri, "11"));
  LineClient anna(server.port());
  anna.join("Anna");
  if (GetParam() == Away::stopped) {
    cluster.stop();
  } else {
    cluster.pause();
  }
  auto over = play_annas_game(anna);
  ASSERT_TRUE(over.has_value()) << server.log();
  const int first = (*over)["results"]["Anna"]["total"];
  EXPECT_EQ((*over)["highscores"], Json::array());  // the last list read
  EXPECT_TRUE(server.log_contains("highscores could not be written")) << server.log();
  EXPECT_TRUE(server.log_contains("1 game(s) kept in memory for the next write")) << server.log();
  EXPECT_TRUE(server.log_contains("lost; the last list read is shown")) << server.log();

  LineClient ben(server.port());
  EXPECT_EQ(ben.join("Ben"), "Ben");
  EXPECT_TRUE(chat_round_trip(anna, ben, "noch da"));

  cluster.resume();
  cluster.start();
  over = play_annas_game(anna);
  ASSERT_TRUE(over.has_value()) << server.log();
  const int second = (*over)["results"]["Anna"]["total"];
  ASSERT_EQ((*over)["highscores"].size(), 2u) << server.log();
  EXPECT_TRUE(server.log_contains("is reachable again")) << server.log();
  EXPECT_EQ(cluster.query_int(uri, "SELECT count(*) FROM wurlix_game"), 2);
  EXPECT_EQ(cluster.query_int(uri, "SELECT sum(score) FROM wurlix_score"), first + second);

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(10s), 0) << server.log();
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

void PrintTo(Away away, std::ostream* out) { *out << (away == Away::stopped ? "stopped" : "silent"); }

INSTANTIATE_TEST_SUITE_P(Outage, DatabaseAwayTest, ::testing::Values(Away::stopped, Away::silent),
                         [](const auto& info) { return info.param == Away::stopped ? "stopped" : "silent"; });

}  // namespace
