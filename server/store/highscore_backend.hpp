#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "server/game/scoreboard.hpp"

namespace wurlix::server {

// Why a store operation failed, which decides what becomes of the game.
enum class StoreFault {
  unavailable,  // down, slow, locked, out of space: the same game may succeed later
  refused,      // the database will never take this game as it is (its content)
};

// Raised when the highscores cannot be used; the message says why and names
// the file or database (never a password), which is left as it was.
class StoreError : public std::runtime_error {
 public:
  explicit StoreError(const std::string& what, StoreFault fault = StoreFault::unavailable)
      : std::runtime_error(what), fault_(fault) {}
  StoreFault fault() const { return fault_; }

 private:
  StoreFault fault_;
};

// A line for the server's log.
using StoreLog = std::function<void(const std::string&)>;

// One finished game on its way into the store. `key` is unique per game, so
// that a game written again (a lost answer, a queue replayed after a crash)
// is stored once.
struct PendingGame {
  std::string key;
  std::vector<FinalScore> scores;
};

// 128 random bits as hex, the key of a new game.
std::string new_game_key();

// One highscore database, used by one thread at a time (HighscoreService's
// store thread); every call may wait on the database.
class HighscoreBackend {
 public:
  virtual ~HighscoreBackend() = default;
  // Where the highscores are, for the log; a password is masked.
  virtual std::string where() const = 0;
  // The best kHighscoreListLength entries, highest first, ties earlier first;
  // throws StoreError.
  virtual std::vector<Highscore> read_top() = 0;
  // One game in one transaction (all of it or nothing); a game whose key is
  // already there counts as written. Throws StoreError.
  virtual void write_game(const PendingGame& game) = 0;

  // A descriptor that turns readable when the database may have news (a game
  // another server wrote), or -1 when there is nothing to watch (SQLite, or
  // no connection just now).
  virtual int news_descriptor() const { return -1; }
  // Takes in what arrived, without waiting; true when a game written
  // elsewhere may be missing from the last list read: a notification of one,
  // or a connection lost, with whatever notifications it would have brought.
  virtual bool take_news() { return false; }
};

// What a --highscores value names. Anything that looks like a connection
// string is a PostgreSQL database or no database at all; only a plain path is
// an SQLite file, so that no password ends up in a file's name.
struct StoreAddress {
  enum class Kind { sqlite, postgres, refused };
  Kind kind = Kind::refused;
  // sqlite: the file or ":memory:"; postgres: what libpq is given (a URI with
  // its scheme in lower case, or libpq's "key=value" form).
  std::string text;
  // refused: why, in words that show nothing of the value (it may hold a password).
  std::string fault;
};

// Reads `text` as StoreAddress: white space around it is dropped for a URI
// or key=value form and refused around a path; a scheme (case-insensitive)
// postgresql:// or postgres:// and a text that starts "keyword =" are for
// libpq, and refused when libpq cannot read them; any other "scheme:" (a
// postgresql:/ with one slash, user:password@host) or a postgresql// is
// refused.
StoreAddress read_store_address(std::string_view text);

// `conninfo` (a URI or the key=value form) as libpq reads it, rebuilt for the
// log as a postgresql:// (or postgres://) URI with every password-bearing
// value replaced by "***"; nullopt for text libpq cannot read, or reads with
// an '@' outside the user info (a password it misread).
std::optional<std::string> masked_uri(std::string_view conninfo);
// Whether a libpq connection setting, by its keyword and its display flags,
// carries a secret (a password), which is never shown or stored.
bool is_secret_setting(const char* keyword, const char* dispchar);
// masked_uri, or a placeholder that shows nothing of the text.
std::string mask_password(std::string_view conninfo);

// The store that `text` names (read_store_address): a PostgreSQL database, or
// an SQLite file (its folder is created; ":memory:" keeps nothing). Throws
// StoreError when it cannot be used; the message names the file or the
// database's host and name, never a password.
std::unique_ptr<HighscoreBackend> open_highscores(const std::string& text);

}  // namespace wurlix::server
