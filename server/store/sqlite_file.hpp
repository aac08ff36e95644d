#pragma once

#include <memory>
#include <string>

#include "server/store/highscore_backend.hpp"

struct sqlite3;
struct sqlite3_stmt;

// What the server's two SQLite files (the highscores, SqliteStore, and the
// game queue, GameQueue) are handled with alike.
namespace wurlix::server {

// How long the store thread waits for another program's lock before it counts
// the file as unavailable and retries later; the game stays queued meanwhile.
inline constexpr int kBusyTimeoutMs = 1000;

// Closes a connection; statements prepared on it must be gone first.
struct SqliteCloser {
  void operator()(sqlite3* db) const;
};
using SqliteConnection = std::unique_ptr<sqlite3, SqliteCloser>;

// SQLite's message for the latest failure on `db`.
std::string sqlite_error(sqlite3* db);

// Runs statements that return no rows; throws StoreError with SQLite's message.
void exec_sql(sqlite3* db, const std::string& sql);

// Whose a file is, by the application id in its header: ours, empty (no id,
// nothing in it; ours to set up), or another program's, never to be written.
enum class FileOwner { ours, empty, foreign };
FileOwner owner_of(sqlite3* db, int application_id);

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

}  // namespace wurlix::server
