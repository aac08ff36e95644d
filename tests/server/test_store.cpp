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
#include "server/store/postgres_store.hpp"
#include "tests/support/files.hpp"
#include "tests/support/postgres_cluster.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace wurlix::server;
using namespace std::chrono_literals;
using wurlix::test::Process;
using wurlix::test::shared_postgres;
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

// The same cases against both backends: an SQLite file, and a database of
// its own on the test program's private PostgreSQL server.
enum class Backend { sqlite, postgres };

// Where one case's highscores live, and a look at them from outside the store.
class Place {
 public:
  explicit Place(Backend backend) : backend_(backend) {
    text_ = backend == Backend::postgres ? shared_postgres().new_database() : dir_.file("scores.sqlite3");
  }
  ~Place() { come_back(); }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

  Backend backend() const { return backend_; }
  const std::string& text() const { return text_; }
  std::unique_ptr<HighscoreBackend> open() const { return open_highscores(text_); }

  // `sql` with {game} and {score} standing for this backend's tables.
  std::string tables(std::string sql) const {
    const bool pg = backend_ == Backend::postgres;
    for (const auto& [key, name] : {std::pair{"{game}", pg ? "wurlix_game" : "game"},
                                    std::pair{"{score}", pg ? "wurlix_score" : "score"}}) {
      for (auto at = sql.find(key); at != std::string::npos; at = sql.find(key))
        sql.replace(at, std::string(key).size(), name);
    }
    return sql;
  }
  long long query(const std::string& sql) const {
    if (backend_ == Backend::postgres) return shared_postgres().query_int(text_, tables(sql));
    return query_int(text_, tables(sql));
  }
  void exec(const std::string& sql) const {
    if (backend_ == Backend::postgres) {
      shared_postgres().exec(text_, tables(sql));
    } else {
      run_sql(text_, tables(sql));
    }
  }
  // Games whose scores are not all there, and scores without their game.
  long long broken_games() const {
    long long broken = query("SELECT count(*) FROM {game} g WHERE g.players != "
                             "(SELECT count(*) FROM {score} s WHERE s.game_id = g.id)") +
                       query("SELECT count(*) FROM {score} WHERE game_id NOT IN (SELECT id FROM {game})");
    if (backend_ == Backend::sqlite)
      broken += query("SELECT count(*) FROM pragma_integrity_check WHERE integrity_check != 'ok'");
    return broken;
  }
  // What marks the tables as ours.
  long long mark() const {
    if (backend_ == Backend::postgres)
      return query("SELECT version FROM wurlix_schema WHERE application = 'wurlix-highscores'");
    return query("PRAGMA application_id");
  }
  long long expected_mark() const {
    return backend_ == Backend::postgres ? PostgresStore::kSchemaVersion : kApplicationId;
  }

  // The database refuses a score of `name` in the middle of a game.
  void refuse_name(const std::string& name) const {
    if (backend_ == Backend::postgres) {
      exec("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.name = '" + name +
           "' THEN RAISE EXCEPTION 'refused by the test'; END IF; RETURN NEW; END $$;"
           "CREATE TRIGGER refuse BEFORE INSERT ON {score} FOR EACH ROW EXECUTE FUNCTION refuse()");
    } else {
      exec("CREATE TRIGGER refuse BEFORE INSERT ON score WHEN NEW.name = '" + name +
           "' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    }
  }
  void stop_refusing() const { exec(backend_ == Backend::postgres ? "DROP TRIGGER refuse ON {score}" : "DROP TRIGGER refuse"); }

  // The database becomes unusable for the store: another program holds the
  // SQLite file's write lock; the PostgreSQL server stops, or stops answering.
  enum class Away { stopped, silent };
  void go_away(Away how) {
    if (backend_ == Backend::sqlite) {
      ASSERT_EQ(sqlite3_open(text_.c_str(), &locker_), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(locker_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    } else if (how == Away::stopped) {
      shared_postgres().stop();
    } else {
      shared_postgres().pause();
    }
    away_ = true;
  }
  void come_back() {
    if (!away_) return;
    away_ = false;
    if (backend_ == Backend::sqlite) {
      sqlite3_exec(locker_, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(locker_);
      locker_ = nullptr;
    } else {
      shared_postgres().resume();
      shared_postgres().start();
    }
  }

  // Where the store cannot be opened at all, and what its error must name.
  std::string unreachable() const {
    if (backend_ == Backend::postgres) return "postgresql://wurlix:geheim@127.0.0.1:1/wurlix";
    std::ofstream(dir_.file("plain_file")) << "x";
    return dir_.file("plain_file/scores.sqlite3");
  }
  std::string unreachable_named() const {
    return backend_ == Backend::postgres ? "postgresql://wurlix:***@127.0.0.1:1/wurlix" : dir_.file("plain_file");
  }

  // Tables that are not ours where ours would be; returns how to count their rows.
  std::string make_foreign() const {
    if (backend_ == Backend::postgres) {
      exec("CREATE TABLE wurlix_game(note text); INSERT INTO wurlix_game VALUES('x')");
      return "SELECT count(*) FROM wurlix_game";
    }
    exec("CREATE TABLE notes(text TEXT); INSERT INTO notes VALUES('x')");
    return "SELECT count(*) FROM notes";
  }

 private:
  Backend backend_;
  TempDir dir_{"wurlix-store"};
  std::string text_;
  sqlite3* locker_ = nullptr;
  bool away_ = false;
};

std::vector<std::string> names_of(const std::vector<Highscore>& list) {
  std::vector<std::string> names;
  for (const auto& entry : list) names.push_back(entry.name);
  return names;
}

void ranks_ties_earlier_first_and_keeps_ten(Place& place) {
  {
    auto store = place.open();
    EXPECT_TRUE(store->top().empty());
    ASSERT_TRUE(store->record_game({{"Anna", 200}, {"Ben", 150}}));
    ASSERT_TRUE(store->record_game({{"Cleo", 150}, {"Dana", 300}, {"Anna", 200}}));
  }
  auto store = place.open();  // what was written stays
  const auto top = store->top();
  ASSERT_EQ(top.size(), 5u);
  const std::vector<std::pair<std::string, int>> expected{
      {"Dana", 300}, {"Anna", 200}, {"Anna", 200}, {"Ben", 150}, {"Cleo", 150}};
  for (std::size_t i = 0; i < top.size(); ++i) {
    EXPECT_EQ(top[i].name, expected[i].first) << i;
    EXPECT_EQ(top[i].score, expected[i].second) << i;
  }
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(store->record_game({{"P" + std::to_string(i), 100 + i}}));
  const auto ten = store->top();
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten.back().name, "P7");  // the five above, then P11 down to P7
  EXPECT_EQ(place.mark(), place.expected_mark());
  EXPECT_EQ(place.broken_games(), 0);
}

void names_are_data_not_sql(Place& place) {
  auto store = place.open();
  const std::vector<std::string> names{"Robert'); DROP TABLE score;--", "Robert'); DROP TABLE wurlix_score;--",
                                       "O'Brien \"Bob\"", "Zo\u00eb \U0001F3B2\U0001F600", "back\\slash $1 %s ?1",
                                       "Anna"};
  std::vector<FinalScore> game;
  for (std::size_t i = 0; i < names.size(); ++i) game.push_back({names[i], 100 - static_cast<int>(i)});
  ASSERT_TRUE(store->record_game(game)) << store->last_error();
  EXPECT_EQ(names_of(store->top()), names);
  EXPECT_EQ(place.query("SELECT count(*) FROM {score}"), static_cast<long long>(names.size()));
}

// A score the database refuses in the middle of a game: none of the game is
// written, it waits in memory, and is written whole once the database takes it.
void a_game_is_written_whole_or_not_at_all(Place& place) {
  auto store = place.open();
  place.refuse_name("Ben");
  EXPECT_FALSE(store->record_game({{"Anna", 100}, {"Ben", 90}, {"Cleo", 80}}));
  EXPECT_NE(store->last_error().find("refused by the test"), std::string::npos) << store->last_error();
  EXPECT_EQ(store->unsaved_games(), 1u);
  EXPECT_EQ(place.query("SELECT count(*) FROM {game}"), 0);
  EXPECT_EQ(place.query("SELECT count(*) FROM {score}"), 0);
  EXPECT_TRUE(store->top().empty());
  place.stop_refusing();
  EXPECT_TRUE(store->write_unsaved()) << store->last_error();
  EXPECT_EQ(store->unsaved_games(), 0u);
  EXPECT_EQ(place.query("SELECT count(*) FROM {game}"), 1);
  EXPECT_EQ(place.query("SELECT count(*) FROM {score}"), 3);
  EXPECT_EQ(names_of(store->top()), (std::vector<std::string>{"Anna", "Ben", "Cleo"}));
}

// The database goes away after the start: games that end meanwhile wait in
// memory, top() shows the last list read, and once it is back every game is
// written whole, once.
void outage(Place& place, Place::Away how) {
  auto store = place.open();
  ASSERT_TRUE(store->record_game({{"Anna", 200}}));
  const auto before = names_of(store->top());
  place.go_away(how);
  EXPECT_FALSE(store->record_game({{"Ben", 150}, {"Cleo", 120}}));
  EXPECT_FALSE(store->last_error().empty());
  EXPECT_EQ(store->unsaved_games(), 1u);
  EXPECT_EQ(names_of(store->top()), before);
  EXPECT_FALSE(store->record_game({{"Dana", 100}}));
  EXPECT_EQ(store->unsaved_games(), 2u);
  EXPECT_NE(store->last_error().find("2 game(s) kept in memory"), std::string::npos) << store->last_error();
  place.come_back();
  EXPECT_TRUE(store->write_unsaved()) << store->last_error();
  EXPECT_EQ(store->unsaved_games(), 0u);
  ASSERT_TRUE(store->record_game({{"Emil", 90}})) << store->last_error();
  EXPECT_EQ(names_of(store->top()), (std::vector<std::string>{"Anna", "Ben", "Cleo", "Dana", "Emil"}));
  EXPECT_EQ(place.query("SELECT count(*) FROM {game}"), 4);
  EXPECT_EQ(place.broken_games(), 0);
}

void outage_stopped(Place& place) { outage(place, Place::Away::stopped); }
void outage_silent(Place& place) { outage(place, Place::Away::silent); }

// A child process records games of one to eight players without pause; it is
// killed with SIGKILL at random moments. Every game must then be whole.
void kill_during_writes_leaves_every_game_whole_or_absent(Place& place) {
  { auto create = place.open(); }
  const std::string text = place.text();
  std::mt19937 rng(99);
  long long games_before = 0;
  for (int round = 0; round < 6; ++round) {
    Process writer([&text] {
      try {
        auto store = open_highscores(text);
        for (int game = 0;; ++game) {
          std::vector<FinalScore> scores;
          for (int p = 0; p <= game % 8; ++p) scores.push_back({"S" + std::to_string(p), game + p});
          if (!store->record_game(scores)) fprintf(stderr, "writer: %s\n", store->last_error().c_str());
        }
      } catch (const std::exception& e) {
        fprintf(stderr, "writer stopped: %s\n", e.what());
      }
      return 1;
    });
    // Killed at a random moment once it has written a game (a bounded wait:
    // a loaded machine may take a while to connect).
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (place.query("SELECT count(*) FROM {game}") == games_before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
    writer.signal(SIGKILL);
    ASSERT_TRUE(writer.wait_for_end(10s));
    ASSERT_TRUE(writer.end_signal().has_value());

    EXPECT_EQ(place.broken_games(), 0) << round;
    const long long games = place.query("SELECT count(*) FROM {game}");
    EXPECT_GT(games, games_before) << round;  // the writer got somewhere before each kill
    games_before = games;
  }
  auto reopened = place.open();
  EXPECT_EQ(reopened->top().size(), 10u);
  EXPECT_TRUE(reopened->record_game({{"Danach", 1}}));
}

// A store that cannot be reached at the start is an error that names it,
// without a password.
void unreachable_at_start_is_a_clear_error(Place& place) {
  try {
    open_highscores(place.unreachable());
    FAIL() << "an unreachable store was opened";
  } catch (const StoreError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find(place.unreachable_named()), std::string::npos) << message;
    EXPECT_EQ(message.find("geheim"), std::string::npos) << message;
  }
}

// Tables where ours would be that are not ours: refused, left as they are.
void foreign_tables_are_refused_and_left_untouched(Place& place) {
  const std::string count_rows = place.make_foreign();
  try {
    place.open();
    FAIL() << "foreign tables were accepted";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("left untouched"), std::string::npos) << e.what();
  }
  EXPECT_EQ(place.query(count_rows), 1);
}

struct StoreCase {
  const char* label;
  void (*run)(Place&);
};

void PrintTo(const StoreCase& row, std::ostream* out) { *out << row.label; }
void PrintTo(Backend backend, std::ostream* out) { *out << (backend == Backend::postgres ? "postgres" : "sqlite"); }

class StoreTest : public ::testing::TestWithParam<std::tuple<Backend, StoreCase>> {};

TEST_P(StoreTest, Holds) {
  Place place(std::get<0>(GetParam()));
  std::get<1>(GetParam()).run(place);
}

INSTANTIATE_TEST_SUITE_P(
    Backends, StoreTest,
    ::testing::Combine(
        ::testing::Values(Backend::sqlite, Backend::postgres),
        ::testing::Values(StoreCase{"ranking", ranks_ties_earlier_first_and_keeps_ten},
                          StoreCase{"names_as_data", names_are_data_not_sql},
                          StoreCase{"game_all_or_nothing", a_game_is_written_whole_or_not_at_all},
                          StoreCase{"outage_stopped", outage_stopped},
                          StoreCase{"outage_silent", outage_silent},
                          StoreCase{"kill_during_writes", kill_during_writes_leaves_every_game_whole_or_absent},
                          StoreCase{"unreachable_at_start", unreachable_at_start_is_a_clear_error},
                          StoreCase{"foreign_tables", foreign_tables_are_refused_and_left_untouched})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) == Backend::postgres ? "postgres_" : "sqlite_") +
             std::get<1>(info.param).label;
    });

// The privileges the README names are enough: with CREATE on the schema for
// the first start, and without it when the tables were created beforehand.
struct Privileges {
  const char* label;
  bool tables_created_beforehand;
  std::string grants;  // $ stands for the role's name
};

void PrintTo(const Privileges& row, std::ostream* out) { *out << row.label; }

class PostgresPrivilegesTest : public ::testing::TestWithParam<Privileges> {};

TEST_P(PostgresPrivilegesTest, AreEnough) {
  auto& cluster = shared_postgres();
  const std::string owner_uri = cluster.new_database();
  const std::string database = owner_uri.substr(std::string("postgresql:///").size(),
                                                owner_uri.find('?') - std::string("postgresql:///").size());
  const std::string role = std::string("player_") + GetParam().label;
  if (GetParam().tables_created_beforehand) auto created = open_highscores(owner_uri);
  std::string grants = "CREATE ROLE " + role + " LOGIN; REVOKE ALL ON DATABASE " + database +
                       " FROM PUBLIC; GRANT CONNECT ON DATABASE " + database + " TO " + role + ";" + GetParam().grants;
  for (auto at = grants.find('$'); at != std::string::npos; at = grants.find('$')) grants.replace(at, 1, role);
  cluster.exec(owner_uri, grants);
  std::string uri = owner_uri;
  uri.replace(uri.find("user=postgres"), std::string("user=postgres").size(), "user=" + role);

  auto store = open_highscores(uri);
  ASSERT_TRUE(store->record_game({{"Anna", 120}, {"Ben", 80}})) << store->last_error();
  EXPECT_EQ(names_of(store->top()), (std::vector<std::string>{"Anna", "Ben"}));
  EXPECT_EQ(store->last_error(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Readme, PostgresPrivilegesTest,
    ::testing::Values(
        Privileges{"first_start", false, "GRANT USAGE, CREATE ON SCHEMA public TO $;"},
        Privileges{"tables_created_beforehand", true,
                   "GRANT USAGE ON SCHEMA public TO $;"
                   "GRANT SELECT, INSERT ON wurlix_schema, wurlix_game, wurlix_score TO $;"
                   "GRANT USAGE ON SEQUENCE wurlix_game_id_seq, wurlix_score_id_seq TO $;"}),
    [](const auto& info) { return std::string(info.param.label); });

// The password of a URI never reaches the log.
TEST(HighscoreBackend, MasksThePasswordOfAUri) {
  EXPECT_EQ(mask_password("postgresql://wurlix:geheim@db.example:5433/wurlix"),
            "postgresql://wurlix:***@db.example:5433/wurlix");
  EXPECT_EQ(mask_password("postgres://wurlix@db.example/wurlix?password=geheim&sslmode=require"),
            "postgres://wurlix@db.example/wurlix?password=***&sslmode=require");
  EXPECT_EQ(mask_password("postgresql://a:b%40c@h/d"), "postgresql://a:***@h/d");
  EXPECT_EQ(mask_password("postgresql://wurlix@db.example/wurlix"), "postgresql://wurlix@db.example/wurlix");
  EXPECT_TRUE(is_postgres_uri("postgres://h/d"));
  EXPECT_FALSE(is_postgres_uri("postgresql.sqlite3"));
}

}  // namespace
