// Load on a real wurlix-server over loopback: 8 seated players and 56
// spectators, every client chatting at 5 messages a second, the player whose
// turn it is acting every 50 ms. Reports the time from an action leaving its
// client to the resulting broadcast having reached all 64 clients (p50, p99,
// max), and the server's CPU time and memory.
//
//   server_load [--server PATH] [--server-args ARG...] [--seconds N] [--chat-interval-ms M]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "bench/spawned_server.hpp"
#include "core/rules/rules.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
constexpr int kSeated = 8;
constexpr int kClients = 64;

struct Client {
  int fd = -1;
  std::string name;
  std::string in;
  int updates_seen = 0;
  Clock::time_point next_chat;
  int chat_seq = 0;
};

long proc_ticks(int pid) {
  std::string stat = wurlix::bench::slurp("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream s(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && s >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

long status_kib(int pid, const std::string& key) {
  std::istringstream s(wurlix::bench::slurp("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(s, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

void send_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      throw std::runtime_error("send failed");
    }
    off += static_cast<std::size_t>(n);
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  std::string server_path = WURLIX_SERVER_PATH;
  int seconds = 20;
  int chat_interval_ms = 200;
  int action_interval_ms = 50;
  CLI::App cli{"Load benchmark of wurlix-server on loopback"};
  cli.add_option("--server", server_path, "wurlix-server binary")->capture_default_str();
  // All 64 clients come from 127.0.0.1; a server from before the per-address
  // limit takes --server-args "" instead.
  std::vector<std::string> server_args{"--max-per-address", "64"};
  cli.add_option("--server-args", server_args, "Further arguments of the server")->capture_default_str()
      ->expected(0, -1);
  cli.add_option("--seconds", seconds, "Length of the measured run")->capture_default_str();
  cli.add_option("--chat-interval-ms", chat_interval_ms, "Pause between two chat messages of a client")
      ->capture_default_str();
  cli.add_option("--action-interval-ms", action_interval_ms, "Pause between two game actions")
      ->capture_default_str();
  CLI11_PARSE(cli, argc, argv);
  signal(SIGPIPE, SIG_IGN);

  std::erase(server_args, "");
  server_args.insert(server_args.end(), {"--max-connections", "64", "--seed", "1"});
  const wurlix::bench::SpawnedServer server(server_path, server_args);
  const pid_t pid = server.pid();
  const int port = server.port();
  const long rss_idle = status_kib(pid, "VmRSS");

  const int ep = epoll_create1(0);
  std::vector<Client> clients(kClients);
  for (int i = 0; i < kClients; ++i) {
    Client& c = clients[i];
    c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c.name = (i < kSeated ? "Spieler" : "Gast") + std::to_string(i);
    send_all(c.fd, c.name + "\n");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
  }

  // Chat: text -> (sent, clients still to receive). Game: update index -> same.
  struct Pending {
    Clock::time_point sent;
    int missing;
  };
  std::unordered_map<std::string, Pending> chats;
  std::map<int, Pending> updates;
  std::vector<double> chat_ms, game_ms;
  int next_update = 0;
  int lobby_complete = 0;
  bool started = false;
  Json state;           // the last GAME_UPDATE
  bool turn_ready = false;  // the last action's update has arrived
  Clock::time_point next_action = Clock::now();
  int games_over = 0;

  const auto act = [&](int client, const Json& action) {
    updates[next_update++] = {Clock::now(), kClients};
    turn_ready = false;
    send_all(clients[client].fd, action.dump() + "\n");
  };

  Clock::time_point measure_from{}, end{};
  long ticks_start = 0;
  char buf[65536];
  for (;;) {
    const auto now = Clock::now();
    if (started && measure_from == Clock::time_point{}) {
      measure_from = now;
      end = now + std::chrono::seconds(seconds);
      ticks_start = proc_ticks(pid);
      for (int i = 0; i < kClients; ++i)
        clients[i].next_chat = now + std::chrono::milliseconds(chat_interval_ms * i / kClients);
    }
    if (started && now >= end) break;

    if (started) {
      for (int i = 0; i < kClients; ++i) {
        Client& c = clients[i];
        if (now < c.next_chat) continue;
        c.next_chat += std::chrono::milliseconds(chat_interval_ms);
        const std::string text = "c" + std::to_string(i) + "-" + std::to_string(c.chat_seq++);
        chats[text] = {Clock::now(), kClients};
        send_all(c.fd, Json{{"action", "CHAT_MESSAGE"}, {"text", text}}.dump() + "\n");
      }
      if (turn_ready && now >= next_action) {
        next_action = now + std::chrono::milliseconds(action_interval_ms);
        const std::string current = state["current_player"];
        const int who = current.empty() ? 0 : std::stoi(current.substr(7));
        const int rolls = state["rolls_left"];
        if (current.empty()) {
          act(0, {{"action", "RESTART_GAME"}});
        } else if (rolls == 3) {
          act(who, {{"action", "ROLL"}});
        } else if (rolls == 2 && !state["dice_held"][0].get<bool>()) {
          act(who, {{"action", "TOGGLE_HOLD"}, {"index", 0}});
        } else if (rolls == 2) {
          act(who, {{"action", "ROLL"}});
        } else {
          const Json& sheet = state["scores"][current];
          for (const auto category : wurlix::kCategories) {
            if (sheet[std::string(category)].is_null()) {
              act(who, {{"action", "SELECT_SCORE"}, {"category", std::string(category)}});
              break;
            }
          }
        }
      }
    }

    epoll_event events[64];
    const int n = epoll_wait(ep, events, 64, 1);
    for (int e = 0; e < n; ++e) {
      const int i = static_cast<int>(events[e].data.u32);
      Client& c = clients[i];
      const ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
      if (got <= 0) {
        std::fprintf(stderr, "client %d lost its connection\n", i);
        return 1;
      }
      const auto arrived = Clock::now();
      c.in.append(buf, static_cast<std::size_t>(got));
      std::size_t start = 0, nl;
      while ((nl = c.in.find('\n', start)) != std::string::npos) {
        const std::string_view line(c.in.data() + start, nl - start);
        start = nl + 1;
        if (line.starts_with("{\"type\": \"CHAT_MESSAGE\"")) {
          const auto at = line.find("\"text\": \"");
          const std::string text(line.substr(at + 9, line.size() - at - 11));
          auto it = chats.find(text);
          if (it != chats.end() && --it->second.missing == 0) {
            chat_ms.push_back(std::chrono::duration<double, std::milli>(arrived - it->second.sent).count());
            chats.erase(it);
          }
        } else if (line.starts_with("{\"type\": \"GAME_UPDATE\"")) {
          const int index = c.updates_seen++;
          if (i == 0) {
            state = Json::parse(line);
            if (!started) {
              started = true;
              updates.erase(index);
            }
          }
          auto it = updates.find(index);
          if (it != updates.end() && --it->second.missing == 0) {
            game_ms.push_back(std::chrono::duration<double, std::milli>(arrived - it->second.sent).count());
            updates.erase(it);
            turn_ready = true;
          }
          if (index == 0 && i == 0) turn_ready = true;
        } else if (line.starts_with("{\"type\": \"GAME_OVER\"")) {
          if (i == 0) ++games_over;
        } else if (line.starts_with("{\"type\": \"LOBBY_UPDATE\"") && i == 0 && !started) {
          if (Json::parse(line)["players"].size() == kClients && !lobby_complete++) {
            updates[next_update++] = {Clock::now(), kClients};
            send_all(clients[0].fd, "{\"action\": \"START_GAME\"}\n");
          }
        }
      }
      c.in.erase(0, start);
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - measure_from).count();
  const long ticks = proc_ticks(pid) - ticks_start;
  const double cpu_s = static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  const long rss = status_kib(pid, "VmRSS"), hwm = status_kib(pid, "VmHWM");

  std::printf("run: %.1f s, 64 clients (8 seated, 56 watching), chat every %d ms per client, "
              "a game action every %d ms\n", wall, chat_interval_ms, action_interval_ms);
  std::printf("chat -> all 64:        %6zu samples  p50 %.2f ms  p99 %.2f ms  max %.2f ms  (undelivered %zu)\n",
              chat_ms.size(), percentile(chat_ms, 0.5), percentile(chat_ms, 0.99),
              chat_ms.empty() ? 0 : *std::max_element(chat_ms.begin(), chat_ms.end()), chats.size());
  std::printf("game action -> all 64: %6zu samples  p50 %.2f ms  p99 %.2f ms  max %.2f ms  (%d games over)\n",
              game_ms.size(), percentile(game_ms, 0.5), percentile(game_ms, 0.99),
              game_ms.empty() ? 0 : *std::max_element(game_ms.begin(), game_ms.end()), games_over);
  std::printf("server: CPU %.2f s in %.1f s (%.0f %% of one core); RSS %ld KiB idle, %ld KiB at the end, "
              "peak %ld KiB\n", cpu_s, wall, 100.0 * cpu_s / wall, rss_idle, rss, hwm);
  return 0;
}
