#pragma once

// For tests that run a table's timers or the Thinker's answers in-process: the
// application on the server's own event loop, made once per test program.

#include <QCoreApplication>

#include "server/net/epoll_dispatcher.hpp"

namespace wurlix::testing {

inline void start_server_event_loop() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "wurlix-server-test";
  static char* argv[] = {name, nullptr};
  QCoreApplication::setEventDispatcher(new server::EpollDispatcher);
  new QCoreApplication(argc, argv);
}

}  // namespace wurlix::testing
