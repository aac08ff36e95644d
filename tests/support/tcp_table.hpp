#pragma once

// The kernel's table of IPv4 TCP sockets (/proc/net/tcp), for tests that look
// at the server's connections from outside. Plain C++ (no Qt).

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.hpp"

namespace wurlix::test {

// One row, its fields as the table writes them.
struct TcpSocket {
  std::string local;   // address:port in hex, the address in network byte order
  std::string remote;  // likewise
  std::string state;   // "01" is established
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
    std::string slot, queues, retransmits, uid, timeout;
    fields >> slot >> s.local >> s.remote >> s.state >> queues >> s.timer >> retransmits >> uid >> timeout >> s.inode;
    sockets.push_back(std::move(s));
  }
  return sockets;
}

}  // namespace wurlix::test
