#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/postgres_cluster.hpp"
#include "tests/support/server_process.hpp"

// wurlix-server processes keeping their highscores in one PostgreSQL database
// of the test program's private server.

namespace {

using namespace wurlix::testing;
using wurlix::test::shared_postgres;
using wurlix::test::TempDir;

Json action(const std::string& name) { return Json{{"action", name}}; }

// A server on `uri` with one seat, whose player may play two games in a row at
// full speed; its game queue in `dir`; it reads the list again every 100 ms.
std::vector<std::string> one_seat(const std::string& uri, const char* seed, const TempDir& dir) {
  return {"--highscores", uri, "--max-players", "1", "--seed", seed, "--action-burst", "1000",
          "--game-queue", dir.file(std::string("queue-") + seed + ".sqlite3"), "--highscore-refresh-ms", "100"};
}

// The list in the LOBBY_UPDATE of someone who joins, once it is `expected` (bounded).
Json list_on_joining(int port, const Json& expected) {
  Json list;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  do {
    LineClient visitor(port);
    visitor.join("Gast #gucken");
    auto lobby = visitor.next_of("LOBBY_UPDATE");
    if (lobby) list = (*lobby)["highscores"];
  } while (list != expected && std::chrono::steady_clock::now() < deadline);
  return list;
}

Json list_of(const std::vector<std::pair<std::string, int>>& entries) {
  Json list = Json::array();
  for (const auto& [name, score] : entries) list.push_back(Json{{"name", name}, {"score", score}});
  return list;
}

// A game that ends on one server shows in the other's lobby once it has read
// the list again: when someone joins there, and when its table goes back to
// the lobby.
TEST(ServerPostgres, TwoServersShowOneList) {
  const std::string uri = shared_postgres().new_database();
  // The test server trusts local users and ignores a password; the log must not show it.
  const std::string with_password = "postgresql://postgres:geheim@" + uri.substr(std::string("postgresql://").size());
  const TempDir dir("wurlix-pg-servers");
  ServerProcess a(one_seat(with_password, "11", dir));
  ServerProcess b(one_seat(uri, "12", dir));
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

  EXPECT_EQ(list_on_joining(b.port(), list_of({{"Anna", first}})), list_of({{"Anna", first}})) << b.log();

  anna.send(action("RETURN_TO_LOBBY"));
  ASSERT_TRUE(anna.next_of("LOBBY_UPDATE").has_value());
  over = play_annas_game(anna);
  ASSERT_TRUE(over.has_value()) << a.log();
  const Json both = (*over)["highscores"];
  ASSERT_EQ(both.size(), 2u);
  ASSERT_EQ(list_on_joining(b.port(), both), both) << b.log();

  ben.send(action("END_GAME"));
  ASSERT_TRUE(ben.next_of("GAME_ENDED_BY_HOST").has_value());
  lobby = ben.next_of("LOBBY_UPDATE");
  ASSERT_TRUE(lobby.has_value());
  EXPECT_EQ((*lobby)["highscores"], both) << b.log();
  EXPECT_EQ(a.log().find("geheim"), std::string::npos) << a.log();
  EXPECT_FALSE(a.sanitizer_reported()) << a.log();
  EXPECT_FALSE(b.sanitizer_reported()) << b.log();
}

// What may have cut the servers off the database before a game: their news
// must come through on the connections they make anew.
enum class Interruption { none, connections_ended, database_restarted };

void PrintTo(Interruption what, std::ostream* out) {
  *out << (what == Interruption::none ? "none" : what == Interruption::connections_ended ? "ended" : "restarted");
}

class GameNewsTest : public ::testing::TestWithParam<Interruption> {};

// A game written by one server is in the other's list within a few seconds,
// though neither reads the list again by itself while the test runs: the
// database tells the other (LISTEN/NOTIFY), also on connections made anew
// after the database ended them or restarted.
TEST_P(GameNewsTest, AGameReachesTheOtherServerAtOnce) {
  auto& cluster = shared_postgres();
  const wurlix::test::PostgresCluster::BringBack bring_back{cluster};
  const std::string uri = cluster.new_database();
  const TempDir dir("wurlix-pg-news");
  const auto news_only = [&](const char* seed) {
    std::vector<std::string> args = one_seat(uri, seed, dir);
    args.insert(args.end(), {"--highscore-refresh-ms", "600000"});  // the last one given counts
    return args;
  };
  ServerProcess a(news_only("11"));
  ServerProcess b(news_only("12"));

  if (GetParam() == Interruption::connections_ended) {
    EXPECT_EQ(cluster.query_int(uri, "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                                     "WHERE application_name = 'wurlix-server'"),
              2);
  } else if (GetParam() == Interruption::database_restarted) {
    cluster.stop();
    ASSERT_TRUE(a.log_contains("unavailable: ", 15s)) << a.log();
    ASSERT_TRUE(b.log_contains("unavailable: ", 15s)) << b.log();
    cluster.start();
    ASSERT_TRUE(a.log_contains("reachable again", 30s)) << a.log();
    ASSERT_TRUE(b.log_contains("reachable again", 30s)) << b.log();
  }

  LineClient anna(a.port());
  anna.join("Anna");
  const auto over = play_annas_game(anna);
  ASSERT_TRUE(over.has_value()) << a.log();
  const auto ended = std::chrono::steady_clock::now();
  const Json expected = list_of({{"Anna", (*over)["results"]["Anna"]["total"]}});

  // Far below the refresh: only the news can bring it this soon.
  Json seen;
  const auto bound = ended + 5s;
  do {
    LineClient visitor(b.port());
    visitor.join("Gast #gucken");
    if (auto lobby = visitor.next_of("LOBBY_UPDATE")) seen = (*lobby)["highscores"];
  } while (seen != expected && std::chrono::steady_clock::now() < bound);
  EXPECT_EQ(seen, expected) << b.log();
  RecordProperty("news_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - ended)
                                                 .count()));
  EXPECT_FALSE(a.sanitizer_reported()) << a.log();
  EXPECT_FALSE(b.sanitizer_reported()) << b.log();
}

INSTANTIATE_TEST_SUITE_P(Interruptions, GameNewsTest,
                         ::testing::Values(Interruption::none, Interruption::connections_ended,
                                           Interruption::database_restarted),
                         [](const auto& info) {
                           std::ostringstream name;
                           PrintTo(info.param, &name);
                           return name.str();
                         });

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

// Every spelling of a connection string goes to libpq (here to a port where
// nothing listens: the start stops at connecting, naming the database masked)
// or is refused with exit status 2; none becomes an SQLite file named after
// it, and no password reaches the log, from the command line or a config file.
struct AddressRow {
  const char* label;
  std::string highscores;
  bool in_config_file;
  int exit_code;
  std::string says;
};

void PrintTo(const AddressRow& row, std::ostream* out) { *out << row.label; }

class DatabaseAddressTest : public ::testing::TestWithParam<AddressRow> {};

TEST_P(DatabaseAddressTest, GoesToLibpqOrIsRefused) {
  const AddressRow& row = GetParam();
  const TempDir home("wurlix-address");
  Launch launch;
  launch.cwd = home.path();
  launch.env["HOME"] = home.path().string();
  launch.env["XDG_DATA_HOME"] = std::nullopt;
  launch.env["STATE_DIRECTORY"] = std::nullopt;
  const TempDir config_dir("wurlix-address-config");
  std::vector<std::string> args{"--port", "0", "--bind", "127.0.0.1"};
  if (row.in_config_file) {
    const std::string config = config_dir.file("server.conf");
    std::ofstream(config) << "highscores = \"" << row.highscores << "\"\n";
    args.insert(args.end(), {"--config", config});
  } else {
    args.insert(args.end(), {"--highscores", row.highscores});
  }
  std::string log;
  const auto code = run_server(args, &log, launch);
  ASSERT_TRUE(code.has_value()) << log;
  EXPECT_EQ(*code, row.exit_code) << log;
  EXPECT_NE(log.find(row.says), std::string::npos) << log;
  EXPECT_EQ(log.find("geheim"), std::string::npos) << log;
  EXPECT_EQ(log.find("listening"), std::string::npos) << log;
  EXPECT_TRUE(std::filesystem::is_empty(home.path())) << std::filesystem::directory_iterator(home.path())->path();
}

const std::string kMasked = "cannot connect to the highscore database postgresql://wurlix:***@127.0.0.1:1/wurlix";

INSTANTIATE_TEST_SUITE_P(
    Spellings, DatabaseAddressTest,
    ::testing::Values(
        AddressRow{"scheme_in_capitals", "POSTGRESQL://wurlix:geheim@127.0.0.1:1/wurlix", false, 1, kMasked},
        AddressRow{"space_before", " postgresql://wurlix:geheim@127.0.0.1:1/wurlix", false, 1, kMasked},
        AddressRow{"keyword_form", "host=127.0.0.1 port=1 user=wurlix password=geheim dbname=wurlix", false, 1,
                   kMasked},
        AddressRow{"keyword_form_in_config_file", "host=127.0.0.1 port=1 user=wurlix password=geheim dbname=wurlix",
                   true, 1, kMasked},
        AddressRow{"one_slash", "postgresql:/wurlix:geheim@127.0.0.1:1/wurlix", false, 2,
                   "--highscores: a PostgreSQL URI begins with postgresql://"},
        AddressRow{"one_slash_in_config_file", "postgresql:/wurlix:geheim@127.0.0.1:1/wurlix", true, 2,
                   "server.conf:1: --highscores: a PostgreSQL URI begins with postgresql://"},
        AddressRow{"no_scheme", "wurlix:geheim@127.0.0.1:1/wurlix", false, 2, "--highscores: a URI names"},
        AddressRow{"misspelt_keyword", "hots=127.0.0.1 password=geheim", false, 2,
                   "--highscores: libpq cannot read this key=value connection string"}),
    [](const auto& info) { return std::string(info.param.label); });

// The database goes away while the server runs (stopped, or no longer
// answering): the game that ends meanwhile is played to its end and its
// scores show at once; it waits in the game queue and is written once the
// database is back.
enum class Away { stopped, silent };

class DatabaseAwayTest : public ::testing::TestWithParam<Away> {};

TEST_P(DatabaseAwayTest, ServerPlaysOnAndWritesTheGameLater) {
  auto& cluster = shared_postgres();
  const wurlix::test::PostgresCluster::BringBack bring_back{cluster};
  const std::string uri = cluster.new_database();
  const TempDir dir("wurlix-pg-away");
  ServerProcess server(one_seat(uri, "11", dir));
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
  EXPECT_EQ((*over)["highscores"], list_of({{"Anna", first}}));  // the list read, with this game
  EXPECT_TRUE(server.log_contains("unavailable: ", 15s)) << server.log();
  EXPECT_TRUE(server.log_contains("finished games wait in the game queue")) << server.log();

  LineClient ben(server.port());
  EXPECT_EQ(ben.join("Ben"), "Ben");
  EXPECT_TRUE(chat_round_trip(anna, ben, "noch da"));

  cluster.resume();
  cluster.start();
  over = play_annas_game(anna);
  ASSERT_TRUE(over.has_value()) << server.log();
  const int second = (*over)["results"]["Anna"]["total"];
  ASSERT_EQ((*over)["highscores"].size(), 2u) << server.log();
  EXPECT_TRUE(server.log_contains("reachable again", 30s)) << server.log();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (cluster.query_int(uri, "SELECT count(*) FROM wurlix_game") < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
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
