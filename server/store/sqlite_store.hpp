#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/store/highscore_backend.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace wurlix::server {

// "WRLX": marks a highscore file as ours in the SQLite header.
inline constexpr int kApplicationId = 0x57524C58;
// 2: games carry their key (game.game_key), so that a game written again is stored once.
inline constexpr int kSchemaVersion = 2;
// How long the store thread waits for another program's lock before it counts
// the file as unavailable and retries later; the game stays queued meanwhile.
inline constexpr int kBusyTimeoutMs = 1000;

// Owns one prepared statement; reset after every use so it can run again.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql);
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  void bind(int index, long long value);
  void bind(int index, const std::string& value);
  // True while a row is there; throws StoreError on failure, StoreFault::refused
  // when SQLite refuses the values themselves (a constraint, a type, a size).
  bool step();
  long long column_int(int index) const;
  std::string column_text(int index) const;
  void reset();

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Highscores in an SQLite file (WAL): one transaction per finished game, so a
// crash at any moment leaves either all of a game's scores or none of them.
class SqliteStore : public HighscoreBackend {
 public:
  // Opens or creates the file (":memory:" keeps nothing). Throws StoreError
  // when it cannot be opened, belongs to something else, or cannot be written
  // (a read-only file, a folder without write permission, no WAL journal).
  explicit SqliteStore(const std::string& path);
  ~SqliteStore() override;

  std::string where() const override { return path_; }
  std::vector<Highscore> read_top() override;
  void write_game(const PendingGame& game) override;

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  void exec(const char* sql);
  void check_and_create();
  void add_game_keys();

  std::string path_;
  std::unique_ptr<sqlite3, Closer> db_;
  std::unique_ptr<Statement> insert_game_, insert_score_, select_top_, begin_, commit_, rollback_;
};

}  // namespace wurlix::server
