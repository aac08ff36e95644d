#include "server/store/sqlite_store.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

namespace wurlix::server {

namespace {

bool in_memory(const std::string& path) { return path == ":memory:"; }

// SQLite creates its journal and WAL files next to the database, so the
// folder must take new files, not only the file itself be writable.
void check_folder_writable(const std::string& path) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    throw StoreError("cannot use the highscore file " + path + ": its folder " + folder.string() +
                     " cannot be written (SQLite keeps its journal there)");
}

}  // namespace

SqliteStore::SqliteStore(const std::string& path) : path_(path) {
  if (!in_memory(path)) check_folder_writable(path);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  db_.reset(raw);
  if (rc != SQLITE_OK)
    throw StoreError("cannot open the highscore file " + path + ": " + sqlite_error(raw));
  // SQLite falls back to reading only when the file does not let it write.
  if (sqlite3_db_readonly(raw, "main") == 1)
    throw StoreError("cannot use the highscore file " + path + ": it is read-only");
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  try {
    check_and_create();
    // WAL: readers never block the one writer, and a commit is atomic on disk.
    // The pragma answers with the mode now in force ("memory" for :memory:).
    Statement wal(raw, "PRAGMA journal_mode=WAL");
    wal.step();
    const std::string mode = wal.column_text(0);
    const std::string wanted = in_memory(path) ? "memory" : "wal";
    if (mode != wanted) throw StoreError("the journal mode stays " + mode + " instead of " + wanted);
    exec("PRAGMA synchronous=FULL");
    insert_game_ = std::make_unique<Statement>(
        raw, "INSERT INTO game(finished_at, players, game_key) VALUES(strftime('%Y-%m-%dT%H:%M:%fZ','now'), ?1, ?2) "
             "ON CONFLICT(game_key) DO NOTHING");
    insert_score_ = std::make_unique<Statement>(raw, "INSERT INTO score(game_id, name, score) VALUES(?1, ?2, ?3)");
    select_top_ = std::make_unique<Statement>(raw, "SELECT name, score FROM score ORDER BY score DESC, id ASC LIMIT ?1");
    begin_ = std::make_unique<Statement>(raw, "BEGIN IMMEDIATE");
    commit_ = std::make_unique<Statement>(raw, "COMMIT");
    rollback_ = std::make_unique<Statement>(raw, "ROLLBACK");
  } catch (const StoreError& e) {
    throw StoreError("cannot use the highscore file " + path + " (it is left as it was): " + e.what());
  }
  try {
    read_top();
  } catch (const StoreError& e) {
    throw StoreError("cannot read the highscore file " + path + ": " + e.what());
  }
}

SqliteStore::~SqliteStore() {
  // Statements go before the connection that prepared them.
  insert_game_.reset(), insert_score_.reset(), select_top_.reset();
  begin_.reset(), commit_.reset(), rollback_.reset();
}

// Reads only, until the file is known to be empty or ours: a foreign file is
// never written to.
void SqliteStore::check_and_create() {
  sqlite3* db = db_.get();
  const FileOwner owner = owner_of(db, kApplicationId);
  if (owner == FileOwner::ours) {
    Statement version(db, "PRAGMA user_version");
    version.step();
    if (version.column_int(0) > kSchemaVersion)
      throw StoreError("written by a newer wurlix-server (schema " + std::to_string(version.column_int(0)) +
                       "); it is left untouched");
    if (version.column_int(0) < 2) add_game_keys();
    return;
  }
  if (owner == FileOwner::foreign)
    throw StoreError("this is not a wurlix highscore file; it is left untouched (choose another file with --highscores)");

  exec("BEGIN IMMEDIATE");
  try {
    Statement recount(db, "SELECT count(*) FROM sqlite_master");
    recount.step();
    if (recount.column_int(0) != 0) throw StoreError("the file changed while it was being set up");
    exec(
        "CREATE TABLE game(id INTEGER PRIMARY KEY, finished_at TEXT NOT NULL, players INTEGER NOT NULL,"
        "                  game_key TEXT UNIQUE);"
        "CREATE TABLE score(id INTEGER PRIMARY KEY, game_id INTEGER NOT NULL REFERENCES game(id),"
        "                   name TEXT NOT NULL, score INTEGER NOT NULL);"
        "CREATE INDEX score_rank ON score(score DESC, id);"
        "PRAGMA application_id=" + std::to_string(kApplicationId) + ";"
        "PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";");
    exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// Games of schema 1 have no key; they stay as they are (NULLs are distinct).
void SqliteStore::add_game_keys() {
  exec("BEGIN IMMEDIATE");
  try {
    exec("ALTER TABLE game ADD COLUMN game_key TEXT;"
         "CREATE UNIQUE INDEX game_key ON game(game_key);"
         "PRAGMA user_version=2;");
    exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

std::vector<Highscore> SqliteStore::read_top() {
  std::vector<Highscore> list;
  try {
    select_top_->bind(1, kHighscoreListLength);
    while (select_top_->step())
      list.push_back({select_top_->column_text(0), static_cast<int>(select_top_->column_int(1))});
  } catch (const StoreError&) {
    select_top_->reset();
    throw;
  }
  select_top_->reset();
  return list;
}

// One transaction: all of the game's scores or none. A game whose key is
// already there was written before (a queue replayed after a crash).
void SqliteStore::write_game(const PendingGame& game) {
  const std::vector<FinalScore>& scores = game.scores;
  try {
    begin_->step();
    begin_->reset();
  } catch (const StoreError&) {
    begin_->reset();
    throw;
  }
  try {
    insert_game_->bind(1, static_cast<long long>(scores.size()));
    insert_game_->bind(2, game.key);
    insert_game_->step();
    insert_game_->reset();
    if (sqlite3_changes(db_.get()) == 0) {
      rollback_->step();
      rollback_->reset();
      return;
    }
    const long long game_id = sqlite3_last_insert_rowid(db_.get());
    for (const auto& s : scores) {
      insert_score_->bind(1, game_id);
      insert_score_->bind(2, s.name);
      insert_score_->bind(3, s.total);
      insert_score_->step();
      insert_score_->reset();
    }
    commit_->step();
    commit_->reset();
  } catch (const StoreError&) {
    insert_game_->reset(), insert_score_->reset(), commit_->reset();
    if (!sqlite3_get_autocommit(db_.get())) {
      rollback_->step();
      rollback_->reset();
    }
    throw;
  }
}

}  // namespace wurlix::server
