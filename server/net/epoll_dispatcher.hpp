#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <optional>
#include <cstdint>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include <QAbstractEventDispatcher>

#include "server/net/log.hpp"

namespace wurlix::server {

// The server's event loop: Qt's timers, socket notifiers and posted events
// on one epoll set, so that a pass of the loop waits in one epoll_wait (Qt's
// own loop polls around it). The server's connections go into the same set
// (watch), keyed by their connection ids, and are handed to its Client in one
// call per pass. Timers fire to the millisecond, whatever their type. The
// loop's thread logs once a pass. Made on the thread it serves.
class EpollDispatcher : public QAbstractEventDispatcher {
 public:
  // Told each pass what is ready among the descriptors it watches.
  class Client {
   public:
    virtual void ready(std::span<const epoll_event> events) = 0;

   protected:
    ~Client() = default;
  };

  // Keys from kOwnKeys up are the dispatcher's own.
  static constexpr std::uint64_t kOwnKeys = std::uint64_t{1} << 63;

  EpollDispatcher();
  ~EpollDispatcher() override;

  // The dispatcher of the calling thread when it is one of these, else null.
  static EpollDispatcher* current();

  // The loop's epoll set, where the client puts its descriptors itself, each
  // with a key below kOwnKeys; what becomes ready among them goes to `client`
  // (null: nobody).
  int epoll() const { return epoll_; }
  void set_client(Client* client) { client_ = client; }

  bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
  void registerSocketNotifier(QSocketNotifier* notifier) override;
  void unregisterSocketNotifier(QSocketNotifier* notifier) override;
  void registerTimer(int id, qint64 interval, Qt::TimerType type, QObject* object) override;
  bool unregisterTimer(int id) override;
  bool unregisterTimers(QObject* object) override;
  QList<TimerInfo> registeredTimers(QObject* object) const override;
  int remainingTime(int id) override;
  void wakeUp() override;
  void interrupt() override;
  // Writes the log lines still gathered and lets later ones go out at once.
  void closingDown() override;

 private:
  struct Timer {
    QObject* object;
    qint64 interval;  // ms
    Qt::TimerType type;
    std::int64_t due;  // steady clock, ns
    std::uint64_t arming;  // which entry of the heap is this timer's own
  };
  struct Due {
    std::int64_t due;
    int id;
    std::uint64_t arming;
    bool operator>(const Due& other) const { return due > other.due; }
  };
  struct Notifiers {
    QSocketNotifier* read = nullptr;
    QSocketNotifier* write = nullptr;
    QSocketNotifier* exception = nullptr;
  };

  bool watch(int descriptor, std::uint32_t events, std::uint64_t key, int operation);
  void arm(int id, Timer& timer, std::int64_t due);
  // Milliseconds epoll_wait may sleep until the next timer is due; -1: none.
  int wait_for_timers(std::int64_t now) const;
  void fire_due_timers();
  void update_notifiers(int descriptor);
  void activate(int descriptor, std::uint32_t events);

  const int epoll_;
  const int wake_;  // eventfd written by other threads to end the wait
  const std::thread::id owner_;
  Client* client_ = nullptr;
  std::atomic<bool> woken_{false};
  std::atomic<bool> interrupted_{false};
  bool posted_here_ = false;  // the loop's own thread posted while it ran: no wait next
  std::uint64_t armings_ = 0;
  std::unordered_map<int, Timer> timers_;
  // Every arming of a timer; entries whose arming is no longer the timer's
  // own are stale and skipped (cheaper than erasing on each restart).
  std::vector<Due> heap_;
  std::unordered_map<int, Notifiers> notifiers_;
  std::vector<epoll_event> events_;
  std::vector<Due> due_;
  // The loop thread's log lines, written once a pass from the first pass on
  // (what comes before goes out at once), the rest when the loop goes.
  std::optional<LogBatch> log_;
  bool closing_ = false;
};

}  // namespace wurlix::server
