// The game queue file of the real server: a game whose end a player saw is in
// it, even when the server is killed that moment; games queued under one
// spelling of the highscores are written under another.

#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/sqlite_query.hpp"

namespace {

using namespace wurlix::testing;
using wurlix::test::sqlite_query_int;
using wurlix::test::TempDir;

// Holds an SQLite file's lock as another program would, so that the server
// can write nothing into it while it lives.
class LockedFile {
 public:
  explicit LockedFile(const std::string& path) {
    sqlite3_open(path.c_str(), &db_);
    sqlite3_busy_timeout(db_, 10000);  // the server may be writing a game of an earlier run
    locked_ = sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~LockedFile() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  bool locked() const { return locked_; }

 private:
  sqlite3* db_ = nullptr;
  bool locked_ = false;
};

long long queued_games_of(const std::string& queue, const std::string& name) {
  return sqlite_query_int(queue, "SELECT count(DISTINCT game_key) FROM queued_score WHERE name = '" + name + "'");
}

long long scores_of(const std::string& highscores, const std::string& name) {
  return sqlite_query_int(highscores, "SELECT count(*) FROM score WHERE name = '" + name + "'");
}

// Plays a game alone as "Anna" on a server that is stopped after it, with the
// highscores locked throughout, so that the game is left waiting in the queue.
void leave_a_game_queued(const std::string& highscores, const std::string& queue) {
  ServerProcess server({"--highscores", highscores, "--game-queue", queue, "--max-players", "1"});
  const LockedFile lock(highscores);
  ASSERT_TRUE(lock.locked());
  LineClient player(server.port());
  ASSERT_EQ(player.join("Anna"), "Anna");
  ASSERT_TRUE(play_annas_game(player, "Anna").has_value()) << server.log();
  server.stop();
}

TEST(ServerGameQueue, AGameWhoseEndAPlayerSawSurvivesAKillAtThatMoment) {
  const TempDir dir("wurlix-queue");
  const std::string highscores = dir.file("highscores.sqlite3");
  const std::string queue = dir.file("game_queue.sqlite3");
  for (int round = 1; round <= 6; ++round) {
    const std::string name = "Anna" + std::to_string(round);
    ServerProcess server({"--highscores", highscores, "--game-queue", queue, "--max-players", "1", "--seed",
                          std::to_string(round)});
    {
      // The highscores stay locked until the server is gone: only the queue can hold the game.
      const LockedFile lock(highscores);
      ASSERT_TRUE(lock.locked());
      LineClient anna(server.port());
      ASSERT_EQ(anna.join(name), name);
      const auto over = play_annas_game(anna, name);
      server.signal(SIGKILL);  // the moment she sees the end
      ASSERT_TRUE(over.has_value()) << server.log();
      ASSERT_FALSE(server.wait_exit(10s) == std::nullopt);
    }
    EXPECT_EQ(queued_games_of(queue, name), 1) << "round " << round << "\n" << server.log();
  }
}

// Where the highscores are, spelled another way than the first server spelled them.
struct Spelling {
  const char* label;
  std::string (*of)(const std::filesystem::path& dir);
};

void PrintTo(const Spelling& row, std::ostream* out) { *out << row.label; }

class QueuedUnderAnotherSpelling : public ::testing::TestWithParam<Spelling> {};

TEST_P(QueuedUnderAnotherSpelling, IsWrittenByTheNextServer) {
  const TempDir dir("wurlix-queue");
  std::filesystem::create_directory(dir.path() / "sub");
  std::filesystem::create_directory_symlink(dir.path(), dir.path() / "link");
  const std::string highscores = dir.file("highscores.sqlite3");
  const std::string queue = dir.file("game_queue.sqlite3");
  leave_a_game_queued(highscores, queue);
  ASSERT_EQ(queued_games_of(queue, "Anna"), 1);
  ASSERT_EQ(scores_of(highscores, "Anna"), 0);

  ServerProcess again({"--highscores", GetParam().of(dir.path()), "--game-queue", queue, "--max-players", "1"});
  EXPECT_TRUE(again.log_contains("1 game(s) from an earlier run wait in the game queue")) << again.log();
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       scores_of(highscores, "Anna") != 1 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(scores_of(highscores, "Anna"), 1) << again.log();
  EXPECT_FALSE(again.sanitizer_reported()) << again.log();
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, QueuedUnderAnotherSpelling,
    ::testing::Values(
        Spelling{"dot", [](const std::filesystem::path& d) { return (d / "." / "highscores.sqlite3").string(); }},
        Spelling{"dot_dot", [](const std::filesystem::path& d) { return (d / "sub/../highscores.sqlite3").string(); }},
        Spelling{"double_slash", [](const std::filesystem::path& d) { return d.string() + "//highscores.sqlite3"; }},
        Spelling{"symlink", [](const std::filesystem::path& d) { return (d / "link/highscores.sqlite3").string(); }}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ServerGameQueue, SaysAtStartWhatWaitsForOtherHighscores) {
  const TempDir dir("wurlix-queue");
  const std::string highscores = dir.file("highscores.sqlite3");
  const std::string queue = dir.file("game_queue.sqlite3");
  leave_a_game_queued(highscores, queue);
  ASSERT_EQ(queued_games_of(queue, "Anna"), 1);
  ServerProcess other({"--highscores", dir.file("other.sqlite3"), "--game-queue", queue});
  EXPECT_TRUE(other.log_contains("1 game(s) in the game queue " + queue +
                                 " wait for other highscores, which this server does not write: " + highscores +
                                 " (1)"))
      << other.log();
  EXPECT_EQ(queued_games_of(queue, "Anna"), 1);  // still there for their own server
}

// The queue on a small file system of its own (a tmpfs in the server's own
// mount namespace), which the test fills once the server runs.
TEST(ServerGameQueue, AFullDiskIsLoggedOnceWithTheGamesItConcerns) {
  // Root, and a root that is a mount of its own (not so in a chroot).
  if (::geteuid() != 0 || std::system("unshare --mount --propagation private true 2>/dev/null") != 0)
    GTEST_SKIP() << "no mount namespace of the server's own here (needs root outside a chroot): the full disk is "
                    "not tried";
  const TempDir dir("wurlix-queue");
  const std::string highscores = dir.file("highscores.sqlite3");
  const std::string small = dir.file("small");
  std::filesystem::create_directory(small);
  Launch launch;
  launch.prefix = {"unshare", "--mount", "--propagation", "private",
                   "sh", "-c", "mount -t tmpfs -o size=1m tmpfs \"$0\" && exec \"$@\"", small};
  const std::string queue = small + "/game_queue.sqlite3";
  ServerProcess server({"--highscores", highscores, "--game-queue", queue, "--max-players", "1"}, launch);
  const std::string filler = "/proc/" + std::to_string(server.pid()) + "/root" + small + "/filler";
  {
    std::ofstream fill(filler, std::ios::binary);
    const std::string block(4096, 'x');
    while (fill.write(block.data(), static_cast<std::streamsize>(block.size())) && fill.flush()) {
    }
  }
  {
    const LockedFile lock(highscores);  // only the queue could keep them now
    ASSERT_TRUE(lock.locked());
    for (const char* name : {"Anna", "Ben"}) {
      LineClient player(server.port());
      ASSERT_EQ(player.join(name), name);
      ASSERT_TRUE(play_annas_game(player, name).has_value()) << server.log();
    }
    EXPECT_TRUE(server.log_contains("cannot put the game of \"Anna\" into the game queue " + queue +
                                    ": database or disk is full; it, and every later game while this lasts, is kept "
                                    "in memory only until the highscores take it, and lost if the server stops before"))
        << server.log();
  }
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       scores_of(highscores, "Ben") != 1 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(scores_of(highscores, "Anna"), 1) << server.log();
  EXPECT_EQ(scores_of(highscores, "Ben"), 1) << server.log();
  EXPECT_EQ(server.log().find("cannot put the game of \"Ben\""), std::string::npos) << "logged once";

  std::filesystem::remove(filler);
  LineClient cem(server.port());
  ASSERT_EQ(cem.join("Cem"), "Cem");
  ASSERT_TRUE(play_annas_game(cem, "Cem").has_value()) << server.log();
  EXPECT_TRUE(server.log_contains("the game queue " + queue +
                                  " takes games again; 2 game(s) were kept in memory only meanwhile", 10s))
      << server.log();
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

}  // namespace
