// The floor for server_load: the least a server can do for the same traffic.
//
// One epoll loop, no JSON, no game, no store. It takes the same name line as
// wurlix-server ("Name" or "Name #table"), keeps the same tables (seating the
// first --max-players of each), and answers
//   - a name line with a WELCOME to the newcomer and a LOBBY_UPDATE to the table,
//   - a chat line with a CHAT_MESSAGE of the same text to everyone at the table,
//   - any other action with one GAME_UPDATE of --update-bytes bytes to everyone
//     at the table.
// Its updates carry just what server_load reads to play on: whose turn it is,
// the rolls left, whether the first die is held and one open category. They
// step through the turn server_load plays (roll, hold the first die, roll,
// enter a score) whatever the action was, so server_load drives it unchanged.
// What the lines of one read make for a client goes out with one send, as
// wurlix-server writes a batch.
//
//   floor_server --port 0 --bind 127.0.0.1 [--max-players 8] [--update-bytes N]
//
// Options of wurlix-server it has no use for are taken and ignored, so a
// benchmark starts both with the same arguments. It logs "listening on
// ADDRESS:PORT" on standard error, as wurlix-server does.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <CLI/CLI.hpp>

namespace {

volatile std::sig_atomic_t stop_requested = 0;

struct Connection {
  bool open = false;
  bool named = false;
  int table = -1;
  std::string name;
  std::string in;
  std::string out;       // made by this read, or left over by the kernel
  bool queued = false;   // in to_flush_
  bool waiting = false;  // for EPOLLOUT
};

struct Table {
  std::vector<int> members;  // descriptors, in the order they joined
  bool started = false;
  int step = 0;     // of the turn: 0 roll, 1 hold, 2 roll, 3 enter
  int current = 0;  // index into members of whose turn it is
};

class Floor {
 public:
  Floor(int listener, int max_players, std::size_t update_bytes)
      : listener_(listener), max_players_(max_players), update_bytes_(update_bytes), ep_(epoll_create1(0)) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener_;
    epoll_ctl(ep_, EPOLL_CTL_ADD, listener_, &ev);
  }

  void run() {
    epoll_event events[256];
    while (!stop_requested) {
      const int n = epoll_wait(ep_, events, 256, 1000);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == listener_) {
          accept_waiting();
          continue;
        }
        if (events[i].events & EPOLLOUT) write_out(fd);
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) read(fd);
      }
    }
  }

 private:
  Connection& at(int fd) {
    if (static_cast<std::size_t>(fd) >= connections_.size()) connections_.resize(static_cast<std::size_t>(fd) + 1);
    return connections_[static_cast<std::size_t>(fd)];
  }

  void accept_waiting() {
    for (;;) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      at(fd) = Connection{};
      at(fd).open = true;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.fd = fd;
      epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    }
  }

  void read(int fd) {
    char buf[65536];
    const ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return close_connection(fd);
    if (got < 0) return;
    Connection& c = at(fd);
    c.in.append(buf, static_cast<std::size_t>(got));
    std::size_t start = 0, nl;
    while (c.open && (nl = c.in.find('\n', start)) != std::string::npos) {
      handle_line(fd, std::string_view(c.in).substr(start, nl - start));
      start = nl + 1;
    }
    if (c.open) c.in.erase(0, start);
    for (const int to : to_flush_) {
      at(to).queued = false;
      if (!at(to).waiting) write_out(to);
    }
    to_flush_.clear();
  }

  void handle_line(int fd, std::string_view line) {
    Connection& c = at(fd);
    if (!c.named) return join(fd, line);
    Table& t = tables_[static_cast<std::size_t>(c.table)];
    if (line.find("\"CHAT_MESSAGE\"") != std::string_view::npos) {
      // The text as it came, escapes and all: from the quote after "text": to the line's last quote.
      const auto key = line.find("\"text\":");
      const auto from = key == std::string_view::npos ? key : line.find('"', key + 7);
      const auto to = line.rfind('"');
      if (from == std::string_view::npos || to <= from) return;
      const std::string_view text = line.substr(from + 1, to - from - 1);
      line_ = R"({"type": "CHAT_MESSAGE", "sender": ")";
      line_ += c.name;
      line_ += R"(", "text": ")";
      line_ += text;
      line_ += "\"}\n";
      return to_table(t);
    }
    if (line.find("\"START_GAME\"") != std::string_view::npos || line.find("\"RESTART_GAME\"") != std::string_view::npos) {
      t.started = true;
      t.step = 0;
      t.current = 0;
    } else if (t.started && ++t.step == 4) {
      t.step = 0;
      t.current = (t.current + 1) % std::min(max_players_, static_cast<int>(t.members.size()));
    }
    if (!t.started) return;
    write_update(t);
    to_table(t);
  }

  // "Name" or "Name #table": the table after the last " #", trimmed and lower-cased.
  void join(int fd, std::string_view line) {
    Connection& c = at(fd);
    std::string table;
    const auto mark = line.rfind(" #");
    if (mark != std::string_view::npos) {
      table = std::string(line.substr(mark + 2));
      line = line.substr(0, mark);
      std::transform(table.begin(), table.end(), table.begin(), [](unsigned char ch) { return std::tolower(ch); });
    }
    c.name = std::string(line);
    c.named = true;
    auto [it, added] = table_by_name_.try_emplace(table, static_cast<int>(tables_.size()));
    if (added) tables_.emplace_back();
    c.table = it->second;
    Table& t = tables_[static_cast<std::size_t>(c.table)];
    t.members.push_back(fd);
    line_ = R"({"type": "WELCOME", "assigned_name": ")" + c.name + "\"}\n";
    send_line(fd);
    line_ = R"({"type": "LOBBY_UPDATE", "players": [)";
    for (std::size_t i = 0; i < t.members.size(); ++i) {
      if (i) line_ += ", ";
      line_ += '"' + at(t.members[i]).name + '"';
    }
    line_ += R"(], "host": ")" + at(t.members.front()).name + "\"}\n";
    to_table(t);
  }

  void write_update(const Table& t) {
    static constexpr int kRollsLeft[] = {3, 2, 2, 1};
    const std::string& current = at(t.members[static_cast<std::size_t>(t.current)]).name;
    line_ = R"({"type": "GAME_UPDATE", "host": ")";
    line_ += at(t.members.front()).name;
    line_ += R"(", "current_player": ")";
    line_ += current;
    line_ += R"(", "rolls_left": )";
    line_ += static_cast<char>('0' + kRollsLeft[t.step]);
    line_ += R"(, "dice_held": [)";
    line_ += t.step >= 2 ? "true" : "false";
    line_ += R"(, false, false, false, false], "scores": {")";
    line_ += current;
    line_ += R"(": {"ones": null}}, "padding": ")";
    const std::size_t tail = 3;  // "}\n
    if (line_.size() + tail < update_bytes_) line_.append(update_bytes_ - line_.size() - tail, 'x');
    line_ += "\"}\n";
  }

  void to_table(const Table& t) {
    for (const int member : t.members) send_line(member);
  }

  void send_line(int fd) {
    Connection& c = at(fd);
    if (!c.queued) {
      c.queued = true;
      to_flush_.push_back(fd);
    }
    c.out += line_;
  }

  // Sends what waits for `fd` as far as the kernel takes it; watches for room when it does not take all.
  void write_out(int fd) {
    Connection& c = at(fd);
    const ssize_t n = send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) c.out.erase(0, static_cast<std::size_t>(n));
    if (c.out.empty() == !c.waiting) return;
    c.waiting = !c.out.empty();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (c.waiting ? EPOLLOUT : 0u);
    ev.data.fd = fd;
    epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
  }

  void close_connection(int fd) {
    Connection& c = at(fd);
    if (c.named) {
      auto& members = tables_[static_cast<std::size_t>(c.table)].members;
      std::erase(members, fd);
    }
    c = Connection{};
    ::close(fd);
  }

  int listener_;
  int max_players_;
  std::size_t update_bytes_;
  int ep_;
  std::vector<Connection> connections_;  // by descriptor
  std::vector<Table> tables_;
  std::unordered_map<std::string, int> table_by_name_;
  std::string line_;         // the line being made
  std::vector<int> to_flush_;  // connections this read made lines for
};

}  // namespace

int main(int argc, char** argv) {
  int port = 55555;
  std::string bind = "127.0.0.1";
  int max_players = 8;
  std::size_t update_bytes = 1000;
  CLI::App cli{"The floor for server_load: a bare fan-out server for the same traffic"};
  cli.allow_extras();
  cli.add_option("--port", port)->capture_default_str();
  cli.add_option("--bind", bind, "IPv4 address")->capture_default_str();
  cli.add_option("--max-players", max_players, "Seats at each table")->check(CLI::Range(1, 8))->capture_default_str();
  cli.add_option("--update-bytes", update_bytes, "Length of each GAME_UPDATE line, newline included")
      ->capture_default_str();
  CLI11_PARSE(cli, argc, argv);

  signal(SIGPIPE, SIG_IGN);
  struct sigaction on_term{};
  on_term.sa_handler = [](int) { stop_requested = 1; };
  sigaction(SIGTERM, &on_term, nullptr);
  sigaction(SIGINT, &on_term, nullptr);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, bind.c_str(), &address.sin_addr) != 1 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4096) != 0) {
    std::perror("floor_server: listen");
    return 1;
  }
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::fprintf(stderr, "floor_server listening on %s:%d\n", bind.c_str(), ntohs(address.sin_port));
  Floor(listener, max_players, update_bytes).run();
  return 0;
}
