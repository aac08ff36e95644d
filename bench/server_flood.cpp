// One player floods the table: what do the others pay? For each wurlix-server
// binary given, Anna and Ben sit at the table and Cleo watches; on her turn,
// after one roll, Anna sends 64 KiB of TOGGLE_HOLD lines in one write, then a
// chat line. Ben and Cleo read everything up to that chat line. Reports, per
// binary, the bytes and GAME_UPDATEs each of them received for the flood and
// whether the server closed them.
//
//   server_flood SERVER [SERVER ...]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/spawned_server.hpp"
#include "core/protocol/actions.hpp"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

void send_all(int fd, const std::string& data) {
  for (std::size_t off = 0; off < data.size();) {
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("send failed");
    off += static_cast<std::size_t>(n);
  }
}

class Client {
 public:
  Client(int port, const std::string& name) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    send_all(fd_, name + "\n");
  }
  ~Client() { ::close(fd_); }
  void send(const Json& message) { send_all(fd_, message.dump() + "\n"); }
  void send_raw(const std::string& bytes) { send_all(fd_, bytes); }

  // The next message and its size on the wire; null on timeout or end.
  Json next(std::size_t* line_bytes = nullptr) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      if (const auto nl = in_.find('\n'); nl != std::string::npos) {
        if (line_bytes) *line_bytes = nl + 1;
        Json message = Json::parse(in_.substr(0, nl));
        in_.erase(0, nl + 1);
        return message;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return nullptr;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        return nullptr;
      }
      in_.append(buf, static_cast<std::size_t>(n));
    }
  }
  Json next_of(const std::string& type) {
    for (Json m = next(); !m.is_null(); m = next())
      if (m["type"] == type) return m;
    return nullptr;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  std::string in_;
  bool closed_ = false;
};

struct Receiver {
  std::size_t bytes = 0;
  int updates = 0;
  bool closed = false;
};

Receiver read_until_marker(Client& c) {
  Receiver r;
  for (;;) {
    std::size_t size = 0;
    Json m = c.next(&size);
    if (m.is_null()) {
      r.closed = c.closed();
      return r;
    }
    r.bytes += size;
    r.updates += m["type"] == "GAME_UPDATE";
    if (m["type"] == "CHAT_MESSAGE" && m["text"] == "fertig") return r;
  }
}

void measure(const std::string& server_path) {
  const wurlix::bench::SpawnedServer server(server_path, {"--seed", "1"});
  const int port = server.port();
  {
    Client anna(port, "Anna"), ben(port, "Ben");
    anna.next_of("WELCOME");
    ben.next_of("WELCOME");
    anna.send(wurlix::start_game_action());
    anna.next_of("GAME_UPDATE");
    Client cleo(port, "Cleo");
    cleo.next_of("WELCOME");
    anna.send(wurlix::roll_action());
    for (Json u = cleo.next_of("GAME_UPDATE"); !u.is_null() && u["rolls_left"] != 2; u = cleo.next_of("GAME_UPDATE")) {
    }
    for (Json u = ben.next_of("GAME_UPDATE"); !u.is_null() && u["rolls_left"] != 2; u = ben.next_of("GAME_UPDATE")) {
    }
    std::string holds;
    int count = 0;
    for (; holds.size() < 64 * 1024; ++count)
      holds += wurlix::toggle_hold_action(count % 5).dump() + "\n";
    anna.send_raw(holds);
    anna.send(wurlix::chat_action("fertig"));
    const Receiver b = read_until_marker(ben);
    const Receiver c = read_until_marker(cleo);
    std::printf("%s\n  flood: %d holds, %zu bytes in one write\n", server_path.c_str(), count, holds.size());
    std::printf("  seated player Ben: %zu bytes, %d GAME_UPDATEs%s\n", b.bytes, b.updates, b.closed ? ", closed" : "");
    std::printf("  spectator Cleo:    %zu bytes, %d GAME_UPDATEs%s\n", c.bytes, c.updates, c.closed ? ", closed" : "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    std::fprintf(stderr, "usage: server_flood SERVER [SERVER ...]\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) measure(argv[i]);
  return 0;
}
