#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace wurlix::server {

// One thread for the decisions that take long (the meister level's), so that
// the event loop never waits on them. A job runs on the thread and returns
// what is to happen with its result; that goes back through `to_loop` (onto
// the event loop's thread), in the order the jobs were given.
class Thinker {
 public:
  using Back = std::function<void()>;
  using Job = std::function<Back()>;

  // `to_loop` is called on the thread; it must not block.
  explicit Thinker(std::function<void(Back)> to_loop);
  // Drops the jobs still waiting and waits for the one running.
  ~Thinker();
  Thinker(const Thinker&) = delete;
  Thinker& operator=(const Thinker&) = delete;

  void think(Job job);

 private:
  void run(std::stop_token stop);

  std::function<void(Back)> to_loop_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<Job> jobs_;
  std::jthread thread_;  // last: it starts once the rest is there, and goes first
};

}  // namespace wurlix::server
