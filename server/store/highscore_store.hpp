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
class HighscoreStore : public Scoreboard {
 public:
  // Opens or creates the file (":memory:" keeps nothing). Throws StoreError
  // when it cannot be opened or belongs to something else.
  explicit HighscoreStore(const std::string& path);
  ~HighscoreStore() override;

  std::vector<Highscore> top() override;
  bool record_game(const std::vector<FinalScore>& scores) override;
  std::string last_error() const override { return last_error_; }

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  void exec(const char* sql);
  void check_and_create();

  std::string path_;
  std::unique_ptr<sqlite3, Closer> db_;
  std::unique_ptr<Statement> insert_game_, insert_score_, select_top_, begin_, commit_, rollback_;
  std::vector<Highscore> cached_top_;
  std::string last_error_;
};

}  // namespace wurlix::server
