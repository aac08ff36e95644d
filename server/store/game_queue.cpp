#include "server/store/game_queue.hpp"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace wurlix::server {

namespace {

constexpr const char* kInsertScore =
    "INSERT OR IGNORE INTO queued_score(destination, game_key, position, name, score, queued_at) "
    "VALUES(?1, ?2, ?3, ?4, ?5, strftime('%Y-%m-%dT%H:%M:%fZ','now'))";

// Runs a statement that returns no rows and resets it, also when it fails,
// so that it can run again.
void step_once(Statement& statement) {
  try {
    statement.step();
  } catch (const StoreError&) {
    statement.reset();
    throw;
  }
  statement.reset();
}

// Binds one score of `game` to an insert of kInsertScore.
void bind_score(Statement& insert, const std::string& destination, const PendingGame& game, std::size_t i) {
  insert.bind(1, destination);
  insert.bind(2, game.key);
  insert.bind(3, static_cast<long long>(i));
  insert.bind(4, game.scores[i].name);
  insert.bind(5, game.scores[i].total);
}

}  // namespace

std::string canonical_destination(const std::string& destination) {
  if (destination == ":memory:") return destination;
  if (read_store_address(destination).kind == StoreAddress::Kind::postgres) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(destination.c_str(), &error);
    if (!options) {
      PQfreemem(error);
      return destination;  // the log shows it masked already; compared as it stands
    }
    std::vector<std::string> settings;
    for (const PQconninfoOption* o = options; o->keyword; ++o) {
      if (o->val && *o->val && !is_secret_setting(o->keyword, o->dispchar))
        settings.push_back(std::string(o->keyword) + "=" + o->val);
    }
    PQconninfoFree(options);
    std::sort(settings.begin(), settings.end());
    std::string canonical = "postgresql:";
    for (const std::string& setting : settings) canonical += " " + setting;
    return canonical;
  }
  std::error_code error;
  const auto absolute = std::filesystem::absolute(destination, error);
  if (error) return destination;
  const auto resolved = std::filesystem::weakly_canonical(absolute, error);
  return (error ? absolute.lexically_normal() : resolved).string();
}

SqliteConnection GameQueue::open(int busy_timeout_ms, const char* synchronous) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  SqliteConnection db(raw);
  if (rc != SQLITE_OK) throw StoreError(sqlite_error(raw));
  if (sqlite3_db_readonly(raw, "main") == 1) throw StoreError("it is read-only");
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, busy_timeout_ms);
  exec_sql(raw, synchronous);
  return db;
}

GameQueue::GameQueue(const std::string& path, const std::string& destination)
    : path_(path), destination_(canonical_destination(destination)) {
  try {
    std::error_code error;
    const auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, error);
    if (error) throw StoreError("cannot create its folder: " + error.message());
    store_ = open(kBusyTimeoutMs, "PRAGMA synchronous=NORMAL");
    sqlite3* db = store_.get();
    if (owner_of(db, kQueueApplicationId) == FileOwner::foreign)
      throw StoreError("this is not a wurlix game queue; it is left untouched (choose another file with --game-queue)");
    {
      Statement wal(db, "PRAGMA journal_mode=WAL");
      wal.step();
      if (wal.column_text(0) != "wal") throw StoreError("the journal mode stays " + wal.column_text(0) + " instead of wal");
    }
    exec_sql(db,
             "BEGIN IMMEDIATE;"
             "CREATE TABLE IF NOT EXISTS queued_score(id INTEGER PRIMARY KEY, destination TEXT NOT NULL,"
             "  game_key TEXT NOT NULL, position INTEGER NOT NULL, name TEXT NOT NULL, score INTEGER NOT NULL,"
             "  queued_at TEXT NOT NULL, set_aside TEXT, UNIQUE(game_key, position));"
             "CREATE INDEX IF NOT EXISTS queued_by_destination ON queued_score(destination, id);"
             "PRAGMA application_id=" + std::to_string(kQueueApplicationId) + ";"
             "PRAGMA user_version=" + std::to_string(kQueueSchemaVersion) + ";"
             "COMMIT;");
    adopt_other_spellings(db);
    select_ = std::make_unique<Statement>(
        db, "SELECT game_key, name, score FROM queued_score WHERE destination = ?1 AND set_aside IS NULL ORDER BY id");
    remove_ = std::make_unique<Statement>(db, "DELETE FROM queued_score WHERE game_key = ?1");
    store_add_ = std::make_unique<Statement>(db, kInsertScore);
    set_aside_ = std::make_unique<Statement>(db, "UPDATE queued_score SET set_aside = ?2 WHERE game_key = ?1");

    // The loop's connection: no fsync, no checkpoint (see the class comment).
    loop_ = open(kQueueLoopBusyTimeoutMs, "PRAGMA synchronous=OFF");
    exec_sql(loop_.get(), "PRAGMA wal_autocheckpoint=0");
    add_ = std::make_unique<Statement>(loop_.get(), kInsertScore);
  } catch (const StoreError& e) {
    throw StoreError("cannot use the game queue " + path + ": " + e.what());
  }
}

GameQueue::~GameQueue() {
  // Statements go before the connections that prepared them.
  add_.reset();
  select_.reset(), remove_.reset(), set_aside_.reset(), store_add_.reset();
}

void GameQueue::insert(sqlite3* db, Statement& insert, std::span<const PendingGame> games) {
  exec_sql(db, "BEGIN IMMEDIATE");
  try {
    for (const PendingGame& game : games) {
      for (std::size_t i = 0; i < game.scores.size(); ++i) {
        bind_score(insert, destination_, game, i);
        step_once(insert);
      }
    }
    exec_sql(db, "COMMIT");
  } catch (const StoreError&) {
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

bool GameQueue::add(std::span<const PendingGame> games) {
  try {
    insert(loop_.get(), *add_, games);
    return true;
  } catch (const StoreError&) {
    return false;
  }
}

void GameQueue::add_from_store_thread(const PendingGame& game) {
  insert(store_.get(), *store_add_, std::span<const PendingGame>(&game, 1));
}

std::vector<PendingGame> GameQueue::waiting() {
  std::vector<PendingGame> games;
  select_->bind(1, destination_);
  try {
    while (select_->step()) {
      std::string key = select_->column_text(0);
      if (games.empty() || games.back().key != key) games.push_back({std::move(key), {}});
      games.back().scores.push_back({select_->column_text(1), static_cast<int>(select_->column_int(2))});
    }
  } catch (const StoreError&) {
    select_->reset();
    throw;
  }
  select_->reset();
  return games;
}

void GameQueue::remove(const std::string& key) {
  remove_->bind(1, key);
  step_once(*remove_);
}

void GameQueue::set_aside(const std::string& key, const std::string& reason) {
  set_aside_->bind(1, key);
  set_aside_->bind(2, reason);
  step_once(*set_aside_);
}

void GameQueue::adopt_other_spellings(sqlite3* db) {
  std::vector<std::string> spellings;
  {
    Statement distinct(db, "SELECT DISTINCT destination FROM queued_score WHERE destination != ?1");
    distinct.bind(1, destination_);
    while (distinct.step()) spellings.push_back(distinct.column_text(0));
  }
  Statement adopt(db, "UPDATE queued_score SET destination = ?1 WHERE destination = ?2");
  for (const std::string& spelling : spellings) {
    if (canonical_destination(spelling) != destination_) continue;
    adopt.bind(1, destination_);
    adopt.bind(2, spelling);
    step_once(adopt);
  }
}

std::vector<GameQueue::Elsewhere> GameQueue::waiting_elsewhere() {
  Statement others(store_.get(),
                   "SELECT destination, count(DISTINCT game_key) FROM queued_score "
                   "WHERE destination != ?1 AND set_aside IS NULL GROUP BY destination ORDER BY min(id)");
  others.bind(1, destination_);
  std::vector<Elsewhere> found;
  while (others.step()) found.push_back({others.column_text(0), others.column_int(1)});
  return found;
}

void GameQueue::checkpoint() {
  // PASSIVE: never waits for the loop's connection.
  if (sqlite3_wal_checkpoint_v2(store_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) != SQLITE_OK)
    throw StoreError(sqlite_error(store_.get()));
}

}  // namespace wurlix::server
