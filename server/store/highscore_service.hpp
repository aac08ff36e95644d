#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "server/game/scoreboard.hpp"
#include "server/metrics/metrics.hpp"
#include "server/store/game_queue.hpp"
#include "server/store/highscore_backend.hpp"

namespace wurlix::server {

// Runs `fn` later on the event loop's thread (run.cpp: a queued call on the
// application object), keeping the store free of Qt.
using PostToLoop = std::function<void(std::function<void()>)>;

struct ServiceSettings {
  // The list is read again this often, for games written by other servers
  // whose news did not reach this one (a backend without any, a lost connection).
  std::chrono::milliseconds refresh_every{std::chrono::seconds(30)};
  // While the store is unavailable, tries again after this, doubling up to last_retry.
  std::chrono::milliseconds first_retry{std::chrono::seconds(1)};
  std::chrono::milliseconds last_retry{std::chrono::seconds(8)};
  // Games written between two hand-backs to the loop: a long catch-up after
  // an outage comes back in small pieces.
  std::size_t batch_size = 16;
  // Games waiting at most; later games are not kept (logged once).
  std::size_t queue_limit = 100000;
  // At close, how long the store thread goes on writing what waits.
  std::chrono::milliseconds drain_at_close{2000};
};

// The tables' Scoreboard: the event loop never waits on the database.
//
// One store thread alone uses the backend. record_game() hands the game to
// the thread and returns at once; the games of one pass of the loop go into
// the durable GameQueue (when there is one) together when that pass ends; top() is the last list read, merged with the games not yet
// written, from memory. The thread writes games in order, each once (its
// key), sets aside a game the database refuses for its content and goes on,
// keeps the others queued while the store is unavailable and retries with a
// backoff; it re-reads the list after every batch written, whenever its
// backend has news of a game written elsewhere, and every refresh_every, and
// hands results back through `post`. They reach only this object's loop-side
// state, never a table, and are dropped once it is gone.
// An outage is logged once when it begins and once when it ends.
class HighscoreService final : public Scoreboard {
 public:
  // `backend` has been opened (the start-up checks are done); games that
  // `queue` holds from an earlier run are written first. `queue` may be null
  // (highscores in memory): then a game waits in memory only. `metrics`, if
  // given, counts the games waiting and the writes that failed.
  HighscoreService(std::unique_ptr<HighscoreBackend> backend, std::unique_ptr<GameQueue> queue, PostToLoop post,
                   StoreLog log, ServiceSettings settings = {}, Metrics* metrics = nullptr);
  ~HighscoreService() override;
  HighscoreService(const HighscoreService&) = delete;
  HighscoreService& operator=(const HighscoreService&) = delete;

  // Event loop only, like everything below but close's work.
  std::vector<Highscore> top() override;
  bool record_game(const std::vector<FinalScore>& scores) override;
  std::string last_error() const override { return last_error_; }

  // Games ended since the last hand_over wait to be filed.
  bool games_to_hand_over() const { return !shown_->to_file.empty(); }
  // Puts the games ended since the last call into the game queue, in one
  // transaction, and only then hands them to the store thread. The loop calls
  // it at the end of each pass in which a game ended, before the game's end
  // goes out to its players (GameServer::OutputGate), so that what a player
  // saw is never lost to a kill; otherwise it runs as a call queued by record_game.
  void hand_over();

  // Games handed over and not yet written (or set aside), as the loop knows it.
  std::size_t unwritten() const;
  // Stops the store thread after it tried for at most drain_at_close to write
  // what waits; returns how many games are still unwritten.
  std::size_t close();

  std::string where() const { return where_; }

 private:
  struct Job {
    std::uint64_t seq;
    PendingGame game;
    bool in_file = false;  // in the game queue file; if not, the store thread puts it there first
    bool kept_in_memory_only = false;  // the file refused it (counted once)
  };
  // What the store thread hands back to the loop.
  struct Report {
    std::vector<std::uint64_t> done;  // written or set aside
    std::optional<std::vector<Highscore>> list;
  };
  // The loop's side; hand-backs hold it weakly.
  struct Shown {
    std::vector<Highscore> list_read;
    std::map<std::uint64_t, std::vector<FinalScore>> unwritten;  // by seq: oldest first
    // The unwritten games' scores, best first (then oldest first), so that
    // merging costs the same after a long outage as after none.
    std::set<std::tuple<int, std::uint64_t, std::size_t>> ranked_unwritten;  // -score, seq, index
    std::vector<Highscore> merged;  // list_read with the unwritten games' scores
    std::vector<Job> to_file;  // ended in this pass of the loop: filed and handed over when it ends
    bool hand_over_posted = false;
    prometheus::Gauge* waiting = nullptr;  // shows unwritten.size(), if set
    void add(std::uint64_t seq, const std::vector<FinalScore>& scores);
    void apply(Report report);
    void remerge();
  };

  void schedule_hand_over();
  void run_store(std::stop_token stop);
  void file_batch(std::vector<Job>& batch);
  std::optional<std::string> write_batch(std::vector<Job>& batch, Report& report);
  void went_down(const std::string& reason);
  // A write into the queue file worked: a failure before it ends with its one line.
  void queue_file_works();
  void came_back();

  std::string where_;
  std::unique_ptr<HighscoreBackend> backend_;  // store thread only, once it runs
  std::unique_ptr<GameQueue> queue_;
  PostToLoop post_;
  StoreLog log_;
  const ServiceSettings settings_;
  Metrics* const metrics_;  // the loop and the store thread count through it

  std::shared_ptr<Shown> shown_;  // loop only
  std::uint64_t next_seq_ = 1;
  bool full_logged_ = false;
  std::string last_error_;

  // The store thread's wake-ups, beside what its backend watches: one poll()
  // on both, so that another server's game wakes it as a handed-over one does.
  class Wake {
   public:
    Wake();  // throws StoreError
    ~Wake();
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;
    void notify_one();
    void notify_all() { notify_one(); }  // one thread waits
    // Unlocks `lock` until a notify, `watched` turning readable (-1: none) or
    // `until`; true when `watched` is readable.
    bool wait_until(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point until, int watched);

   private:
    int fd_ = -1;  // an eventfd
  };

  std::mutex mutex_;  // guards the fields up to the thread
  Wake wake_;
  std::deque<Job> jobs_;
  bool closing_ = false;
  std::chrono::steady_clock::time_point drain_until_{};
  std::size_t left_at_close_ = 0;

  // Store thread only.
  bool down_ = false;
  bool queue_file_failing_ = false;
  std::size_t kept_in_memory_only_ = 0;  // games the file refused while it failed
  std::chrono::milliseconds retry_delay_{};
  std::chrono::steady_clock::time_point retry_at_{};

  std::jthread thread_;  // last: it starts once everything above is there
};

}  // namespace wurlix::server
