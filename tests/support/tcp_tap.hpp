#pragma once

// A relay on a free loopback port in front of a TCP server on 127.0.0.1, for
// tests that must see what a proxy sends that server: every connection is
// passed on byte for byte both ways, and what it sent first is kept once the
// server has closed its side, so that the server has taken all of it.
// Plain C++ (no Qt), header only; one thread of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace wurlix::test {

class TcpTap {
 public:
  explicit TcpTap(int target_port) : target_port_(target_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("no loopback socket for the tap");
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~TcpTap() {
    thread_ = {};  // stopped and joined before the sockets go
    for (const Relay& r : relays_) {
      if (r.client >= 0) ::close(r.client);
      ::close(r.server);
    }
    ::close(listener_);
  }
  TcpTap(const TcpTap&) = delete;
  TcpTap& operator=(const TcpTap&) = delete;

  // Where the proxy is to connect instead of the server.
  int port() const { return port_; }

  // The first bytes (up to kKept) of each connection the server has closed.
  std::vector<std::string> finished() const {
    const std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  static constexpr std::size_t kKept = 64;

  struct Relay {
    int client = -1;  // -1 once it has closed; its end is passed on to the server
    int server = -1;
    std::string first;
  };

  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
  }

  static void send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
      if (sent <= 0) return;  // the other side is gone; its close follows
      data += sent;
      size -= static_cast<std::size_t>(sent);
    }
  }

  void accept_one() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in target = loopback(target_port_);
    if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
      if (server >= 0) ::close(server);
      ::close(client);
      return;
    }
    relays_.push_back({client, server, {}});
  }

  void run(std::stop_token stop) {
    char buffer[16384];
    while (!stop.stop_requested()) {
      std::vector<pollfd> watched{{listener_, POLLIN, 0}};
      std::vector<std::pair<std::list<Relay>::iterator, bool>> owners;  // the relay, and whether its client end
      for (auto it = relays_.begin(); it != relays_.end(); ++it) {
        if (it->client >= 0) {
          watched.push_back({it->client, POLLIN, 0});
          owners.emplace_back(it, true);
        }
        watched.push_back({it->server, POLLIN, 0});
        owners.emplace_back(it, false);
      }
      if (::poll(watched.data(), watched.size(), 50) <= 0) continue;
      if (watched[0].revents) accept_one();
      std::vector<std::list<Relay>::iterator> done;
      for (std::size_t i = 1; i < watched.size(); ++i) {
        if (!watched[i].revents) continue;
        const auto [relay, from_client] = owners[i - 1];
        const ssize_t got = ::recv(watched[i].fd, buffer, sizeof buffer, 0);
        if (from_client) {
          if (got > 0) {
            relay->first.append(buffer, std::min(static_cast<std::size_t>(got), kKept - std::min(kKept, relay->first.size())));
            send_all(relay->server, buffer, static_cast<std::size_t>(got));
          } else {
            // The client is done: the server sees the end and closes in turn.
            ::close(relay->client);
            relay->client = -1;
            ::shutdown(relay->server, SHUT_WR);
          }
        } else if (got > 0) {
          if (relay->client >= 0) send_all(relay->client, buffer, static_cast<std::size_t>(got));
        } else {
          done.push_back(relay);
        }
      }
      for (const auto& relay : done) {
        {
          const std::lock_guard lock(mutex_);
          finished_.push_back(relay->first);
        }
        if (relay->client >= 0) ::close(relay->client);
        ::close(relay->server);
        relays_.erase(relay);
      }
    }
  }

  int target_port_;
  int listener_ = -1;
  int port_ = 0;
  std::list<Relay> relays_;  // the thread's alone while it runs
  mutable std::mutex mutex_;
  std::vector<std::string> finished_;
  std::jthread thread_;  // last: it starts once everything above is there
};

}  // namespace wurlix::test
