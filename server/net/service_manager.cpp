/*
 * Takes over the listening socket that systemd passes on activation and reports readiness and
 * stopping through sd_notify, which does nothing when the environment names no notification
 * socket.
 */
#include "server/net/service_manager.hpp"

#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace wurlix::server::service_manager {

std::optional<int> passed_listener() {
  // Unsets LISTEN_FDS and LISTEN_PID, so that nothing the server starts
  // takes the socket for its own.
  const int count = sd_listen_fds(1);
  if (count < 0) throw std::runtime_error(std::string("cannot take the sockets systemd passed: ") + std::strerror(-count));
  if (count == 0) return std::nullopt;
  if (count > 1) {
    // Passed descriptors belong to this process, so the refusal closes them all first.
    for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd) ::close(fd);
    throw std::runtime_error("systemd passed " + std::to_string(count) +
                             " sockets; wurlix-server listens on one (one ListenStream= in wurlix-server.socket)");
  }
  const int fd = SD_LISTEN_FDS_START;
  // AF_UNSPEC accepts IPv4 and IPv6, 1 demands a socket already listening, and 0 leaves the port
  // open. An error is negative and refused too.
  if (sd_is_socket_inet(fd, AF_UNSPEC, SOCK_STREAM, 1, 0) <= 0) {
    ::close(fd);
    throw std::runtime_error("the socket systemd passed is not a listening TCP socket (ListenStream= with a port)");
  }
  return fd;
}

void notify_ready(const std::string& status) { sd_notify(0, ("READY=1\nSTATUS=" + status).c_str()); }

void notify_stopping() { sd_notify(0, "STOPPING=1\nSTATUS=stopping"); }

}  // namespace wurlix::server::service_manager
