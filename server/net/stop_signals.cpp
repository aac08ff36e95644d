/*
 * Carries a stop signal from its handler through a socket pair to the event loop, where each byte
 * read becomes one stop_requested. The handler finds the write end in a global, so the order
 * counts: the constructor sets it before installing the handler, and the destructor restores the
 * default actions before clearing it.
 */
#include "server/net/stop_signals.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

#include <QSocketNotifier>

namespace wurlix::server {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT};
volatile std::sig_atomic_t handler_write_end = -1;

void on_stop_signal(int number) {
  // write() may change errno while the interrupted code still has to read its own.
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  [[maybe_unused]] const ssize_t written = ::write(handler_write_end, &byte, 1);
  errno = saved;
}

void set_handler(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int number : kStopSignals) sigaction(number, &action, nullptr);
}

}  // namespace

StopSignals::StopSignals(QObject* parent) : QObject(parent) {
  // Non-blocking: a handler must never wait, and the reader drains until empty.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair_) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot create the socket pair for stop signals");
  handler_write_end = pair_[1];
  notifier_ = new QSocketNotifier(pair_[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    unsigned char byte = 0;
    while (::read(pair_[0], &byte, 1) == 1) emit stop_requested(byte);
  });
  set_handler(on_stop_signal);
}

StopSignals::~StopSignals() {
  set_handler(SIG_DFL);
  handler_write_end = -1;
  // Goes before the descriptor it watches is closed.
  delete notifier_;
  ::close(pair_[0]);
  ::close(pair_[1]);
}

}  // namespace wurlix::server
