#pragma once

// A Unix socket server that takes connections and never answers: a sound
// server that hangs, for tests of what waits on it. Plain C++ (no Qt).

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace wurlix::test {

class SilentSocket {
 public:
  explicit SilentSocket(std::filesystem::path path) : path_(std::move(path)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path_.string();
    if (name.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + name);
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0) {
      throw std::runtime_error("cannot listen on " + name);
    }
  }
  ~SilentSocket() {
    for (int client : clients_) ::close(client);
    ::close(fd_);
    std::filesystem::remove(path_);
  }
  SilentSocket(const SilentSocket&) = delete;
  SilentSocket& operator=(const SilentSocket&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Waits until a client connects and takes its connection, which then stays
  // open and silent. False when none came within `timeout`.
  bool wait_for_client(std::chrono::milliseconds timeout) {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(timeout.count())) != 1) return false;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return false;
    clients_.push_back(client);
    return true;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::vector<int> clients_;
};

}  // namespace wurlix::test
