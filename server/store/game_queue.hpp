#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "server/store/highscore_backend.hpp"
#include "server/store/sqlite_file.hpp"

namespace wurlix::server {

// One spelling for each destination: an SQLite file by its absolute path with
// "." and ".." and symbolic links resolved; a PostgreSQL database by libpq's
// reading of its URI or keywords, sorted, without the password.
std::string canonical_destination(const std::string& destination);

// "WRLQ": marks a game queue file as ours in the SQLite header.
inline constexpr int kQueueApplicationId = 0x57524C51;
inline constexpr int kQueueSchemaVersion = 1;
// The event loop's connection never waits for a lock: while the store
// thread commits (with an fsync) or another program holds the file, the game
// goes to the store thread unfiled, and the thread puts it in the file first.
inline constexpr int kQueueLoopBusyTimeoutMs = 0;

// Finished games not yet in the highscores, in a small SQLite file of their
// own, so that a stop, a crash or kill -9 during an outage loses none. Each
// row names its destination (HighscoreBackend::where()), so servers that share
// the file each write only their own games.
//
// Two connections, one per thread. The event loop's (add) commits with
// synchronous=OFF in WAL and never checkpoints: a commit is a write into the
// page cache without fsync, so the game survives SIGTERM and kill -9 at once
// (only a power cut could take it) and the loop never waits on the disk. The
// store thread's (everything else) commits with synchronous=NORMAL, without
// an fsync either, so that it holds the file's write lock for a moment only
// and the loop's add is rarely turned away busy; its checkpoint syncs the
// journal, the loop's rows with it, and then the file.
class GameQueue {
 public:
  // Games waiting for another destination than this server's, by destination.
  struct Elsewhere {
    std::string destination;
    long long games = 0;
  };

  // Opens or creates the file (its folder is created). Throws StoreError when
  // it cannot be opened or written, or is not a wurlix game queue. Rows
  // queued under another spelling of `destination` (a relative path, "./",
  // URI parameters in another order) are taken as this server's.
  GameQueue(const std::string& path, const std::string& destination);
  ~GameQueue();
  GameQueue(const GameQueue&) = delete;
  GameQueue& operator=(const GameQueue&) = delete;

  const std::string& path() const { return path_; }
  // The destination as rows name it: canonical_destination of the one given.
  const std::string& destination() const { return destination_; }

  // Event loop: puts the games in the file in one transaction; false when the
  // file is busy or failing (the caller keeps them and tries again later).
  bool add(std::span<const PendingGame> games);
  bool add(const PendingGame& game) { return add(std::span<const PendingGame>(&game, 1)); }

  // Store thread, and the start before it runs:
  // What add does, on this thread's connection, which waits for the lock.
  void add_from_store_thread(const PendingGame& game);
  // The games of this destination that wait, oldest first (set-aside ones not).
  std::vector<PendingGame> waiting();
  // The game is in the highscores now.
  void remove(const std::string& key);
  // The database refused the game; it stays in the file with the reason.
  void set_aside(const std::string& key, const std::string& reason);
  // Copies the journal into the file and syncs it.
  void checkpoint();
  // The games that wait for destinations this server does not write.
  std::vector<Elsewhere> waiting_elsewhere();

 private:
  SqliteConnection open(int busy_timeout_ms, const char* synchronous);
  // Renames the rows of other spellings of this destination to its canonical one.
  void adopt_other_spellings(sqlite3* db);
  // Puts `games` in the file in one transaction on `db` through `insert`
  // (a statement of that connection); throws StoreError.
  void insert(sqlite3* db, Statement& insert, std::span<const PendingGame> games);

  std::string path_;
  std::string destination_;
  SqliteConnection store_, loop_;  // store_ first: it creates the tables
  std::unique_ptr<Statement> add_;
  std::unique_ptr<Statement> select_, remove_, set_aside_, store_add_;
};

}  // namespace wurlix::server
