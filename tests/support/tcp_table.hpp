#pragma once

// The kernel's table of IPv4 TCP sockets (/proc/net/tcp), for tests that look
// at the server's connections from outside. Plain C++ (no Qt).

#include <arpa/inet.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/files.hpp"

namespace wurlix::test {

// One row, its fields as the table writes them.
struct TcpSocket {
  std::string local;   // address:port in hex, the address in network byte order
  std::string remote;  // likewise
  std::string state;   // "01" is established, "0A" listening
  std::string queues;  // "tx:rx" in hex; a listening socket's rx is its accept queue
  std::string timer;   // "which:when"; which 02 is keepalive's
  std::string inode;   // what a descriptor's link names as socket:[inode]
};

inline std::vector<TcpSocket> tcp_sockets() {
  std::istringstream table(read_text("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the heading
  std::vector<TcpSocket> sockets;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    TcpSocket s;
    std::string slot, retransmits, uid, timeout;
    fields >> slot >> s.local >> s.remote >> s.state >> s.queues >> s.timer >> retransmits >> uid >> timeout >> s.inode;
    sockets.push_back(std::move(s));
  }
  return sockets;
}

// The sockets the process holds open right now whose peer is at `address`
// (dotted IPv4): its descriptors' socket inodes looked up in the table.
// Other descriptors (files, pipes) do not count.
inline int sockets_from(int pid, const std::string& address) {
  std::set<std::string> inodes;
  const auto folder = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::error_code gone;  // closed between the listing and the look
    const std::string target = std::filesystem::read_symlink(entry.path(), gone).string();
    if (!gone && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  in_addr peer{};
  ::inet_pton(AF_INET, address.c_str(), &peer);
  char peer_hex[16];
  std::snprintf(peer_hex, sizeof peer_hex, "%08X:", peer.s_addr);  // as the table writes it
  int held = 0;
  for (const auto& socket : tcp_sockets())
    if (socket.remote.starts_with(peer_hex) && inodes.contains(socket.inode)) ++held;
  return held;
}

// The connections waiting to be accepted on the socket listening at TCP port
// `port`, or -1 when none listens there.
inline int waiting_to_be_accepted(int port) {
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, ":%04X", static_cast<unsigned>(port));
  for (const auto& socket : tcp_sockets()) {
    if (socket.state == "0A" && socket.local.ends_with(port_hex))
      return static_cast<int>(std::stoul(socket.queues.substr(socket.queues.find(':') + 1), nullptr, 16));
  }
  return -1;
}

}  // namespace wurlix::test
