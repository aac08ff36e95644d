#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "server/store/game_queue.hpp"
#include "server/store/sqlite_store.hpp"
#include "server/store/postgres_store.hpp"
#include "tests/support/files.hpp"
#include "tests/support/sqlite_query.hpp"
#include "tests/support/postgres_cluster.hpp"
#include "tests/support/process.hpp"

namespace {

using wurlix::test::sqlite_query_int;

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


// Writes one game as the store thread does; "" when written, else the error.
std::string write(HighscoreBackend& store, const PendingGame& game) {
  try {
    store.write_game(game);
    return "";
  } catch (const StoreError& e) {
    return e.what();
  }
}

// A new game of these scores.
std::string write_new(HighscoreBackend& store, std::vector<FinalScore> scores) {
  return write(store, PendingGame{new_game_key(), std::move(scores)});
}

// The fault of writing `game`, or nullopt when it was written.
std::optional<StoreFault> write_fault(HighscoreBackend& store, const PendingGame& game) {
  try {
    store.write_game(game);
    return std::nullopt;
  } catch (const StoreError& e) {
    return e.fault();
  }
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
    SqliteStore store(path);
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

TEST(SqliteStore, EmptyFileIsTakenOver) {
  TempDir dir("wurlix-store");
  const std::string path = dir.file("empty.sqlite3");
  std::ofstream(path).close();
  SqliteStore store(path);
  EXPECT_EQ(write_new(store, {{"Anna", 1}}), "");
}

// Another program holds the write lock while a game ends: the write gives up
// as unavailable (the game stays queued), and the same game written once the
// lock is gone, and again, is stored once.
TEST(SqliteStore, LockedWriteGivesUpAndTheRetryStoresTheGameOnce) {
  TempDir dir("wurlix-store");
  const std::string path = dir.file("locked.sqlite3");
  SqliteStore store(path);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  const PendingGame game{new_game_key(), {{"Anna", 200}, {"Ben", 150}}};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(write_fault(store, game), StoreFault::unavailable);
  // Bounded: the store thread retries later rather than waiting on.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_NE(write(store, game).find("locked"), std::string::npos);

  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(write(store, game), "");
  EXPECT_EQ(write(store, game), "");  // a replayed queue: already there
  EXPECT_EQ(sqlite_query_int(path, "SELECT count(*) FROM game"), 1);
  EXPECT_EQ(sqlite_query_int(path, "SELECT count(*) FROM score WHERE name IN ('Anna', 'Ben')"), 2);
}

// A file of schema 1 (games without keys) is brought to schema 2 and keeps its scores.
TEST(SqliteStore, FileWithoutGameKeysIsUpgraded) {
  TempDir dir("wurlix-store");
  const std::string path = dir.file("v1.sqlite3");
  run_sql(path,
          "CREATE TABLE game(id INTEGER PRIMARY KEY, finished_at TEXT NOT NULL, players INTEGER NOT NULL);"
          "CREATE TABLE score(id INTEGER PRIMARY KEY, game_id INTEGER NOT NULL REFERENCES game(id),"
          " name TEXT NOT NULL, score INTEGER NOT NULL);"
          "INSERT INTO game VALUES(1, 'then', 1); INSERT INTO score VALUES(1, 1, 'Alt', 77);"
          "PRAGMA application_id=1465011288; PRAGMA user_version=1;");
  SqliteStore store(path);
  const PendingGame game{new_game_key(), {{"Neu", 88}}};
  EXPECT_EQ(write(store, game), "");
  EXPECT_EQ(write(store, game), "");
  EXPECT_EQ(sqlite_query_int(path, "PRAGMA user_version"), 2);
  EXPECT_EQ(sqlite_query_int(path, "SELECT count(*) FROM score"), 2);
}

TEST(SqliteStore, MemoryStoreAcceptsItsJournalMode) {
  SqliteStore store(":memory:");
  EXPECT_EQ(write_new(store, {{"Anna", 1}}), "");
  EXPECT_EQ(store.read_top().size(), 1u);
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
    return sqlite_query_int(text_, tables(sql));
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

  // The database refuses a score of `name` in the middle of a game, for its
  // content (a check violation, as a name its encoding cannot hold would be).
  void refuse_name(const std::string& name) const {
    if (backend_ == Backend::postgres) {
      exec("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.name = '" + name +
           "' THEN RAISE EXCEPTION 'refused by the test' USING ERRCODE = 'check_violation'; END IF; "
           "RETURN NEW; END $$;"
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
    EXPECT_TRUE(store->read_top().empty());
    ASSERT_EQ(write_new(*store, {{"Anna", 200}, {"Ben", 150}}), "");
    ASSERT_EQ(write_new(*store, {{"Cleo", 150}, {"Dana", 300}, {"Anna", 200}}), "");
  }
  auto store = place.open();  // what was written stays
  const auto top = store->read_top();
  ASSERT_EQ(top.size(), 5u);
  const std::vector<std::pair<std::string, int>> expected{
      {"Dana", 300}, {"Anna", 200}, {"Anna", 200}, {"Ben", 150}, {"Cleo", 150}};
  for (std::size_t i = 0; i < top.size(); ++i) {
    EXPECT_EQ(top[i].name, expected[i].first) << i;
    EXPECT_EQ(top[i].score, expected[i].second) << i;
  }
  for (int i = 0; i < 12; ++i) ASSERT_EQ(write_new(*store, {{"P" + std::to_string(i), 100 + i}}), "");
  const auto ten = store->read_top();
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
  ASSERT_EQ(write_new(*store, game), "");
  EXPECT_EQ(names_of(store->read_top()), names);
  EXPECT_EQ(place.query("SELECT count(*) FROM {score}"), static_cast<long long>(names.size()));
}

// A score the database refuses in the middle of a game: none of the game is
// written and the fault says "refused" (the service sets it aside); the same
// game is written whole once the database takes it.
void a_game_is_written_whole_or_not_at_all(Place& place) {
  auto store = place.open();
  place.refuse_name("Ben");
  const PendingGame game{new_game_key(), {{"Anna", 100}, {"Ben", 90}, {"Cleo", 80}}};
  EXPECT_EQ(write_fault(*store, game), StoreFault::refused);
  EXPECT_NE(write(*store, game).find("refused by the test"), std::string::npos);
  EXPECT_EQ(place.query("SELECT count(*) FROM {game}"), 0);
  EXPECT_EQ(place.query("SELECT count(*) FROM {score}"), 0);
  EXPECT_TRUE(store->read_top().empty());
  place.stop_refusing();
  EXPECT_EQ(write(*store, game), "");
  EXPECT_EQ(place.query("SELECT count(*) FROM {game}"), 1);
  EXPECT_EQ(place.query("SELECT count(*) FROM {score}"), 3);
  EXPECT_EQ(names_of(store->read_top()), (std::vector<std::string>{"Anna", "Ben", "Cleo"}));
}

// The database goes away after the start: a write fails as unavailable (not
// refused: the game must stay queued); once it is back the same game is
// written whole, once, however often it is tried.
void outage(Place& place, Place::Away how) {
  auto store = place.open();
  ASSERT_EQ(write_new(*store, {{"Anna", 200}}), "");
  place.go_away(how);
  const PendingGame game{new_game_key(), {{"Ben", 150}, {"Cleo", 120}}};
  EXPECT_EQ(write_fault(*store, game), StoreFault::unavailable);
  place.come_back();
  EXPECT_EQ(write(*store, game), "");
  EXPECT_EQ(write(*store, game), "");
  ASSERT_EQ(write_new(*store, {{"Dana", 100}}), "");
  EXPECT_EQ(names_of(store->read_top()), (std::vector<std::string>{"Anna", "Ben", "Cleo", "Dana"}));
  EXPECT_EQ(place.query("SELECT count(*) FROM {game}"), 3);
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
          if (const std::string error = write_new(*store, scores); !error.empty()) fprintf(stderr, "writer: %s\n", error.c_str());
        }
      } catch (const std::exception& e) {
        fprintf(stderr, "writer stopped: %s\n", e.what());
      }
      return 1;
    });
    // Killed at a random moment once it has written a game (a bounded wait:
    // a loaded machine may take a while to connect).
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // A read the writer's lock turns away (-1) says nothing of its progress.
    for (long long seen = games_before; (seen == games_before || seen < 0) && std::chrono::steady_clock::now() < deadline;
         seen = place.query("SELECT count(*) FROM {game}"))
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
  EXPECT_EQ(reopened->read_top().size(), 10u);
  EXPECT_EQ(write_new(*reopened, {{"Danach", 1}}), "");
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
  ASSERT_EQ(write_new(*store, {{"Anna", 120}, {"Ben", 80}}), "");
  EXPECT_EQ(names_of(store->read_top()), (std::vector<std::string>{"Anna", "Ben"}));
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

// No secret of a URI reaches the log: libpq's own reading decides what is a
// password, wherever and however it is written.
struct Masking {
  const char* label;
  std::string uri;
  std::string shown;  // exactly, when not empty
  std::vector<std::string> secrets;  // never in what is shown
};

void PrintTo(const Masking& row, std::ostream* out) { *out << row.label; }

class MaskPasswordTest : public ::testing::TestWithParam<Masking> {};

TEST_P(MaskPasswordTest, HidesEverySecret) {
  const std::string shown = mask_password(GetParam().uri);
  if (!GetParam().shown.empty()) {
    EXPECT_EQ(shown, GetParam().shown);
  }
  for (const std::string& secret : GetParam().secrets) EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
  // Nor in the game queue, which names a database its games wait for.
  if (read_store_address(GetParam().uri).kind != StoreAddress::Kind::postgres) return;
  const std::string stored = canonical_destination(GetParam().uri);
  for (const std::string& secret : GetParam().secrets) EXPECT_EQ(stored.find(secret), std::string::npos) << stored;
}

INSTANTIATE_TEST_SUITE_P(
    Uris, MaskPasswordTest,
    ::testing::Values(
        Masking{"user_info", "postgresql://wurlix:geheim@db.example:5433/wurlix",
                "postgresql://wurlix:***@db.example:5433/wurlix", {"geheim"}},
        Masking{"query", "postgres://wurlix@db.example/wurlix?password=geheim&sslmode=require",
                "postgres://wurlix:***@db.example/wurlix?sslmode=require", {"geheim"}},
        Masking{"escaped_at", "postgresql://a:b%40c@h/d", "postgresql://a:***@h/d", {"b@c", "b%40c"}},
        Masking{"escaped_slash_and_question_mark", "postgresql://a:ge%2Fh%3Fe%2Fim@h/d", "postgresql://a:***@h/d",
                {"ge", "im", "%2F"}},
        Masking{"raw_slash_in_user_info", "postgresql://a:ge/heim@h/d", "", {"heim"}},
        Masking{"raw_slash_in_query", "postgresql://a@h/d?password=ge/h?eim", "", {"ge/h", "eim"}},
        Masking{"escaped_key", "postgresql://a@h/d?pass%77ord=geheim", "postgresql://a:***@h/d", {"geheim"}},
        Masking{"sslpassword", "postgresql://a@h/d?sslpassword=geheim&sslmode=require",
                "postgresql://a@h/d?sslmode=require&sslpassword=***", {"geheim"}},
        Masking{"bad_escape", "postgresql://a:ge%zzheim@h/d", "postgresql://(a URI that libpq cannot read as it was meant, not shown)",
                {"ge", "zz", "heim"}},
        Masking{"socket_folder", "postgresql:///wurlix?host=/run/postgresql&user=w",
                "postgresql://w@/wurlix?host=/run/postgresql", {}},
        Masking{"no_password", "postgresql://wurlix@db.example/wurlix", "postgresql://wurlix@db.example/wurlix", {}},
        Masking{"keyword_form", "host=db.example port=5433 user=wurlix password=geheim dbname=wurlix",
                "postgresql://wurlix:***@db.example:5433/wurlix", {"geheim"}},
        Masking{"keyword_form_with_a_uri_as_database", "dbname='postgresql://w:geheim@h/d'", "", {"geheim"}},
        Masking{"keyword_form_within_keyword_form", "dbname='host=h password=geheim'", "", {"geheim"}}),
    [](const auto& info) { return std::string(info.param.label); });

// What a --highscores value names: a connection string goes to libpq or is
// refused, without a word of it; only a plain path is an SQLite file.
struct AddressCase {
  const char* label;
  std::string text;
  StoreAddress::Kind kind;
  std::string given;  // what the store is given, when not refused
};

void PrintTo(const AddressCase& row, std::ostream* out) { *out << row.label; }

class StoreAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(StoreAddressTest, IsReadAsLibpqWouldOrRefused) {
  const AddressCase& c = GetParam();
  const StoreAddress address = read_store_address(c.text);
  EXPECT_EQ(address.kind, c.kind) << address.fault;
  EXPECT_EQ(address.text, c.given);
  if (c.kind == StoreAddress::Kind::refused) {
    EXPECT_FALSE(address.fault.empty());
    EXPECT_EQ(address.fault.find("geheim"), std::string::npos) << address.fault;
  }
}

using Kind = StoreAddress::Kind;
INSTANTIATE_TEST_SUITE_P(
    Addresses, StoreAddressTest,
    ::testing::Values(
        AddressCase{"postgresql_uri", "postgresql://w:geheim@h/d", Kind::postgres, "postgresql://w:geheim@h/d"},
        AddressCase{"postgres_uri", "postgres://h/d", Kind::postgres, "postgres://h/d"},
        AddressCase{"scheme_in_capitals", "POSTGRESQL://w:geheim@h/d", Kind::postgres, "postgresql://w:geheim@h/d"},
        AddressCase{"scheme_mixed_case", "PostgreSQL://h/d", Kind::postgres, "postgresql://h/d"},
        AddressCase{"white_space_around_uri", " \tpostgresql://w:geheim@h/d\n", Kind::postgres,
                    "postgresql://w:geheim@h/d"},
        AddressCase{"socket_folder_uri", "postgresql:///d?host=/run/postgresql", Kind::postgres,
                    "postgresql:///d?host=/run/postgresql"},
        AddressCase{"keyword_form", "host=h port=5433 user=w password=geheim dbname=d", Kind::postgres,
                    "host=h port=5433 user=w password=geheim dbname=d"},
        AddressCase{"keyword_form_spaced", "  dbname = d password='ge heim'", Kind::postgres,
                    "dbname = d password='ge heim'"},
        AddressCase{"one_slash", "postgresql:/w:geheim@h/d", Kind::refused, ""},
        AddressCase{"no_slash", "postgres:w:geheim@h/d", Kind::refused, ""},
        AddressCase{"no_colon", "postgresql//w:geheim@h/d", Kind::refused, ""},
        AddressCase{"no_scheme", "w:geheim@h/d", Kind::refused, ""},
        AddressCase{"other_scheme", "mysql://w:geheim@h/d", Kind::refused, ""},
        AddressCase{"sqlite_uri", "file:hs.sqlite3?mode=ro", Kind::refused, ""},
        AddressCase{"unknown_keyword", "hots=h password=geheim", Kind::refused, ""},
        AddressCase{"keyword_form_unclosed_quote", "host=h password='geheim", Kind::refused, ""},
        AddressCase{"uri_bad_escape", "postgresql://w:ge%zzheim@h/d", Kind::refused, ""},
        AddressCase{"uri_raw_slash_in_password", "postgresql://w:ge/heim@h/d", Kind::refused, ""},
        AddressCase{"path_with_white_space_around", " hs.sqlite3", Kind::refused, ""},
        AddressCase{"relative_path", "hs.sqlite3", Kind::sqlite, "hs.sqlite3"},
        AddressCase{"named_like_the_scheme", "postgresql.sqlite3", Kind::sqlite, "postgresql.sqlite3"},
        AddressCase{"folder_named_like_the_scheme", "postgresql/hs.sqlite3", Kind::sqlite, "postgresql/hs.sqlite3"},
        AddressCase{"absolute_path_with_colon_and_at", "/srv/w:x@y/hs.sqlite3", Kind::sqlite, "/srv/w:x@y/hs.sqlite3"},
        AddressCase{"dot_slash_keeps_a_colon_a_path", "./a:b.sqlite3", Kind::sqlite, "./a:b.sqlite3"},
        AddressCase{"memory", ":memory:", Kind::sqlite, ":memory:"}),
    [](const auto& info) { return std::string(info.param.label); });

// A URI libpq cannot read stops the start without quoting it: libpq's own
// message would show the token that holds the password.
class UnreadableUriTest : public ::testing::TestWithParam<const char*> {};

TEST_P(UnreadableUriTest, IsNotQuoted) {
  try {
    open_highscores(GetParam());
    FAIL() << "an unreadable URI was opened";
  } catch (const StoreError& e) {
    const std::string message = e.what();
    for (const char* secret : {"ge", "heim", "zz"}) EXPECT_EQ(message.find(secret), std::string::npos) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(Uris, UnreadableUriTest,
                         ::testing::Values("postgresql://a:ge%zzheim@127.0.0.1:1/d", "postgresql://a:ge/heim@127.0.0.1:1/d"));

// A database that cannot hold every name stops the start with a clear line.
TEST(PostgresStore, RefusesADatabaseNotInUtf8) {
  auto& cluster = shared_postgres();
  const std::string any = cluster.new_database();
  cluster.exec(any, "CREATE DATABASE wurlix_latin1 ENCODING 'LATIN1' TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'");
  std::string uri = any;
  uri.replace(uri.find("/", std::string("postgresql://").size()) + 1,
              uri.find('?') - uri.find("/", std::string("postgresql://").size()) - 1, "wurlix_latin1");
  try {
    open_highscores(uri);
    FAIL() << "a LATIN1 database was opened";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("encoded in LATIN1"), std::string::npos) << e.what();
  }
  EXPECT_EQ(cluster.query_int(uri, "SELECT count(*) FROM pg_tables WHERE tablename LIKE 'wurlix%'"), 0);
}

// The game queue keeps what the loop put there across a reopening (a stop, a
// crash); a removed game is gone, a set-aside one stays in the file but no
// longer waits; each server sees only the games of its own destination.
TEST(GameQueue, KeepsGamesAcrossReopeningPerDestination) {
  TempDir dir("wurlix-queue");
  const std::string path = dir.file("data/queue.sqlite3");
  const PendingGame a{"key-a", {{"Anna", 100}, {"Ben", 90}}}, b{"key-b", {{"Zo\u00eb \U0001F3B2", 80}}},
                    c{"key-c", {{"Carla", 70}}}, other{"key-o", {{"Olga", 60}}};
  {
    GameQueue queue(path, "postgresql://h/one");
    GameQueue elsewhere(path, "postgresql://h/two");
    ASSERT_TRUE(queue.add(a));
    ASSERT_TRUE(queue.add(b));
    ASSERT_TRUE(elsewhere.add(other));
    ASSERT_TRUE(queue.add(c));
    ASSERT_TRUE(queue.add(c));  // a second add of one game is one game
  }
  GameQueue queue(path, "postgresql://h/one");
  auto waiting = queue.waiting();
  ASSERT_EQ(waiting.size(), 3u);
  EXPECT_EQ(waiting[0].key, "key-a");
  ASSERT_EQ(waiting[0].scores.size(), 2u);
  EXPECT_EQ(waiting[0].scores[1].name, "Ben");
  EXPECT_EQ(waiting[0].scores[1].total, 90);
  EXPECT_EQ(waiting[1].scores[0].name, "Zo\u00eb \U0001F3B2");
  queue.remove("key-a");
  queue.set_aside("key-b", "refused: no emoji here");
  queue.checkpoint();
  waiting = queue.waiting();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].key, "key-c");
  EXPECT_EQ(sqlite_query_int(path, "SELECT count(*) FROM queued_score WHERE set_aside LIKE 'refused%'"), 1);
  EXPECT_EQ(GameQueue(path, "postgresql://h/two").waiting().size(), 1u);
}

TEST(GameQueue, RefusesAForeignFile) {
  TempDir dir("wurlix-queue");
  const std::string path = dir.file("notes.sqlite3");
  run_sql(path, "CREATE TABLE notes(text TEXT)");
  EXPECT_THROW(GameQueue(path, "x"), StoreError);
  EXPECT_EQ(sqlite_query_int(path, "SELECT count(*) FROM sqlite_master WHERE name = 'queued_score'"), 0);
}

}  // namespace
