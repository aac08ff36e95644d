#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/store/highscore_backend.hpp"
#include "server/store/sqlite_file.hpp"

namespace wurlix::server {

// "WRLX": marks a highscore file as ours in the SQLite header.
inline constexpr int kApplicationId = 0x57524C58;
// 2: games carry their key (game.game_key), so that a game written again is stored once.
inline constexpr int kSchemaVersion = 2;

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
  void exec(const std::string& sql) { exec_sql(db_.get(), sql); }
  void check_and_create();
  void add_game_keys();

  std::string path_;
  SqliteConnection db_;
  std::unique_ptr<Statement> insert_game_, insert_score_, select_top_, begin_, commit_, rollback_;
};

}  // namespace wurlix::server
