/*
 * Resolves a host, connects a TCP socket and moves bytes over it with blocking calls. Connecting
 * reports failure by exception, sending by a returned text and receiving by -1. Calls interrupted
 * by a signal are resumed, so EINTR doesn't reach the caller from them.
 */
#include "client/net/connection.hpp"

#include <cerrno>
#include <cstring>
#include <memory>

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wurlix {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// Blocking connect that also finishes one interrupted by a signal.
int connect_fd(int fd, const sockaddr* addr, socklen_t len) {
  if (::connect(fd, addr, len) == 0) return 0;
  if (errno != EINTR) return errno;
  // An interrupted connect goes on in the background, and calling it again would not restart it.
  // The socket turns writable once the attempt has ended, well or badly, and SO_ERROR then tells
  // which.
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  int err = 0;
  socklen_t err_len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) < 0) return errno;
  return err;
}

}  // namespace

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

void Connection::connect_to(const std::string& host, unsigned short port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  // EAI_SYSTEM means the real cause is in errno; other codes have their own text.
  if (rc != 0) throw ConnectError(rc == EAI_SYSTEM ? errno_text(errno) : ::gai_strerror(rc));
  const std::unique_ptr<addrinfo, AddrInfoDeleter> addresses(found);

  int last_error = ECONNREFUSED;
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    const int err = connect_fd(fd, a->ai_addr, a->ai_addrlen);
    if (err == 0) {
      // The old descriptor is replaced only after a new connection stands; if every address fails,
      // fd_ is unchanged.
      if (fd_ >= 0) ::close(fd_);
      fd_ = fd;
      return;
    }
    last_error = err;
    ::close(fd);
  }
  throw ConnectError(errno_text(last_error));
}

std::optional<std::string> Connection::send_all(std::string_view bytes) {
  if (fd_ < 0) return errno_text(ENOTCONN);
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a send to a closed peer must fail, not kill the program.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_text(errno);
    }
    // send may take only part: if 4 of 10 bytes go out, the next round sends the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

ssize_t Connection::receive(char* buffer, std::size_t size) {
  if (fd_ < 0) return -1;
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n >= 0 || errno != EINTR) return n < 0 ? -1 : n;
  }
}

void Connection::shutdown() {
  // fd_ keeps its value here, so the descriptor number can't be reused while a receive is still
  // returning.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace wurlix
