#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/game/scoreboard.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace wurlix::server {

// Raised when the highscore file cannot be used; the message says why and
// names the file, which is left as it was.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "WRLX": marks a highscore file as ours in the SQLite header.
inline constexpr int kApplicationId = 0x57524C58;
inline constexpr int kSchemaVersion = 1;
// How long a write waits for another program's lock: it runs on the event
// loop's thread, so a locked file must never hold play up for long.
inline constexpr int kBusyTimeoutMs = 100;

// Owns one prepared statement; reset after every use so it can run again.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql);
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  void bind(int index, long long value);
  void bind(int index, const std::string& value);
  bool step();  // true while a row is there; throws StoreError on failure
  long long column_int(int index) const;
  std::string column_text(int index) const;
  void reset();

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Highscores in an SQLite file (WAL): one transaction per finished game, so a
// crash at any moment leaves either all of a game's scores or none of them.
// A game that cannot be written (the file locked by another program, say) is
// kept in memory and written with the next game, or by write_unsaved.
class HighscoreStore : public Scoreboard {
 public:
  // Opens or creates the file (":memory:" keeps nothing). Throws StoreError
  // when it cannot be opened, belongs to something else, or cannot be written
  // (a read-only file, a folder without write permission, no WAL journal).
  explicit HighscoreStore(const std::string& path);
  ~HighscoreStore() override;

  std::vector<Highscore> top() override;
  // Writes this game and every game kept from failed writes before it; false
  // when any is still unwritten (then kept for the next try).
  bool record_game(const std::vector<FinalScore>& scores) override;
  std::string last_error() const override { return last_error_; }
  // Writes the games kept from failed writes; true when none is left.
  bool write_unsaved();
  std::size_t unsaved_games() const { return unsaved_.size(); }

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  void exec(const char* sql);
  void check_and_create();
  void write_game(const std::vector<FinalScore>& scores);

  std::string path_;
  std::unique_ptr<sqlite3, Closer> db_;
  std::unique_ptr<Statement> insert_game_, insert_score_, select_top_, begin_, commit_, rollback_;
  std::vector<Highscore> cached_top_;
  std::vector<std::vector<FinalScore>> unsaved_;  // oldest first
  std::string last_error_;
};

}  // namespace wurlix::server
