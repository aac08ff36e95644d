#include "server/net/epoll_dispatcher.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <system_error>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>

#include "server/net/log.hpp"

namespace wurlix::server {

namespace {

// Descriptors handled per pass of the loop; more are reported again on the
// next pass, since epoll is level-triggered.
constexpr int kEventsPerPass = 256;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr std::int64_t kNsPerMs = 1'000'000;

// The sanitizers' check of an object's dynamic type probes its vtable through
// a pipe, which fails when the process is out of descriptors, as the server
// is by design now and then; the events made here are Qt's own types.
#define WURLIX_NO_VPTR_CHECK __attribute__((no_sanitize("vptr")))

int checked(int descriptor, const char* what) {
  if (descriptor < 0) throw std::system_error(errno, std::generic_category(), what);
  return descriptor;
}

}  // namespace

EpollDispatcher::EpollDispatcher()
    : epoll_(checked(::epoll_create1(EPOLL_CLOEXEC), "epoll_create1")),
      wake_(checked(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), "eventfd")),
      owner_(std::this_thread::get_id()),
      events_(kEventsPerPass) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kOwnKeys | static_cast<std::uint64_t>(wake_);
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) != 0)
    throw std::system_error(errno, std::generic_category(), "epoll_ctl");
}

EpollDispatcher::~EpollDispatcher() {
  ::close(wake_);
  ::close(epoll_);
}

EpollDispatcher* EpollDispatcher::current() {
  return dynamic_cast<EpollDispatcher*>(QAbstractEventDispatcher::instance(QThread::currentThread()));
}

bool EpollDispatcher::watch(int descriptor, std::uint32_t events, std::uint64_t key, int operation) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = key;
  return ::epoll_ctl(epoll_, operation, descriptor, &event) == 0;
}

bool EpollDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags) {
  if (!log_ && !closing_) log_.emplace();
  emit awake();
  // What this thread posted since the last pass; what others posted woke the
  // last pass, which sent it.
  const bool had_posts = posted_here_;
  posted_here_ = false;
  QCoreApplication::sendPostedEvents();

  const bool interrupted = interrupted_.exchange(false);
  const bool may_wait = (flags & QEventLoop::WaitForMoreEvents) && !interrupted && !had_posts && !posted_here_;
  const int timeout = may_wait ? wait_for_timers(now_ns()) : 0;
  if (may_wait) emit aboutToBlock();
  // What the last pass logged goes out in one write, before the loop sleeps.
  if (log_) log_->flush();
  int ready;
  do {
    ready = ::epoll_wait(epoll_, events_.data(), static_cast<int>(events_.size()), timeout);
  } while (ready < 0 && errno == EINTR);
  if (may_wait) emit awake();
  if (ready < 0) ready = 0;

  // The client's events first, in one call; then the notifiers'.
  auto own = std::partition(events_.begin(), events_.begin() + ready,
                            [](const epoll_event& e) { return e.data.u64 < kOwnKeys; });
  if (client_ && own != events_.begin())
    client_->ready(std::span<const epoll_event>(events_.data(), static_cast<std::size_t>(own - events_.begin())));
  bool woken = false;
  for (auto it = own; it != events_.begin() + ready; ++it) {
    const int descriptor = static_cast<int>(it->data.u64 & ~kOwnKeys);
    if (descriptor == wake_) {
      std::uint64_t count;
      [[maybe_unused]] const auto got = ::read(wake_, &count, sizeof count);
      // Before the posts are sent: one posted after this wakes the loop again.
      woken_.store(false);
      woken = true;
      continue;
    }
    activate(descriptor, it->events);
  }
  fire_due_timers();
  // Another thread's posts are what woke this pass: they are its work.
  if (woken) QCoreApplication::sendPostedEvents();
  return ready > 0 || had_posts;
}

WURLIX_NO_VPTR_CHECK void EpollDispatcher::activate(int descriptor, std::uint32_t events) {
  constexpr std::pair<std::uint32_t, QSocketNotifier* Notifiers::*> kinds[] = {
      {EPOLLIN | EPOLLHUP | EPOLLERR, &Notifiers::read},
      {EPOLLOUT | EPOLLHUP | EPOLLERR, &Notifiers::write},
      {EPOLLPRI, &Notifiers::exception}};
  for (const auto& [mask, which] : kinds) {
    if (!(events & mask)) continue;
    // Looked up again each time: the notifier before may have removed it.
    const auto it = notifiers_.find(descriptor);
    if (it == notifiers_.end() || !(it->second.*which)) continue;
    QEvent event(QEvent::SockAct);
    QCoreApplication::sendEvent(it->second.*which, &event);
  }
}

void EpollDispatcher::update_notifiers(int descriptor) {
  const auto it = notifiers_.find(descriptor);
  std::uint32_t events = 0;
  if (it != notifiers_.end()) {
    if (it->second.read) events |= EPOLLIN;
    if (it->second.write) events |= EPOLLOUT;
    if (it->second.exception) events |= EPOLLPRI;
  }
  if (events == 0) {
    if (it != notifiers_.end()) notifiers_.erase(it);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, descriptor, nullptr);
    return;
  }
  const std::uint64_t key = kOwnKeys | static_cast<std::uint64_t>(descriptor);
  if (!watch(descriptor, events, key, EPOLL_CTL_MOD) && errno == ENOENT &&
      !watch(descriptor, events, key, EPOLL_CTL_ADD))
    log_line(std::string("a socket notifier cannot be watched: ") + std::strerror(errno));
}

void EpollDispatcher::registerSocketNotifier(QSocketNotifier* notifier) {
  Notifiers& kinds = notifiers_[static_cast<int>(notifier->socket())];
  switch (notifier->type()) {
    case QSocketNotifier::Read: kinds.read = notifier; break;
    case QSocketNotifier::Write: kinds.write = notifier; break;
    case QSocketNotifier::Exception: kinds.exception = notifier; break;
  }
  update_notifiers(static_cast<int>(notifier->socket()));
}

void EpollDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier) {
  const int descriptor = static_cast<int>(notifier->socket());
  const auto it = notifiers_.find(descriptor);
  if (it == notifiers_.end()) return;
  for (QSocketNotifier** slot : {&it->second.read, &it->second.write, &it->second.exception})
    if (*slot == notifier) *slot = nullptr;
  update_notifiers(descriptor);
}

void EpollDispatcher::arm(int id, Timer& timer, std::int64_t due) {
  timer.due = due;
  timer.arming = ++armings_;
  heap_.push_back({due, id, timer.arming});
  std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
  // Restarted timers leave their old entries behind: drop them when they outnumber the live ones.
  if (heap_.size() > 2 * timers_.size() + 64) {
    heap_.clear();
    for (const auto& [timer_id, t] : timers_) heap_.push_back({t.due, timer_id, t.arming});
    std::make_heap(heap_.begin(), heap_.end(), std::greater<>());
  }
}

void EpollDispatcher::registerTimer(int id, qint64 interval, Qt::TimerType type, QObject* object) {
  Timer& timer = timers_[id];
  timer = Timer{object, interval, type, 0, 0};
  arm(id, timer, now_ns() + interval * kNsPerMs);
}

bool EpollDispatcher::unregisterTimer(int id) { return timers_.erase(id) > 0; }

bool EpollDispatcher::unregisterTimers(QObject* object) {
  return std::erase_if(timers_, [object](const auto& entry) { return entry.second.object == object; }) > 0;
}

QList<QAbstractEventDispatcher::TimerInfo> EpollDispatcher::registeredTimers(QObject* object) const {
  QList<TimerInfo> list;
  for (const auto& [id, timer] : timers_)
    if (timer.object == object) list.append(TimerInfo(id, static_cast<int>(timer.interval), timer.type));
  return list;
}

int EpollDispatcher::remainingTime(int id) {
  const auto it = timers_.find(id);
  if (it == timers_.end()) return -1;
  const std::int64_t left = it->second.due - now_ns();
  return left <= 0 ? 0 : static_cast<int>((left + kNsPerMs - 1) / kNsPerMs);
}

int EpollDispatcher::wait_for_timers(std::int64_t now) const {
  // The top may be stale, and then due earlier than any live timer: the
  // loop wakes, drops it and waits again, never late.
  if (heap_.empty()) return -1;
  const std::int64_t left = heap_.front().due - now;
  if (left <= 0) return 0;
  // Rounded up: waking before a timer is due would only spin.
  return static_cast<int>(std::min<std::int64_t>((left + kNsPerMs - 1) / kNsPerMs, 24 * 3600 * 1000));
}

WURLIX_NO_VPTR_CHECK void EpollDispatcher::fire_due_timers() {
  const std::int64_t now = now_ns();
  // What is due now is taken out first, so that a timer of interval 0 fires
  // once a pass, not for ever.
  std::vector<Due> due;
  due.swap(due_);  // kept between passes: no allocation per pass
  due.clear();
  while (!heap_.empty() && heap_.front().due <= now) {
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
    due.push_back(heap_.back());
    heap_.pop_back();
  }
  for (const Due& entry : due) {
    const auto it = timers_.find(entry.id);
    if (it == timers_.end() || it->second.arming != entry.arming) continue;  // stopped or restarted meanwhile
    Timer& timer = it->second;
    // The next shot counts from when this one was due, unless that is past.
    const std::int64_t next = timer.due + timer.interval * kNsPerMs;
    arm(entry.id, timer, next > now ? next : now + timer.interval * kNsPerMs);
    QTimerEvent event(entry.id);
    QCoreApplication::sendEvent(timer.object, &event);
  }
  due_.swap(due);
}

void EpollDispatcher::wakeUp() {
  if (std::this_thread::get_id() == owner_) {
    posted_here_ = true;
    return;
  }
  if (woken_.exchange(true)) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto put = ::write(wake_, &one, sizeof one);
}

void EpollDispatcher::interrupt() {
  interrupted_.store(true);
  if (std::this_thread::get_id() == owner_) {
    posted_here_ = true;
    return;
  }
  woken_.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto put = ::write(wake_, &one, sizeof one);
}

void EpollDispatcher::closingDown() {
  closing_ = true;
  log_.reset();
}

}  // namespace wurlix::server
