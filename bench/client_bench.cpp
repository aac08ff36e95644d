// The client under load and at rest, with a loopback server in this process.
//   client_bench idle [SECONDS=10]   CPU time used while each screen sits idle
//   client_bench latency [N=2000]    line cut in the receiver -> end of handling
//   client_bench chat [N=100000]     N/2, then N chat lines into one panel, each
//                                    in a process of its own
// Figures and how they were taken: bench/README.md.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>

#include "client/net/receiver.hpp"
#include "client/shell/wurlix_client_gui.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using wurlix::Json;

// A listening socket on 127.0.0.1 that takes one client and writes lines to it.
class LoopbackServer {
 public:
  LoopbackServer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listen_fd_, 1) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("loopback server");
      std::exit(2);
    }
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackServer() {
    if (client_fd_ >= 0) close(client_fd_);
    close(listen_fd_);
  }
  quint16 port() const { return port_; }
  // The client's connect completes in the backlog, so this returns at once.
  void accept_client() { client_fd_ = accept(listen_fd_, nullptr, nullptr); }
  void send_line(const std::string& line) {
    const std::string bytes = line + "\n";
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(client_fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) std::exit(3);
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  int listen_fd_ = -1;
  int client_fd_ = -1;
  quint16 port_ = 0;
};

double cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

long rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    long value = 0;
    if (key == "VmRSS:" && status >> value) return value;
    status.ignore(1 << 12, '\n');
  }
  return -1;
}

void run_loop_for(int ms) {
  QTimer::singleShot(ms, qApp, [] { QApplication::quit(); });
  QApplication::exec();
}

Json game_update(int i) {
  const std::string current = i % 2 == 0 ? "Anna" : "Ben";
  // Same dice every time: the table refreshes without a roll animation.
  return Json{{"type", "GAME_UPDATE"},
              {"host", "Anna"},
              {"dice_values", {2, 3, 3, 5, 6}},
              {"dice_held", {false, true, true, false, false}},
              {"rolls_left", 1 + i % 2},
              {"current_player", current},
              {"scores", {{"Anna", {{"Einser", i % 7}, {"Chance", nullptr}}}, {"Ben", {{"Chance", i % 31}}}}},
              {"highscores", Json::array()}};
}

// A hold toggle on my own turn: same player, same dice, one die's hold flips.
Json hold_update(int i) {
  Json update = game_update(0);
  update["dice_held"][i % 5] = !update["dice_held"][i % 5].get<bool>();
  return update;
}

Json chat_line(int i) {
  return Json{{"type", "CHAT_MESSAGE"}, {"sender", "Ben"}, {"text", "Zeile " + std::to_string(i) + " 🎲 gut gewürfelt"}};
}

// Builds the client, connects it to `server` and takes the connection.
void connect_client(wurlix::WurlixClientGUI& gui, LoopbackServer& server) {
  wurlix::WurlixClientGUI::server_port = server.port();
  gui.ip_entry->setText("127.0.0.1");
  gui.name_entry->setText("Anna");
  gui.connect_to_server();
  server.accept_client();
}

int idle(int seconds) {
  QWidget root;
  wurlix::WurlixClientGUI gui(&root);
  root.show();
  LoopbackServer server;
  auto measure = [&](const char* screen) {
    run_loop_for(500);  // settle: first paint, deferred work
    const double before = cpu_ms();
    run_loop_for(seconds * 1000);
    std::printf("idle %-10s %6.1f ms CPU in %d s\n", screen, cpu_ms() - before, seconds);
  };
  measure("connect");
  connect_client(gui, server);
  server.send_line(R"({"type":"WELCOME","assigned_name":"Anna"})");
  server.send_line(R"({"type":"LOBBY_UPDATE","players":["Anna","Ben"],"host":"Anna","highscores":[]})");
  measure("lobby");
  server.send_line(game_update(0).dump());
  measure("game");
  return 0;
}

// Arrival times of lines not yet handled; one line in flight at a time.
std::atomic<Clock::rep> cut_at{0};
std::vector<double> samples_us;
std::binary_semaphore handled{0};

void print_percentiles(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[static_cast<std::size_t>(q * (v.size() - 1))]; };
  std::printf("latency %-22s n=%zu p50=%.0f us p90=%.0f us p99=%.0f us max=%.0f us\n", what, v.size(), at(0.5),
              at(0.9), at(0.99), v.back());
}

int latency(int n) {
  wurlix::timing::line_cut = [] { cut_at = Clock::now().time_since_epoch().count(); };
  wurlix::timing::message_handled = [] {
    const auto now = Clock::now().time_since_epoch().count();
    samples_us.push_back(static_cast<double>(now - cut_at.load()) / 1e3);
    handled.release();
  };
  QWidget root;
  wurlix::WurlixClientGUI gui(&root);
  root.show();
  LoopbackServer server;
  connect_client(gui, server);
  std::vector<double> turn_change, hold, chat;
  std::thread feeder([&] {
    auto send = [&](const Json& msg) {
      server.send_line(msg.dump());
      if (!handled.try_acquire_for(std::chrono::seconds(5))) std::exit(4);
      // Let the UI thread go idle (paint) before the next line, as between real messages.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    send(Json{{"type", "WELCOME"}, {"assigned_name", "Anna"}});
    for (int i = 0; i < 50; ++i) send(game_update(i));  // table built, warm
    samples_us.clear();
    for (int i = 0; i < n; ++i) send(game_update(i));
    turn_change.swap(samples_us);  // after the last release: ordered by the semaphore
    for (int i = 0; i < n; ++i) send(hold_update(i));
    hold.swap(samples_us);
    for (int i = 0; i < n; ++i) send(chat_line(i));
    chat.swap(samples_us);
    QMetaObject::invokeMethod(qApp, [] { QApplication::quit(); });
  });
  QApplication::exec();
  feeder.join();
  print_percentiles("refresh, turn change", turn_change);
  print_percentiles("refresh, hold toggle", hold);
  print_percentiles("chat", chat);
  return 0;
}

// Appends n chat lines to a fresh game table's panel; returns the CPU seconds
// taken (the build machine is shared: wall time there measures the others).
double chat_run(int n, long* rss_growth_kb) {
  QWidget root;
  wurlix::WurlixClientGUI gui(&root);
  root.show();
  gui.receive_message(Json{{"type", "WELCOME"}, {"assigned_name", "Anna"}});
  gui.receive_message(game_update(0));
  QApplication::processEvents();
  const long rss_before = rss_kb();
  const double cpu_before = cpu_ms();
  // Cost per line in each tenth of the run: flat when appending does not
  // depend on what the panel already holds.
  std::vector<double> tenths;
  double tenth_start = cpu_before;
  for (int i = 0; i < n; ++i) {
    gui.receive_message(chat_line(i));
    QApplication::processEvents();  // each line arrives on its own and is painted
    if ((i + 1) % std::max(1, n / 10) == 0) {
      const double now = cpu_ms();
      tenths.push_back((now - tenth_start) * 1e3 / std::max(1, n / 10));
      tenth_start = now;
    }
  }
  const double seconds = (cpu_ms() - cpu_before) / 1e3;
  std::printf("chat %6d lines, us/line by tenth:", n);
  for (double t : tenths) std::printf(" %.0f", t);
  std::printf("\n");
  *rss_growth_kb = rss_kb() - rss_before;
  // Nothing dropped: one block per line, the last one in place.
  QTextDocument* doc = gui.chat_display->document();
  const bool complete = doc->blockCount() == n + 1 &&
                        doc->lastBlock().previous().text() == QString::fromStdString("Ben: Zeile " + std::to_string(n - 1) + " 🎲 gut gewürfelt");
  if (!complete) {
    std::printf("chat: lines lost (%d blocks for %d lines)\n", doc->blockCount(), n);
    std::exit(5);
  }
  return seconds;
}

// One run in this process: prints its tenths, then a line "result CPU_S RSS_KB".
int chat_once(int n) {
  long grow = 0;
  const double seconds = chat_run(n, &grow);
  std::printf("result %.3f %ld\n", seconds, grow);
  return 0;
}

// Each size in a fresh process of its own, so that the larger run inherits
// neither the heap nor the caches the smaller one left behind.
int chat(const char* self, int n) {
  struct Result {
    double seconds = 0;
    long grow_kb = 0;
  };
  auto run = [self](int lines) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QString::fromLocal8Bit(self), {"chat-once", QString::number(lines)});
    if (!child.waitForFinished(-1) || child.exitCode() != 0) std::exit(6);
    Result r;
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
      if (line.startsWith("result ")) {
        const QList<QByteArray> parts = line.split(' ');
        r.seconds = parts.value(1).toDouble();
        r.grow_kb = parts.value(2).toLong();
      } else if (!line.isEmpty()) {
        std::printf("%s\n", line.constData());
      }
    }
    return r;
  };
  const Result half = run(n / 2);
  const Result full = run(n);
  std::printf("chat %6d lines %7.2f s CPU  %6.1f us/line  RSS +%ld KB\n", n / 2, half.seconds,
              half.seconds * 1e6 / (n / 2), half.grow_kb);
  std::printf("chat %6d lines %7.2f s CPU  %6.1f us/line  RSS +%ld KB\n", n, full.seconds, full.seconds * 1e6 / n,
              full.grow_kb);
  std::printf("chat ratio time %.2f, memory %.2f\n", full.seconds / half.seconds,
              half.grow_kb > 0 ? static_cast<double>(full.grow_kb) / half.grow_kb : 0.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const std::string mode = argc > 1 ? argv[1] : "";
  const int arg = argc > 2 ? std::atoi(argv[2]) : 0;
  if (mode == "idle") return idle(arg > 0 ? arg : 10);
  if (mode == "latency") return latency(arg > 0 ? arg : 2000);
  if (mode == "chat") return chat(argv[0], arg > 0 ? arg : 100000);
  if (mode == "chat-once") return chat_once(arg > 0 ? arg : 100000);
  std::fprintf(stderr, "usage: client_bench idle [SECONDS] | latency [N] | chat [N]\n");
  return 2;
}
