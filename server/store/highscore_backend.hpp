#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "server/game/scoreboard.hpp"

namespace wurlix::server {

// Raised when the highscores cannot be used; the message says why and names
// the file or database (never a password), which is left as it was.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A line for the server's log.
using StoreLog = std::function<void(const std::string&)>;

// One finished game on its way into the store. `key` is unique per game, so
// that a write retried after a lost answer never stores the game twice.
struct PendingGame {
  std::string key;
  std::vector<FinalScore> scores;
};

// What the server needs of a highscore store, whichever database holds it.
// The retry of games that could not be written and the last list read are
// kept here, the same for every backend: a game is written whole in one
// transaction or kept in memory (oldest first) and written with the next game
// or by write_unsaved; top() shows the last list read when reading fails.
class HighscoreBackend : public Scoreboard {
 public:
  std::vector<Highscore> top() final;
  // Writes this game and every game kept from failed writes before it; false
  // when any is still unwritten (then kept for the next try).
  bool record_game(const std::vector<FinalScore>& scores) final;
  std::string last_error() const final { return last_error_; }
  // Writes the games kept from failed writes; true when none is left.
  bool write_unsaved();
  std::size_t unsaved_games() const { return unsaved_.size(); }
  // Where the highscores are, for the log; a password is masked.
  virtual std::string where() const = 0;

 protected:
  // The best kHighscoreListLength entries; throws StoreError.
  virtual std::vector<Highscore> read_top() = 0;
  // One game in one transaction (all of it or nothing); throws StoreError.
  virtual void write_game(const PendingGame& game) = 0;

 private:
  std::vector<Highscore> cached_top_;
  std::vector<PendingGame> unsaved_;  // oldest first
  std::string last_error_;
};

// Whether `text` names a PostgreSQL database (postgresql:// or postgres://).
bool is_postgres_uri(std::string_view text);

// `uri` with its password (user:PASSWORD@ and password=... in the query)
// replaced by "***", for the log.
std::string mask_password(std::string_view uri);

// The store that `text` names: a postgresql:// or postgres:// URI is a
// PostgreSQL database, anything else an SQLite file (its folder is created;
// ":memory:" keeps nothing). Throws StoreError when it cannot be used; the
// message names the file or the database's host and name, never a password.
// `log` receives the store's own lines (a connection lost or back).
std::unique_ptr<HighscoreBackend> open_highscores(const std::string& text, StoreLog log = {});

}  // namespace wurlix::server
