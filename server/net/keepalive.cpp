#include "server/net/keepalive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace wurlix::server {

namespace {

bool set_int(int descriptor, int level, int name, int value) {
  return setsockopt(descriptor, level, name, &value, sizeof value) == 0;
}

}  // namespace

bool enable_dead_peer_detection(int descriptor) {
  return set_int(descriptor, SOL_SOCKET, SO_KEEPALIVE, 1) &&
         set_int(descriptor, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(kKeepAliveIdle.count())) &&
         set_int(descriptor, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(kKeepAliveInterval.count())) &&
         set_int(descriptor, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes) &&
         set_int(descriptor, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(kUserTimeout.count()));
}

}  // namespace wurlix::server
