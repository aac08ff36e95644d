// The server's event loop: Qt's timers, socket notifiers and posted events on
// one epoll set, and the server's own descriptors handed over once a pass.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

#include "server/net/epoll_dispatcher.hpp"
#include "server/net/log.hpp"

using wurlix::server::EpollDispatcher;
using wurlix::server::LogBatch;
using wurlix::server::log_line;

namespace {

// Runs the loop until `done` holds or `limit` passed; true when it held.
template <typename Done>
bool run_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  // The clock is only looked at between passes of the loop, so one long handler can overrun
  // `limit`. A condition that is never true turns this into a way to run the loop for a fixed
  // time, which tests below use to show that nothing more happens.
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < limit.count())
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 50);
  // Asked once more because the last pass may have met the condition just as the limit ran out.
  return done();
}

// A connected pair of non-blocking sockets: what is written to one end makes the other readable.
// Declare it before any notifier on its ends, so that the notifier is destroyed first and never
// outlives its descriptor.
struct Pair {
  int ends[2] = {-1, -1};
  Pair() { QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) == 0); }
  ~Pair() {
    ::close(ends[0]);
    ::close(ends[1]);
  }
};

// Reads what each ready descriptor has (its key is its number), and notes the calls.
class Recorder : public EpollDispatcher::Client {
 public:
  // Reading the bytes matters as much as noting the key: epoll reports a descriptor for as long as
  // data is left in it, and the count of calls would keep growing.
  void ready(std::span<const epoll_event> events) override {
    ++calls;
    for (const epoll_event& e : events) {
      keys.push_back(e.data.u64);
      char buffer[16];
      [[maybe_unused]] const auto got = ::read(static_cast<int>(e.data.u64), buffer, sizeof buffer);
    }
  }
  // Counts batches, while `keys` grows by one for each event: two descriptors handed over together
  // give one call and two keys.
  int calls = 0;
  std::vector<std::uint64_t> keys;
};

}  // namespace

class TestEpollDispatcher : public QObject {
  Q_OBJECT

 private slots:
  void isTheLoop() { QVERIFY(EpollDispatcher::current() != nullptr); }

  // Each row lists the intervals in the order the timers are started; 40, 20, 1 must therefore
  // fire as 1, 20, 40.
  void singleShotsFireInOrderNeverEarly_data() {
    QTest::addColumn<QList<int>>("intervals");
    QTest::newRow("ascending") << QList<int>{5, 15, 30};
    QTest::newRow("descending") << QList<int>{40, 20, 1};
    QTest::newRow("same time") << QList<int>{10, 10, 10};
    QTest::newRow("zero") << QList<int>{0, 25};
  }
  void singleShotsFireInOrderNeverEarly() {
    QFETCH(QList<int>, intervals);
    std::vector<std::pair<int, qint64>> fired;  // interval, elapsed at its shot
    // Started before any of the timers, so the time read at a shot is never less than that timer's
    // own wait.
    QElapsedTimer clock;
    clock.start();
    std::vector<std::unique_ptr<QTimer>> timers;
    for (const int interval : intervals) {
      auto timer = std::make_unique<QTimer>();
      timer->setSingleShot(true);
      // Qt's default coarse timers may fire a little early, which would break the check on the
      // elapsed time.
      timer->setTimerType(Qt::PreciseTimer);
      connect(timer.get(), &QTimer::timeout, [&fired, &clock, interval] { fired.emplace_back(interval, clock.elapsed()); });
      timer->start(interval);
      timers.push_back(std::move(timer));
    }
    QVERIFY(run_until([&] { return fired.size() == static_cast<std::size_t>(intervals.size()); }));
    for (std::size_t i = 0; i < fired.size(); ++i) {
      QVERIFY2(fired[i].second >= fired[i].first, "a timer fired before its time");
      // Equal neighbours pass, so the order among timers of the same interval is left open.
      if (i > 0) QVERIFY(fired[i - 1].first <= fired[i].first);
    }
    // 60 ms is longer than the longest interval, 40, so a timer that wrongly repeated would add to
    // `fired` here.
    QVERIFY(run_until([] { return false; }, std::chrono::milliseconds(60)) == false);
    QCOMPARE(fired.size(), static_cast<std::size_t>(intervals.size()));  // single shots stay single
  }

  void aRepeatingTimerRepeatsUntilStopped() {
    QTimer timer;
    timer.setInterval(5);
    int shots = 0;
    connect(&timer, &QTimer::timeout, [&] {
      // Stops the timer from inside its own shot, so the loop has to cope with a timer that goes
      // away while it is being served.
      if (++shots == 4) timer.stop();
    });
    timer.start();
    QVERIFY(run_until([&] { return shots >= 4; }));
    // Room for about eight more shots at 5 ms each, if the stop had not worked.
    run_until([] { return false; }, std::chrono::milliseconds(40));
    QCOMPARE(shots, 4);
    // Qt gives -1 for a timer that is not running.
    QCOMPARE(timer.remainingTime(), -1);
  }

  void aRestartedTimerFiresOnceFromItsLastStart() {
    // As a turn clock restarted on every move: only the last start counts.
    QTimer timer;
    timer.setSingleShot(true);
    int shots = 0;
    connect(&timer, &QTimer::timeout, [&] { ++shots; });
    QElapsedTimer clock;
    clock.start();
    // Starting a running timer replaces its earlier registration, so 999 of these must leave
    // nothing behind.
    for (int i = 0; i < 1000; ++i) timer.start(30);
    const int left = timer.remainingTime();
    QVERIFY(left > 0 && left <= 30);
    QVERIFY(run_until([&] { return shots > 0; }));
    QVERIFY(clock.elapsed() >= 30);
    // Any start left over from the loop above would have come due within these 50 ms and raised
    // `shots` to 2.
    run_until([] { return false; }, std::chrono::milliseconds(50));
    QCOMPARE(shots, 1);
  }

  void aTimerOfZeroLetsTheRestRun() {
    // A timer due at every pass must not keep sockets and other timers waiting.
    QTimer busy;
    busy.setInterval(0);
    int busy_shots = 0;
    connect(&busy, &QTimer::timeout, [&] { ++busy_shots; });
    busy.start();
    bool other = false;
    QTimer::singleShot(20, [&] { other = true; });
    Pair pair;
    QSocketNotifier notifier(pair.ends[0], QSocketNotifier::Read);
    bool readable = false;
    connect(&notifier, &QSocketNotifier::activated, [&] { readable = true; });
    QVERIFY(::write(pair.ends[1], "x", 1) == 1);
    QVERIFY(run_until([&] { return other && readable; }));
    // More than one shot shows that the busy timer kept its turns as well, while the other two got
    // theirs.
    QVERIFY(busy_shots > 1);
  }

  void notifiersFollowTheirSockets() {
    Pair pair;
    QSocketNotifier read(pair.ends[0], QSocketNotifier::Read);
    // An epoll set holds a descriptor once, so both notifiers have to share one entry and each be
    // told only of its own direction.
    QSocketNotifier write(pair.ends[0], QSocketNotifier::Write);  // the same descriptor, both ways
    int reads = 0, writes = 0;
    connect(&read, &QSocketNotifier::activated, [&] {
      ++reads;
      char buffer[16];
      [[maybe_unused]] const auto got = ::read(pair.ends[0], buffer, sizeof buffer);
    });
    connect(&write, &QSocketNotifier::activated, [&] {
      ++writes;
      write.setEnabled(false);  // a write notifier stays ready: one shot is enough here
    });
    QVERIFY(run_until([&] { return writes == 1; }));
    QCOMPARE(reads, 0);
    // Both bytes fit in the handler's buffer, so a single read empties the socket and `reads` goes
    // to 1, not 2.
    QVERIFY(::write(pair.ends[1], "ab", 2) == 2);
    QVERIFY(run_until([&] { return reads == 1; }));
    read.setEnabled(false);
    QVERIFY(::write(pair.ends[1], "c", 1) == 1);
    run_until([] { return false; }, std::chrono::milliseconds(30));
    QCOMPARE(reads, 1);  // disabled: not told
    QCOMPARE(writes, 1);
    // The "c" has been waiting in the socket since the notifier was disabled; enabling it must
    // report that byte without a new write.
    read.setEnabled(true);
    QVERIFY(run_until([&] { return reads == 2; }));
  }

  void anotherThreadsPostWakesTheSleepingLoop() {
    // Nothing else is due: only the post can end the wait.
    bool arrived = false;
    std::thread poster([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      // The lambda runs in the thread of `qApp`, which is this test's own, so `arrived` is not
      // shared between threads.
      QMetaObject::invokeMethod(qApp, [&] { arrived = true; }, Qt::QueuedConnection);
    });
    QElapsedTimer clock;
    clock.start();
    while (!arrived && clock.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // Joined before the check, since a failing QVERIFY returns at once and a thread destroyed
    // while joinable ends the program.
    poster.join();
    QVERIFY(arrived);
  }

  void quitFromAnotherThreadEndsExec() {
    std::thread quitter([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(3); }, Qt::QueuedConnection);
    });
    // `exec` returns the code passed to `exit`, so 3 shows that the posted call is what ended it.
    QCOMPARE(QCoreApplication::exec(), 3);
    quitter.join();
  }

  void postsOfTheLoopItselfRunNextPass() {
    int runs = 0;
    // Each run posts the next from within the loop, 99 times over; a post made during a pass and
    // then forgotten would leave `runs` short of 100.
    std::function<void()> again = [&] {
      if (++runs < 100) QMetaObject::invokeMethod(qApp, again, Qt::QueuedConnection);
    };
    QMetaObject::invokeMethod(qApp, again, Qt::QueuedConnection);
    QVERIFY(run_until([&] { return runs == 100; }));
  }

  void theClientGetsItsDescriptorsInOneCall() {
    EpollDispatcher& loop = *EpollDispatcher::current();
    Recorder recorder;
    loop.set_client(&recorder);
    Pair a, b;
    for (const int descriptor : {a.ends[0], b.ends[0]}) {
      epoll_event event{};
      event.events = EPOLLIN;
      // The key is the descriptor's own number because `Recorder` reads from whatever the key
      // says.
      event.data.u64 = static_cast<std::uint64_t>(descriptor);
      QVERIFY(::epoll_ctl(loop.epoll(), EPOLL_CTL_ADD, descriptor, &event) == 0);
    }
    // A notifier of the loop's own in the same set goes to the notifier, not the client.
    Pair c;
    QSocketNotifier notifier(c.ends[0], QSocketNotifier::Read);
    bool notified = false;
    connect(&notifier, &QSocketNotifier::activated, [&] {
      notified = true;
      notifier.setEnabled(false);
    });
    // All three writes come before the loop runs again, so one wait can find them all ready and a
    // single call can carry both client descriptors.
    QVERIFY(::write(a.ends[1], "x", 1) == 1);
    QVERIFY(::write(b.ends[1], "y", 1) == 1);
    QVERIFY(::write(c.ends[1], "z", 1) == 1);
    QVERIFY(run_until([&] { return recorder.keys.size() >= 2 && notified; }));
    // Gives a second, unwanted call the time to show up before the calls are counted.
    run_until([] { return false; }, std::chrono::milliseconds(20));
    QCOMPARE(recorder.calls, 1);
    // The order in which epoll reports ready descriptors is not fixed, so both sides are compared
    // sorted.
    std::sort(recorder.keys.begin(), recorder.keys.end());
    const std::vector<std::uint64_t> expected{static_cast<std::uint64_t>(std::min(a.ends[0], b.ends[0])),
                                              static_cast<std::uint64_t>(std::max(a.ends[0], b.ends[0]))};
    QCOMPARE(recorder.keys, expected);
    // The loop holds a pointer to the local `recorder`, which must be taken back before it goes
    // out of scope.
    loop.set_client(nullptr);
    ::epoll_ctl(loop.epoll(), EPOLL_CTL_DEL, a.ends[0], nullptr);
    ::epoll_ctl(loop.epoll(), EPOLL_CTL_DEL, b.ends[0], nullptr);
  }

  void aBatchWritesItsLinesInOneGo() {
    // Standard error into a pipe for the moment.
    int pipe_ends[2];
    // Non-blocking, because `drain` reads until nothing is left and the write end stays open: a
    // blocking read would hang on the empty pipe.
    QVERIFY(::pipe2(pipe_ends, O_NONBLOCK | O_CLOEXEC) == 0);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(pipe_ends[1], STDERR_FILENO);
    const auto drain = [&] {
      std::string got;
      char buffer[4096];
      for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
      return got;
    };
    std::string before, during, after;
    // Joined at once, so the strings captured by reference are not touched by two threads at a
    // time.
    std::thread([&] {
      // A thread of its own: the loop's thread batches already.
      {
        // Lines are held until `flush` or the end of this block: `before` stays empty, `during`
        // gets the first two, and "third" comes out when `batch` is destroyed.
        LogBatch batch;
        log_line("first");
        log_line("second");
        before = drain();
        batch.flush();
        during = drain();
        log_line("third");
      }
      after = drain();
      log_line("unbatched");
    }).join();
    const std::string last = drain();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    // The checks wait until standard error is restored and the pipe closed, as a failing one
    // leaves the function at once.
    QCOMPARE(before, std::string());
    // The space before and the newline after tie the match to a line's end, whatever `log_line`
    // puts in front.
    QVERIFY(during.find(" first\n") != std::string::npos);
    QVERIFY(during.find(" first\n") < during.find(" second\n"));
    QVERIFY(after.find(" third\n") != std::string::npos);
    QVERIFY(last.find(" unbatched\n") != std::string::npos);
  }
};

int main(int argc, char** argv) {
  // Must come before the application is constructed, which would otherwise set up a dispatcher of
  // its own; Qt takes ownership of the object.
  QCoreApplication::setEventDispatcher(new EpollDispatcher);
  QCoreApplication app(argc, argv);
  TestEpollDispatcher test;
  return QTest::qExec(&test, argc, argv);
}

#include "test_epoll_dispatcher.moc"
