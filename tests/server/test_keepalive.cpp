/*
 * Turns on dead-peer detection for the accepted end of a loopback connection and reads the socket
 * options back from the kernel.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "server/net/keepalive.hpp"
#include "tests/support/loopback_pair.hpp"

namespace {

using namespace wurlix::server;
using wurlix::test::LoopbackPair;

int get_int(int descriptor, int level, int name) {
  // Stays -1 if getsockopt fails, so the caller's comparison fails as well.
  int value = -1;
  socklen_t size = sizeof value;
  EXPECT_EQ(getsockopt(descriptor, level, name, &value, &size), 0);
  return value;
}

TEST(DeadPeerDetection, SetsKeepaliveAndUserTimeoutOnAnAcceptedSocket) {
  LoopbackPair pair;
  // Read before the call, so that the 1 found after it must come from the call.
  ASSERT_EQ(get_int(pair.accepted, SOL_SOCKET, SO_KEEPALIVE), 0) << "keepalive is off by default";
  ASSERT_TRUE(enable_dead_peer_detection(pair.accepted));
  EXPECT_EQ(get_int(pair.accepted, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(get_int(pair.accepted, IPPROTO_TCP, TCP_KEEPIDLE), 20);
  EXPECT_EQ(get_int(pair.accepted, IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(get_int(pair.accepted, IPPROTO_TCP, TCP_KEEPCNT), 3);
  // This option counts milliseconds, so 60000 is 60 s; the idle and interval options above count
  // seconds.
  EXPECT_EQ(get_int(pair.accepted, IPPROTO_TCP, TCP_USER_TIMEOUT), 60000);
  // Probes plus silence stay within about a minute and a half.
  EXPECT_LE(kKeepAliveIdle + kKeepAliveInterval * kKeepAliveProbes, std::chrono::seconds(90));
}

}  // namespace
