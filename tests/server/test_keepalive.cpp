#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/net/keepalive.hpp"

namespace {

using namespace wurlix::server;

int get_int(int descriptor, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  EXPECT_EQ(getsockopt(descriptor, level, name, &value, &size), 0);
  return value;
}

// A connected pair over loopback: the accepted end is what the server sees.
struct LoopbackPair {
  LoopbackPair() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), size), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size), 0);
    client = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    accepted = accept(listener, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
  }
  ~LoopbackPair() {
    for (int fd : {accepted, client, listener}) close(fd);
  }
  int listener = -1, client = -1, accepted = -1;
};

TEST(DeadPeerDetection, SetsKeepaliveAndUserTimeoutOnAnAcceptedSocket) {
  LoopbackPair pair;
  ASSERT_EQ(get_int(pair.accepted, SOL_SOCKET, SO_KEEPALIVE), 0) << "keepalive is off by default";
  ASSERT_TRUE(enable_dead_peer_detection(pair.accepted));
  EXPECT_EQ(get_int(pair.accepted, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(get_int(pair.accepted, IPPROTO_TCP, TCP_KEEPIDLE), 20);
  EXPECT_EQ(get_int(pair.accepted, IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(get_int(pair.accepted, IPPROTO_TCP, TCP_KEEPCNT), 3);
  EXPECT_EQ(get_int(pair.accepted, IPPROTO_TCP, TCP_USER_TIMEOUT), 60000);
  // Probes plus silence stay within about a minute and a half.
  EXPECT_LE(kKeepAliveIdle + kKeepAliveInterval * kKeepAliveProbes, std::chrono::seconds(90));
}

}  // namespace
