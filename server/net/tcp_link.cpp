#include "server/net/tcp_link.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace wurlix::server {

TcpLink::TcpLink(int descriptor) : descriptor_(descriptor) {}

TcpLink::~TcpLink() { ::close(descriptor_); }

long TcpLink::send_some(std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL: a send to a closed peer must fail, not kill the program.
    const ssize_t n = ::send(descriptor_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      return -1;
    }
  }
  return static_cast<long>(sent);
}

bool TcpLink::write(std::string_view bytes) {
  if (unsent() > 0) {
    // Whoever watches the descriptor flushes once the kernel has room again.
    unsent_.append(bytes);
    return true;
  }
  const long sent = send_some(bytes);
  if (sent < 0) return false;
  unsent_.assign(bytes.substr(static_cast<std::size_t>(sent)));
  unsent_from_ = 0;
  return true;
}

bool TcpLink::flush() {
  const long sent = send_some(std::string_view(unsent_).substr(unsent_from_));
  if (sent < 0) return false;
  unsent_from_ += static_cast<std::size_t>(sent);
  if (unsent_from_ == unsent_.size()) {
    unsent_.clear();
    unsent_from_ = 0;
  } else if (unsent_from_ > unsent_.size() / 2) {
    // Drops what went out once it is most of the buffer, so a long queue is not moved per send.
    unsent_.erase(0, unsent_from_);
    unsent_from_ = 0;
  }
  return true;
}

TcpLink::ReadEnd TcpLink::read(char* into, std::size_t capacity, std::size_t& filled) {
  filled = 0;
  while (filled < capacity) {
    const std::size_t asked = capacity - filled;
    const ssize_t n = ::recv(descriptor_, into + filled, asked, MSG_DONTWAIT);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
      // Less than asked is all the kernel had: asking again would only hear
      // EAGAIN, a system call for every read. An end of stream behind it keeps
      // the socket readable and shows on the next read.
      if (static_cast<std::size_t>(n) < asked) break;
    } else if (n == 0) {
      return ReadEnd::peer_closed;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else {
      return ReadEnd::failed;
    }
  }
  return ReadEnd::more_later;
}

std::optional<std::chrono::system_clock::time_point> TcpLink::oldest_input_arrival() const {
  // Peeking one byte makes the kernel report the stamp of the first segment
  // unread; a read of everything would report the newest one's.
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) + 64];
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(descriptor_, &message, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp{};
    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
  }
  return std::nullopt;
}

TcpLink::ReadEnd TcpLink::discard_input(std::size_t limit) {
  char sink[4096];
  for (std::size_t dropped = 0; dropped < limit;) {
    std::size_t got = 0;
    const ReadEnd end = read(sink, std::min(sizeof sink, limit - dropped), got);
    if (end != ReadEnd::more_later || got == 0) return end;
    dropped += got;
  }
  return ReadEnd::more_later;
}

bool enable_receive_timestamps(int descriptor) {
  const int on = 1;
  return ::setsockopt(descriptor, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

void TcpLink::shut_down_writing() {
  if (shut_down_) return;
  shut_down_ = true;
  ::shutdown(descriptor_, SHUT_WR);
}

}  // namespace wurlix::server
