#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "server/store/highscore_store.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace wurlix::server;
using namespace std::chrono_literals;
using wurlix::test::Process;
using wurlix::test::read_text;
using wurlix::test::TempDir;
namespace fs = std::filesystem;

// Runs SQL on a file with the plain SQLite API, outside the store.
void run_sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

long long query_int(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  long long value = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
    value = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return value;
}

TEST(HighscoreStore, KeepsScoresAcrossReopeningAndRanksTiesEarlierFirst) {
  TempDir dir("wurlix-store");
  const std::string path = dir.file("sub/../scores.sqlite3");
  fs::create_directories(dir.file("sub"));
  {
    HighscoreStore store(path);
    EXPECT_TRUE(store.top().empty());
    ASSERT_TRUE(store.record_game({{"Anna", 200}, {"Ben", 150}}));
    ASSERT_TRUE(store.record_game({{"Cleo", 150}, {"Dana", 300}, {"Anna", 200}}));
  }
  HighscoreStore store(path);
  const auto top = store.top();
  ASSERT_EQ(top.size(), 5u);
  const std::vector<std::pair<std::string, int>> expected{
      {"Dana", 300}, {"Anna", 200}, {"Anna", 200}, {"Ben", 150}, {"Cleo", 150}};
  for (std::size_t i = 0; i < top.size(); ++i) {
    EXPECT_EQ(top[i].name, expected[i].first) << i;
    EXPECT_EQ(top[i].score, expected[i].second) << i;
  }
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(store.record_game({{"P" + std::to_string(i), 100 + i}}));
  const auto ten = store.top();
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten.back().name, "P7");  // the five above, then P11 down to P7
  EXPECT_EQ(query_int(path, "PRAGMA journal_mode=WAL") >= 0, true);
  EXPECT_EQ(query_int(path, "PRAGMA application_id"), kApplicationId);
}

TEST(HighscoreStore, NamesAreDataNotSql) {
  TempDir dir("wurlix-store");
  HighscoreStore store(dir.file("s.sqlite3"));
  const std::string name = "Robert'); DROP TABLE score;--";
  ASSERT_TRUE(store.record_game({{name, 10}}));
  ASSERT_EQ(store.top().size(), 1u);
  EXPECT_EQ(store.top()[0].name, name);
}

struct ForeignFile {
  const char* label;
  std::string sql;    // run on a fresh SQLite file; empty: write `bytes` instead
  std::string bytes;
};

class ForeignFileTest : public ::testing::TestWithParam<ForeignFile> {};

TEST_P(ForeignFileTest, IsRefusedAndLeftUntouched) {
  TempDir dir("wurlix-store");
  const std::string path = dir.file("other.db");
  if (GetParam().sql.empty()) {
    std::ofstream(path, std::ios::binary) << GetParam().bytes;
  } else {
    run_sql(path, GetParam().sql);
  }
  const std::string before = read_text(path);
  try {
    HighscoreStore store(path);
    FAIL() << "a foreign file was accepted";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_text(path), before);
  EXPECT_FALSE(fs::exists(path + "-wal"));
}

INSTANTIATE_TEST_SUITE_P(
    Refused, ForeignFileTest,
    ::testing::Values(
        ForeignFile{"text_file", "", "Einkaufsliste: Milch, Brot, Eier\n"},
        ForeignFile{"binary_junk", "", std::string(4096, '\x5a')},
        ForeignFile{"other_sqlite_database", "CREATE TABLE notes(text TEXT); INSERT INTO notes VALUES('x');", ""},
        ForeignFile{"other_application_id", "PRAGMA application_id=42;", ""},
        ForeignFile{"ours_but_newer", "PRAGMA application_id=1465011288; PRAGMA user_version=9;"
                                      "CREATE TABLE score(x);", ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(HighscoreStore, EmptyFileIsTakenOver) {
  TempDir dir("wurlix-store");
  const std::string path = dir.file("empty.sqlite3");
  std::ofstream(path).close();
  HighscoreStore store(path);
  EXPECT_TRUE(store.record_game({{"Anna", 1}}));
}

// Another program holds the write lock while a game ends: the write gives up
// soon instead of holding play up, and the game is kept and written later.
struct LockedWrite {
  const char* label;
  bool next_game_follows;  // else the kept game is written at shutdown (write_unsaved)
};

void PrintTo(const LockedWrite& row, std::ostream* out) { *out << row.label; }

class LockedWriteTest : public ::testing::TestWithParam<LockedWrite> {};

TEST_P(LockedWriteTest, GivesUpSoonAndLosesNothing) {
  TempDir dir("wurlix-store");
  const std::string path = dir.file("locked.sqlite3");
  HighscoreStore store(path);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(store.record_game({{"Anna", 200}, {"Ben", 150}}));
  // Bounded, not a speed claim: the old five-second wait froze every game on the server.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_NE(store.last_error().find("locked"), std::string::npos) << store.last_error();
  EXPECT_EQ(store.unsaved_games(), 1u);

  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  if (GetParam().next_game_follows) {
    EXPECT_TRUE(store.record_game({{"Cleo", 300}}));
  } else {
    EXPECT_TRUE(store.write_unsaved());
  }
  EXPECT_EQ(store.unsaved_games(), 0u);
  EXPECT_EQ(query_int(path, "SELECT count(*) FROM game"), GetParam().next_game_follows ? 2 : 1);
  EXPECT_EQ(query_int(path, "SELECT count(*) FROM score WHERE name IN ('Anna', 'Ben')"), 2);
  EXPECT_EQ(query_int(path, "SELECT count(*) FROM score WHERE name = 'Cleo'"), GetParam().next_game_follows ? 1 : 0);
  // Every game stays whole.
  EXPECT_EQ(query_int(path, "SELECT count(*) FROM game g WHERE g.players != "
                            "(SELECT count(*) FROM score s WHERE s.game_id = g.id)"), 0);
}

INSTANTIATE_TEST_SUITE_P(Lock, LockedWriteTest,
                         ::testing::Values(LockedWrite{"written_with_the_next_game", true},
                                           LockedWrite{"written_at_shutdown", false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(HighscoreStore, MemoryStoreAcceptsItsJournalMode) {
  HighscoreStore store(":memory:");
  EXPECT_TRUE(store.record_game({{"Anna", 1}}));
  EXPECT_EQ(store.top().size(), 1u);
}

// A child process records games of one to eight players without pause; it is
// killed with SIGKILL at random moments. Every game must then be whole.
TEST(HighscoreStore, KillDuringWritesLeavesEveryGameWholeOrAbsent) {
  TempDir dir("wurlix-store");
  const std::string path = dir.file("kill.sqlite3");
  { HighscoreStore create(path); }
  std::mt19937 rng(99);
  long long games_before = 0;
  for (int round = 0; round < 8; ++round) {
    Process writer([&path] {
      try {
        HighscoreStore store(path);
        for (int game = 0;; ++game) {
          std::vector<FinalScore> scores;
          for (int p = 0; p <= game % 8; ++p) scores.push_back({"S" + std::to_string(p), game + p});
          if (!store.record_game(scores)) fprintf(stderr, "writer: %s\n", store.last_error().c_str());
        }
      } catch (const std::exception& e) {
        fprintf(stderr, "writer stopped: %s\n", e.what());
      }
      return 1;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 300));
    writer.signal(SIGKILL);
    ASSERT_TRUE(writer.wait_for_end(10s));
    ASSERT_TRUE(writer.end_signal().has_value());

    EXPECT_EQ(query_int(path, "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check != 'ok'"), 0);
    EXPECT_EQ(query_int(path, "SELECT count(*) FROM game g WHERE g.players != "
                              "(SELECT count(*) FROM score s WHERE s.game_id = g.id)"), 0);
    EXPECT_EQ(query_int(path, "SELECT count(*) FROM score WHERE game_id NOT IN (SELECT id FROM game)"), 0);
    const long long games = query_int(path, "SELECT count(*) FROM game");
    EXPECT_GT(games, games_before) << round;  // the writer got somewhere before each kill
    games_before = games;
  }
  HighscoreStore reopened(path);
  EXPECT_EQ(reopened.top().size(), 10u);
  EXPECT_TRUE(reopened.record_game({{"Danach", 1}}));
}

}  // namespace
