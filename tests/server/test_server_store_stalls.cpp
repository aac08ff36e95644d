#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/sqlite_query.hpp"
#include "tests/support/postgres_cluster.hpp"
#include "tests/support/server_process.hpp"

// The real wurlix-server with its highscores in the private PostgreSQL server
// while that server is frozen, locked, stopped or refuses a game: no table
// waits on it, the log says so once, and every finished game arrives once.

namespace {

using wurlix::test::sqlite_query_int;

using namespace wurlix::testing;
using wurlix::test::PostgresCluster;
using wurlix::test::shared_postgres;
using wurlix::test::TempDir;
using Clock = std::chrono::steady_clock;

// Generous for a loaded machine and a server under AddressSanitizer, and
// still short of a stall on the database, which was 2 to 5 s.
constexpr auto kQuickAnswer = 1500ms;

std::vector<std::string> server_args(const std::string& uri, const std::string& queue, int bots) {
  std::vector<std::string> args{"--highscores", uri, "--game-queue", queue, "--seed", "7", "--action-burst", "1000"};
  if (bots > 0) {
    for (const char* a : {"--bots", "1", "--bot-delay-ms", "0", "--bot-level", "easy", "--max-players", "2"})
      args.push_back(a);
  } else {
    args.insert(args.end(), {"--max-players", "1"});
  }
  return args;
}

int lines_with(const std::string& log, const std::string& part) {
  std::istringstream lines(log);
  int n = 0;
  for (std::string line; std::getline(lines, line);) n += line.find(part) != std::string::npos;
  return n;
}

int sum_of_totals(const Json& over) {
  int sum = 0;
  for (const auto& [name, result] : over["results"].items()) sum += result["total"].get<int>();
  return sum;
}

bool lists(const Json& highscores, const std::string& name, int score) {
  return std::any_of(highscores.begin(), highscores.end(),
                     [&](const Json& e) { return e["name"] == name && e["score"] == score; });
}

// Polls `query` until it returns `expected` (bounded); returns the last value.
long long wait_for_count(const std::string& uri, const std::string& query, long long expected,
                         std::chrono::seconds timeout = 40s) {
  const auto deadline = Clock::now() + timeout;
  long long value = -1;
  while (Clock::now() < deadline) {
    try {
      value = shared_postgres().query_int(uri, query);
    } catch (const std::exception&) {
      value = -1;
    }
    if (value == expected) break;
    std::this_thread::sleep_for(100ms);
  }
  return value;
}

// Two people chatting at a table of their own, round trip after round trip,
// on a thread of their own while the test plays elsewhere.
class ChatProbe {
 public:
  explicit ChatProbe(int port) : cleo_(port), dana_(port) {
    cleo_.join("Cleo #andere");
    dana_.join("Dana #andere");
    thread_ = std::jthread([this](std::stop_token stop) {
      for (int i = 0; !stop.stop_requested(); ++i) {
        const auto start = Clock::now();
        const bool answered = chat_round_trip(cleo_, dana_, "probe " + std::to_string(i));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        slowest_ = std::max(slowest_, answered ? took : std::chrono::milliseconds(5s));
        ++rounds_;
        std::this_thread::sleep_for(250ms);  // below the chat limit of 5 a second
      }
    });
  }
  // Stops the probe; the slowest round trip seen.
  std::chrono::milliseconds stop() {
    thread_ = {};
    return slowest_;
  }
  int rounds() const { return rounds_; }

 private:
  LineClient cleo_, dana_;
  std::chrono::milliseconds slowest_{0};  // the probe's own until it stops
  std::atomic<int> rounds_{0};
  std::jthread thread_;  // last: stopped before the clients go
};

// How the database becomes unusable while the server runs.
enum class Outage { frozen, locked };

void PrintTo(Outage outage, std::ostream* out) { *out << (outage == Outage::frozen ? "frozen" : "locked"); }

// Running, answering and unlocked again when the test ends, whatever happened.
class OutageGuard {
 public:
  OutageGuard(PostgresCluster& cluster, std::string uri) : cluster_(cluster), uri_(std::move(uri)) {}
  ~OutageGuard() { end(); }
  void begin(Outage outage) {
    if (outage == Outage::frozen) {
      cluster_.pause();
      return;
    }
    locker_ = PQconnectdb(uri_.c_str());
    ASSERT_EQ(PQstatus(locker_), CONNECTION_OK) << PQerrorMessage(locker_);
    for (const char* sql : {"BEGIN", "LOCK TABLE wurlix_score IN ACCESS EXCLUSIVE MODE"}) {
      PGresult* result = PQexec(locker_, sql);
      ASSERT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(locker_);
      PQclear(result);
    }
  }
  void end() {
    cluster_.resume();
    if (locker_) {
      PQclear(PQexec(locker_, "COMMIT"));
      PQfinish(locker_);
      locker_ = nullptr;
    }
  }

 private:
  PostgresCluster& cluster_;
  std::string uri_;
  PGconn* locker_ = nullptr;
};

class StoreOutageTest : public ::testing::TestWithParam<Outage> {};

// Games end and people join while the database is frozen (SIGSTOP) or its
// score table is locked by another session: a chat at another table is
// answered quickly throughout, a finished game's scores show at once, and the
// log says once that the store is unavailable. Afterwards every game is
// written, once.
TEST_P(StoreOutageTest, NoTableWaitsAndEveryGameFollows) {
  auto& cluster = shared_postgres();
  const std::string uri = cluster.new_database();
  const TempDir dir("wurlix-stalls");
  ServerProcess server(server_args(uri, dir.file("queue.sqlite3"), 1));
  OutageGuard outage(cluster, uri);
  LineClient anna(server.port());
  anna.join("Anna");
  // The first join has the bots' table built beside the loop, which keeps the
  // cores busy for a while: the probe is about the store, so it starts after.
  ASSERT_TRUE(server.log_contains("bot strategy table ready", 120s)) << server.log();
  ChatProbe probe(server.port());
  outage.begin(GetParam());

  // Games end before the store notices (its first try waits for the
  // database's timeout), then more while it is known to be unavailable.
  constexpr int kGames = 5, kGamesBeforeNoticed = 3;
  int sum = 0;
  auto slowest_join = 0ms;
  std::vector<std::unique_ptr<LineClient>> newcomers;
  for (int game = 0; game < kGames; ++game) {
    if (game == kGamesBeforeNoticed) {
      EXPECT_TRUE(server.log_contains("unavailable: ", 20s)) << server.log();
    }
    auto over = play_annas_game(anna);
    ASSERT_TRUE(over.has_value()) << server.log();
    sum += sum_of_totals(*over);
    const int total = (*over)["results"]["Anna"]["total"];
    EXPECT_TRUE(lists((*over)["highscores"], "Anna", total)) << (*over)["highscores"];
    // A join reads the list: the one at hand, never the database.
    const auto start = Clock::now();
    newcomers.push_back(std::make_unique<LineClient>(server.port()));
    newcomers.back()->join("Neu" + std::to_string(game) + " #neu" + std::to_string(game));
    slowest_join = std::max(slowest_join, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
    anna.send(Json{{"action", "RETURN_TO_LOBBY"}});
    ASSERT_TRUE(anna.next_of("LOBBY_UPDATE").has_value());
  }
  const int rounds = probe.rounds();
  EXPECT_LT(probe.stop(), kQuickAnswer) << rounds << " round trips\n" << server.log();
  EXPECT_GT(rounds, 5);
  EXPECT_LT(slowest_join, kQuickAnswer);
  EXPECT_EQ(lines_with(server.log(), "unavailable: "), 1) << server.log();
  EXPECT_EQ(lines_with(server.log(), "highscores queued"), kGames) << server.log();

  outage.end();
  EXPECT_TRUE(server.log_contains("reachable again", 40s)) << server.log();
  EXPECT_EQ(wait_for_count(uri, "SELECT count(*) FROM wurlix_game", kGames), kGames) << server.log();
  EXPECT_EQ(cluster.query_int(uri, "SELECT sum(score) FROM wurlix_score"), sum);
  EXPECT_EQ(lines_with(server.log(), "unavailable: "), 1) << server.log();
  server.stop();
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

INSTANTIATE_TEST_SUITE_P(Database, StoreOutageTest, ::testing::Values(Outage::frozen, Outage::locked),
                         [](const auto& info) { return info.param == Outage::frozen ? "frozen" : "locked"; });

// The server is stopped (kill -9 or SIGTERM) while the database is down
// (stopped, or frozen: the store thread may be waiting on it) and two
// finished games wait: the next start, with the database back, writes both,
// once.
struct StopCase {
  const char* label;
  int signal;
  bool frozen;  // else stopped
};

void PrintTo(const StopCase& row, std::ostream* out) { *out << row.label; }

class StoppedDuringOutageTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(StoppedDuringOutageTest, TheNextStartWritesEveryGameOnce) {
  auto& cluster = shared_postgres();
  const wurlix::test::PostgresCluster::BringBack bring_back{cluster};
  const std::string uri = cluster.new_database();
  const TempDir dir("wurlix-stalls");
  const auto args = server_args(uri, dir.file("data/queue.sqlite3"), 1);
  int sum = 0;
  {
    ServerProcess server(args);
    LineClient anna(server.port());
    anna.join("Anna");
    if (GetParam().frozen) {
      cluster.pause();
    } else {
      cluster.stop();
    }
    for (int game = 0; game < 2; ++game) {
      auto over = play_annas_game(anna);
      ASSERT_TRUE(over.has_value()) << server.log();
      sum += sum_of_totals(*over);
      anna.send(Json{{"action", "RETURN_TO_LOBBY"}});
      ASSERT_TRUE(anna.next_of("LOBBY_UPDATE").has_value());
    }
    server.signal(GetParam().signal);
    server.wait_exit(15s);  // bounded: a frozen database holds the store thread up to its timeout
    ASSERT_FALSE(server.running()) << server.log();
    if (GetParam().signal == SIGTERM) {
      EXPECT_TRUE(server.log_contains("2 finished game(s) not yet in the highscores wait in the game queue"))
          << server.log();
      EXPECT_FALSE(server.sanitizer_reported()) << server.log();
    }
  }
  cluster.resume();
  cluster.start();
  ServerProcess again(args);
  EXPECT_TRUE(again.log_contains("2 game(s) from an earlier run")) << again.log();
  EXPECT_EQ(wait_for_count(uri, "SELECT count(*) FROM wurlix_game", 2), 2) << again.log();
  EXPECT_EQ(cluster.query_int(uri, "SELECT count(*) FROM wurlix_score"), 4);
  EXPECT_EQ(cluster.query_int(uri, "SELECT sum(score) FROM wurlix_score"), sum);
  again.stop();
  EXPECT_FALSE(again.sanitizer_reported()) << again.log();
}

INSTANTIATE_TEST_SUITE_P(Signals, StoppedDuringOutageTest,
                         ::testing::Values(StopCase{"kill_9", SIGKILL, false}, StopCase{"sigterm", SIGTERM, false},
                                           StopCase{"kill_9_frozen", SIGKILL, true},
                                           StopCase{"sigterm_frozen", SIGTERM, true}),
                         [](const auto& info) { return std::string(info.param.label); });


// The database refuses Zoë's game for a name it will not hold: one log line
// with the reason, the game kept aside in the queue file, and the games of
// Ben and Carla after it are written.
TEST(StoreRefusal, RefusedGameIsSetAsideAndTheNextAreWritten) {
  auto& cluster = shared_postgres();
  const std::string uri = cluster.new_database();
  const TempDir dir("wurlix-stalls");
  const std::string queue = dir.file("queue.sqlite3");
  ServerProcess server(server_args(uri, queue, 0));
  cluster.exec(uri, "ALTER TABLE wurlix_score ADD CONSTRAINT no_dice_in_names CHECK (position('\U0001F3B2' in name) = 0)");
  int table = 0;
  for (const std::string name : {"Zo\u00eb \U0001F3B2", "Ben", "Carla"}) {
    LineClient player(server.port());
    const std::string assigned = player.join(name + " #t" + std::to_string(table++));
    ASSERT_EQ(assigned, name);
    ASSERT_TRUE(play_annas_game(player, assigned).has_value()) << server.log();
  }
  EXPECT_EQ(wait_for_count(uri, "SELECT count(*) FROM wurlix_score WHERE name IN ('Ben', 'Carla')", 2), 2)
      << server.log();
  EXPECT_EQ(cluster.query_int(uri, "SELECT count(*) FROM wurlix_game"), 2);
  EXPECT_EQ(lines_with(server.log(), "refused the game of"), 1) << server.log();
  EXPECT_EQ(lines_with(server.log(), "no_dice_in_names"), 1) << server.log();
  EXPECT_EQ(lines_with(server.log(), "unavailable: "), 0) << server.log();
  EXPECT_EQ(sqlite_query_int(queue, "SELECT count(*) FROM queued_score WHERE set_aside LIKE '%no_dice_in_names%'"), 1);
  server.stop();
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

// A database that cannot hold every name stops the start with a clear line.
TEST(StoreRefusal, DatabaseNotInUtf8StopsTheStart) {
  auto& cluster = shared_postgres();
  const std::string any = cluster.new_database();
  cluster.exec(any, "CREATE DATABASE wurlix_latin1_server ENCODING 'LATIN1' TEMPLATE template0 "
                    "LC_COLLATE 'C' LC_CTYPE 'C'");
  const TempDir dir("wurlix-stalls");
  std::string log;
  const auto code = run_server({"--highscores", cluster.uri("wurlix_latin1_server"), "--game-queue",
                                dir.file("queue.sqlite3"), "--port", "0", "--bind", "127.0.0.1"},
                               &log);
  ASSERT_TRUE(code.has_value()) << log;
  EXPECT_EQ(*code, 1) << log;
  EXPECT_EQ(lines_with(log, "is encoded in LATIN1, which cannot hold every player's name"), 1) << log;
  EXPECT_EQ(log.find("listening"), std::string::npos) << log;
}

}  // namespace
