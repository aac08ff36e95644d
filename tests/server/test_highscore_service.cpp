#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/store/game_queue.hpp"
#include "server/store/highscore_service.hpp"
#include "server/store/sqlite_store.hpp"
#include "tests/support/files.hpp"
#include "tests/support/sqlite_query.hpp"

// The highscore service's store thread beside an event loop: hand-overs,
// hand-backs, outages, refused games, a close while games wait. Also built and
// run under ThreadSanitizer (the tsan preset).

namespace {

using wurlix::test::sqlite_query_int;

using namespace wurlix::server;
using namespace std::chrono_literals;
using wurlix::test::TempDir;

// The event loop of these tests: one thread running posted functions in order.
class Loop {
 public:
  Loop() : thread_([this](std::stop_token stop) { run(stop); }) {}
  ~Loop() {
    thread_.request_stop();
    wake_.notify_all();
  }

  void post(std::function<void()> fn) {
    {
      const std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    wake_.notify_all();
  }
  PostToLoop poster() {
    return [this](std::function<void()> fn) { post(std::move(fn)); };
  }
  // Runs `fn` on the loop and returns its result (bounded).
  template <class F>
  auto call(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    post([&task] { task(); });
    if (result.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the loop did not answer";
      std::abort();  // `task` is still referenced by the loop
    }
    return result.get();
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      if (queue_.empty()) {
        wake_.wait_for(lock, 50ms);
        continue;
      }
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::jthread thread_;  // last
};

// Log lines, from whichever thread.
class Log {
 public:
  StoreLog sink() {
    return [this](const std::string& line) {
      const std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
  }
  int count(const std::string& part) const {
    const std::lock_guard lock(mutex_);
    return static_cast<int>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
  std::string all() const {
    const std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& l : lines_) text += l + "\n";
    return text;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A database in memory that can be made unavailable and refuse names, and
// that has news (a pipe's byte) when a game is written elsewhere.
class FakeBackend : public HighscoreBackend {
 public:
  FakeBackend() {
    if (::pipe2(news_, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  }
  ~FakeBackend() override {
    ::close(news_[0]);
    ::close(news_[1]);
  }
  std::string where() const override { return "fake"; }
  int news_descriptor() const override { return news_[0]; }
  bool take_news() override {
    char bytes[16];
    bool news = false;
    while (::read(news_[0], bytes, sizeof bytes) > 0) news = true;
    return news;
  }
  // Another server's game: in the database, and news.
  void write_elsewhere(const PendingGame& game) {
    {
      const std::lock_guard lock(mutex_);
      if (keys.insert(game.key).second) written.push_back(game);
    }
    [[maybe_unused]] const ssize_t sent = ::write(news_[1], "n", 1);
  }
  std::vector<Highscore> read_top() override {
    const std::lock_guard lock(mutex_);
    if (down) throw StoreError("fake is down");
    std::vector<Highscore> list;
    for (const auto& game : written)
      for (const auto& s : game.scores) list.push_back({s.name, s.total});
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
    if (list.size() > 10) list.resize(10);
    return list;
  }
  void write_game(const PendingGame& game) override {
    const std::lock_guard lock(mutex_);
    ++tries;
    if (down_after == 0) {
      down = true;
      down_after = -1;
    }
    if (down) throw StoreError("fake is down");
    for (const auto& s : game.scores)
      if (s.name == refused_name) throw StoreError("fake refuses " + s.name, StoreFault::refused);
    if (keys.insert(game.key).second) written.push_back(game);
    if (down_after > 0) --down_after;
  }
  std::vector<std::string> written_names() {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& game : written) names.push_back(game.scores.front().name);
    return names;
  }

  std::atomic<bool> down{false};
  // Goes down by itself after this many more games written; -1: never.
  std::atomic<int> down_after{-1};
  std::atomic<int> tries{0};
  std::string refused_name;  // set before the service starts

 private:
  std::mutex mutex_;
  std::vector<PendingGame> written;
  std::set<std::string> keys;
  int news_[2] = {-1, -1};
};

// Passes everything on to `inner` and counts the games it took again: the
// stores drop a game whose key they hold, so only this shows one written twice.
class RewriteCounter : public HighscoreBackend {
 public:
  explicit RewriteCounter(std::unique_ptr<HighscoreBackend> inner) : inner_(std::move(inner)) {}
  std::string where() const override { return inner_->where(); }
  std::vector<Highscore> read_top() override { return inner_->read_top(); }
  void write_game(const PendingGame& game) override {
    inner_->write_game(game);  // a game it throws for was not taken
    const std::lock_guard lock(mutex_);
    if (!taken_.insert(game.key).second) ++rewrites_;
  }
  int rewrites() const {
    const std::lock_guard lock(mutex_);
    return rewrites_;
  }

 private:
  std::unique_ptr<HighscoreBackend> inner_;
  mutable std::mutex mutex_;
  std::set<std::string> taken_;
  int rewrites_ = 0;
};

ServiceSettings quick() {
  ServiceSettings s;
  s.refresh_every = 20ms;
  s.first_retry = 10ms;
  s.last_retry = 40ms;
  s.batch_size = 4;
  s.drain_at_close = 300ms;
  return s;
}

// Polls `done` until it holds (bounded).
template <class F>
bool within(std::chrono::milliseconds timeout, F done) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Polls `done` on the loop until it holds (bounded).
template <class F>
bool eventually(Loop& loop, F done, std::chrono::milliseconds timeout = 20s) {
  return within(timeout, [&] { return loop.call(done); });
}

// Another program's write lock on an SQLite file, held until released.
class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~FileLock() { release(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  void release() {
    if (!db_) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::vector<std::string> names_of(const std::vector<Highscore>& list) {
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e.name);
  return names;
}


// Many games handed over from the loop while the thread writes and re-reads:
// each is written once, the queue file empties, and the list shown is the
// database's. A game's own scores show at once, before they are written.
TEST(HighscoreService, ManyGamesAreWrittenOnceAndShownAtOnce) {
  TempDir dir("wurlix-service");
  const std::string scores = dir.file("scores.sqlite3"), queue_file = dir.file("queue.sqlite3");
  Loop loop;
  Log log;
  auto backend = std::make_unique<RewriteCounter>(std::make_unique<SqliteStore>(scores));
  const RewriteCounter& writes = *backend;
  auto queue = std::make_unique<GameQueue>(queue_file, scores);
  auto service = loop.call([&] {
    return std::make_unique<HighscoreService>(std::move(backend), std::move(queue), loop.poster(), log.sink(), quick());
  });
  constexpr int kGames = 120;
  for (int i = 0; i < kGames; ++i) {
    const auto shown = loop.call([&] {
      EXPECT_TRUE(service->record_game({{"P" + std::to_string(i), 1000 + i}, {"Q" + std::to_string(i), i}}));
      return service->top();
    });
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front().name, "P" + std::to_string(i));  // the best so far, before it is written
  }
  ASSERT_TRUE(eventually(loop, [&] { return service->unwritten() == 0; })) << log.all();
  EXPECT_EQ(sqlite_query_int(scores, "SELECT count(*) FROM game"), kGames);
  EXPECT_EQ(sqlite_query_int(scores, "SELECT count(*) FROM score"), 2 * kGames);
  EXPECT_EQ(writes.rewrites(), 0);
  EXPECT_EQ(sqlite_query_int(queue_file, "SELECT count(*) FROM queued_score"), 0);
  SqliteStore check(scores);
  const auto expected = names_of(check.read_top());
  EXPECT_TRUE(eventually(loop, [&] { return names_of(service->top()) == expected; }));
  EXPECT_EQ(loop.call([&] { return service->close(); }), 0u);
  loop.call([&] { service.reset(); return 0; });
  EXPECT_EQ(log.count("unavailable"), 0) << log.all();
}

// A game another server wrote reaches the list as soon as the backend has
// news of it, long before the refresh, and while the thread waits for nothing else.
TEST(HighscoreService, NewsOfAnotherServersGameBringsItAtOnce) {
  Loop loop;
  Log log;
  auto owned = std::make_unique<FakeBackend>();
  FakeBackend& fake = *owned;
  ServiceSettings settings = quick();
  settings.refresh_every = 1h;
  auto service = loop.call([&] {
    return std::make_unique<HighscoreService>(std::move(owned), nullptr, loop.poster(), log.sink(), settings);
  });
  loop.call([&] { return service->record_game({{"Anna", 120}}); });
  ASSERT_TRUE(eventually(loop, [&] { return service->unwritten() == 0; })) << log.all();
  for (const int score : {300, 80}) {
    fake.write_elsewhere({new_game_key(), {{"Eva " + std::to_string(score), score}}});
    EXPECT_TRUE(eventually(loop, [&] {
      const auto top = service->top();
      return std::any_of(top.begin(), top.end(), [&](const Highscore& h) { return h.score == score; });
    })) << score;
  }
  EXPECT_EQ(names_of(loop.call([&] { return service->top(); })),
            (std::vector<std::string>{"Eva 300", "Anna", "Eva 80"}));
  loop.call([&] { service.reset(); return 0; });
}

// A game the database refuses is set aside with one line, the reason kept in
// the queue file, and the games after it are written.
TEST(HighscoreService, RefusedGameIsSetAsideAndLaterGamesGoOn) {
  TempDir dir("wurlix-service");
  const std::string scores = dir.file("scores.sqlite3"), queue_file = dir.file("queue.sqlite3");
  Loop loop;
  Log log;
  auto backend = std::make_unique<SqliteStore>(scores);
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(scores.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER refuse BEFORE INSERT ON score WHEN NEW.name = 'Zo\u00eb \U0001F3B2' "
                           "BEGIN SELECT RAISE(ABORT, 'no dice in names'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto queue = std::make_unique<GameQueue>(queue_file, scores);
  auto service = loop.call([&] {
    return std::make_unique<HighscoreService>(std::move(backend), std::move(queue), loop.poster(), log.sink(), quick());
  });
  loop.call([&] {
    for (const char* name : {"Zo\u00eb \U0001F3B2", "Ben", "Carla"}) EXPECT_TRUE(service->record_game({{name, 100}}));
    return 0;
  });
  ASSERT_TRUE(eventually(loop, [&] { return service->unwritten() == 0; })) << log.all();
  EXPECT_EQ(sqlite_query_int(scores, "SELECT count(*) FROM score WHERE name IN ('Ben', 'Carla')"), 2);
  EXPECT_EQ(sqlite_query_int(scores, "SELECT count(*) FROM score"), 2);
  EXPECT_EQ(sqlite_query_int(queue_file, "SELECT count(*) FROM queued_score WHERE set_aside LIKE '%no dice in names%'"), 1);
  EXPECT_EQ(sqlite_query_int(queue_file, "SELECT count(*) FROM queued_score"), 1);
  EXPECT_EQ(log.count("refused the game of"), 1) << log.all();
  EXPECT_TRUE(eventually(loop, [&] { return names_of(service->top()) == std::vector<std::string>{"Ben", "Carla"}; }));
  loop.call([&] { service.reset(); return 0; });
}

// An outage: logged once however often the thread retries, games wait and
// show in the list (ties: the earlier entry first), and once the store is back
// they are written in order, each once, and that is logged once. It begins
// before the batch of games or in its middle, where the games written before
// it must not be handed back with the rest.
struct OutageCase {
  const char* label;
  int written_before;  // games of the batch the store takes before it goes down
};

void PrintTo(const OutageCase& c, std::ostream* out) { *out << c.label; }

class OutageTest : public ::testing::TestWithParam<OutageCase> {};

TEST_P(OutageTest, IsLoggedOnceAndTheGamesFollowInOrderEachOnce) {
  Loop loop;
  Log log;
  auto owned = std::make_unique<FakeBackend>();
  FakeBackend& fake = *owned;
  ASSERT_NO_THROW(fake.write_game({"old", {{"Old", 100}}}));
  auto counted = std::make_unique<RewriteCounter>(std::move(owned));
  const RewriteCounter& writes = *counted;
  auto service = loop.call([&] {
    return std::make_unique<HighscoreService>(std::move(counted), nullptr, loop.poster(), log.sink(), quick());
  });
  fake.down_after = GetParam().written_before;
  const int tries_then = fake.tries;
  loop.call([&] {  // one pass of the loop: one batch
    for (const char* name : {"Anna", "Ben", "Cleo"}) EXPECT_TRUE(service->record_game({{name, 100}}));
    return 0;
  });
  // Retried, with a backoff.
  EXPECT_TRUE(within(20s, [&] { return fake.tries >= tries_then + 4 + GetParam().written_before; }));
  EXPECT_EQ(log.count("highscores in fake unavailable: fake is down"), 1) << log.all();
  EXPECT_EQ(loop.call([&] { return names_of(service->top()); }),
            (std::vector<std::string>{"Old", "Anna", "Ben", "Cleo"}));
  EXPECT_EQ(loop.call([&] { return service->unwritten(); }), 3u - GetParam().written_before);

  fake.down = false;
  ASSERT_TRUE(eventually(loop, [&] { return service->unwritten() == 0; })) << log.all();
  EXPECT_EQ(fake.written_names(), (std::vector<std::string>{"Old", "Anna", "Ben", "Cleo"}));
  EXPECT_TRUE(eventually(loop, [&] { return log.count("reachable again") == 1; })) << log.all();
  EXPECT_EQ(log.count("unavailable"), 1) << log.all();
  EXPECT_EQ(writes.rewrites(), 0);
  loop.call([&] { service.reset(); return 0; });
}

INSTANTIATE_TEST_SUITE_P(Service, OutageTest,
                         ::testing::Values(OutageCase{"before_the_batch", 0}, OutageCase{"in_the_middle_of_a_batch", 1}),
                         [](const auto& info) { return std::string(info.param.label); });

// Closed while the store is down: the close gives up after a bounded try, and
// the games wait in the queue file; the next start writes them, each once.
TEST(HighscoreService, CloseDuringAnOutageKeepsTheGamesForTheNextStart) {
  TempDir dir("wurlix-service");
  const std::string queue_file = dir.file("queue.sqlite3");
  Loop loop;
  Log log;
  {
    auto owned = std::make_unique<FakeBackend>();
    FakeBackend& fake = *owned;
    auto service = loop.call([&] {
      return std::make_unique<HighscoreService>(std::move(owned), std::make_unique<GameQueue>(queue_file, "fake"),
                                                loop.poster(), log.sink(), quick());
    });
    fake.down = true;
    loop.call([&] {
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(service->record_game({{"G" + std::to_string(i), i}}));
      return 0;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(loop.call([&] { return service->close(); }), 5u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // bounded, not a speed claim
    loop.call([&] { service.reset(); return 0; });
  }
  EXPECT_EQ(sqlite_query_int(queue_file, "SELECT count(DISTINCT game_key) FROM queued_score"), 5);
  auto owned = std::make_unique<FakeBackend>();
  FakeBackend& fake = *owned;
  auto counted = std::make_unique<RewriteCounter>(std::move(owned));
  const RewriteCounter& writes = *counted;
  auto service = loop.call([&] {
    return std::make_unique<HighscoreService>(std::move(counted), std::make_unique<GameQueue>(queue_file, "fake"),
                                              loop.poster(), log.sink(), quick());
  });
  EXPECT_EQ(log.count("5 game(s) from an earlier run"), 1) << log.all();
  // Shown from the start, written or not.
  EXPECT_EQ(loop.call([&] { return names_of(service->top()); }),
            (std::vector<std::string>{"G4", "G3", "G2", "G1", "G0"}));
  ASSERT_TRUE(eventually(loop, [&] { return service->unwritten() == 0; })) << log.all();
  EXPECT_EQ(fake.written_names(), (std::vector<std::string>{"G0", "G1", "G2", "G3", "G4"}));
  EXPECT_EQ(writes.rewrites(), 0);
  EXPECT_EQ(sqlite_query_int(queue_file, "SELECT count(*) FROM queued_score"), 0);
  loop.call([&] { service.reset(); return 0; });
}

// Another program holds the queue file's write lock as games end, and the
// store is down: the loop does not wait for the file, and the store thread
// puts the games into it once the lock is gone, before it writes them. Once
// the store is back they are written, each once, and leave the file.
TEST(HighscoreService, GamesTheLoopCouldNotFileReachTheQueueFileThroughTheStoreThread) {
  TempDir dir("wurlix-service");
  const std::string queue_file = dir.file("queue.sqlite3");
  Loop loop;
  Log log;
  auto owned = std::make_unique<FakeBackend>();
  FakeBackend& fake = *owned;
  auto counted = std::make_unique<RewriteCounter>(std::move(owned));
  const RewriteCounter& writes = *counted;
  auto queue = std::make_unique<GameQueue>(queue_file, "fake");
  FileLock lock(queue_file);
  auto service = loop.call([&] {
    return std::make_unique<HighscoreService>(std::move(counted), std::move(queue), loop.poster(), log.sink(), quick());
  });
  fake.down = true;
  loop.call([&] {
    for (const char* name : {"Anna", "Ben"}) EXPECT_TRUE(service->record_game({{name, 100}}));
    return 0;
  });
  // The store thread found the file busy too, and waited for it in vain.
  ASSERT_TRUE(within(20s, [&] { return log.count("cannot put the game of \"Anna\" into the game queue") > 0; }))
      << log.all();
  EXPECT_EQ(sqlite_query_int(queue_file, "SELECT count(*) FROM queued_score"), 0);

  lock.release();
  EXPECT_TRUE(within(20s, [&] {
    return sqlite_query_int(queue_file, "SELECT count(DISTINCT game_key) FROM queued_score") == 2;
  })) << log.all();
  EXPECT_EQ(loop.call([&] { return service->unwritten(); }), 2u);
  // Said once when it began, and once, with both games, when it ended.
  EXPECT_TRUE(within(20s, [&] { return log.count("takes games again; 2 game(s) were kept in memory only") == 1; }))
      << log.all();
  EXPECT_EQ(log.count("cannot put the game of"), 1) << log.all();

  fake.down = false;
  ASSERT_TRUE(eventually(loop, [&] { return service->unwritten() == 0; })) << log.all();
  EXPECT_EQ(fake.written_names(), (std::vector<std::string>{"Anna", "Ben"}));
  EXPECT_EQ(writes.rewrites(), 0);
  EXPECT_EQ(sqlite_query_int(queue_file, "SELECT count(*) FROM queued_score"), 0);
  loop.call([&] { service.reset(); return 0; });
}

// Past the queue's limit a game is not kept: record_game says so, the reason
// is logged once however many follow, and the list does not show the game.
// Once the games waiting are written there is room again, and the next time
// the queue fills it is logged again.
TEST(HighscoreService, GamesPastTheQueueLimitAreNotKeptAndLoggedOnceEachTime) {
  Loop loop;
  Log log;
  auto owned = std::make_unique<FakeBackend>();
  FakeBackend& fake = *owned;
  ServiceSettings settings = quick();
  settings.queue_limit = 2;
  auto service = loop.call([&] {
    return std::make_unique<HighscoreService>(std::move(owned), nullptr, loop.poster(), log.sink(), settings);
  });
  fake.down = true;
  loop.call([&] {
    EXPECT_TRUE(service->record_game({{"Anna", 10}}));
    EXPECT_TRUE(service->record_game({{"Ben", 20}}));
    EXPECT_FALSE(service->record_game({{"Cleo", 30}}));
    EXPECT_FALSE(service->record_game({{"Dora", 40}}));
    EXPECT_NE(service->last_error().find("the game queue is full (2 games"), std::string::npos)
        << service->last_error();
    EXPECT_EQ(names_of(service->top()), (std::vector<std::string>{"Ben", "Anna"}));
    EXPECT_EQ(service->unwritten(), 2u);
    return 0;
  });
  EXPECT_EQ(log.count("the game queue is full"), 1) << log.all();

  fake.down = false;
  ASSERT_TRUE(eventually(loop, [&] { return service->unwritten() == 0; })) << log.all();
  fake.down = true;
  loop.call([&] {
    EXPECT_TRUE(service->record_game({{"Emil", 50}}));
    EXPECT_TRUE(service->record_game({{"Finn", 60}}));
    EXPECT_FALSE(service->record_game({{"Gero", 70}}));
    return 0;
  });
  EXPECT_EQ(log.count("the game queue is full"), 2) << log.all();
  EXPECT_EQ(fake.written_names(), (std::vector<std::string>{"Anna", "Ben"}));
  loop.call([&] { service.reset(); return 0; });
}

// Hand-backs still queued on the loop when the service is gone do nothing.
TEST(HighscoreService, HandBacksAfterTheServiceIsGoneAreDropped) {
  std::mutex mutex;
  std::vector<std::function<void()>> held;
  auto service = std::make_unique<HighscoreService>(
      std::make_unique<FakeBackend>(), nullptr,
      [&](std::function<void()> fn) {
        const std::lock_guard lock(mutex);
        held.push_back(std::move(fn));
      },
      StoreLog{}, quick());
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(service->record_game({{"H" + std::to_string(i), i}}));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    {
      const std::lock_guard lock(mutex);
      if (!held.empty() || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  service.reset();
  const std::lock_guard lock(mutex);
  ASSERT_FALSE(held.empty());
  for (auto& fn : held) fn();  // AddressSanitizer and ThreadSanitizer watch these
}

}  // namespace
