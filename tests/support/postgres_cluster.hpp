#pragma once

// A private PostgreSQL server for tests: a cluster made with initdb in a
// temporary folder, listening only on a Unix socket in that folder, run as
// the user postgres when the tests run as root. Plain C++ and libpq, no Qt.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/process.hpp"

namespace wurlix::test {

class PostgresCluster {
 public:
  // Makes and starts the cluster; throws std::runtime_error with a message
  // that says what is missing (PostgreSQL not installed, initdb failed, ...).
  PostgresCluster();
  // Stops the server and removes the folder.
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  const std::string& socket_dir() const { return socket_dir_; }
  // postgresql:///<database>?host=<socket folder>&user=postgres
  std::string uri(const std::string& database) const;
  // Creates an empty database of its own for one test and returns its URI.
  std::string new_database();

  // SQL run with libpq outside the store; both throw std::runtime_error on failure.
  void exec(const std::string& uri, const std::string& sql) const;
  long long query_int(const std::string& uri, const std::string& sql) const;

  // A fast shutdown (connections are closed), and a start on the same data.
  void stop();
  void start();
  // SIGSTOP and SIGCONT to the server and its backends: connected, but no
  // answer. A watchdog process wakes them should this program end paused.
  void pause();
  void resume();
  // Running and answering again when it goes out of scope, whatever a test
  // did to the cluster meanwhile (paused, stopped).
  struct BringBack {
    PostgresCluster& cluster;
    ~BringBack() {
      cluster.resume();
      cluster.start();
    }
  };
  bool running() const { return server_ != nullptr; }

 private:
  std::vector<pid_t> server_processes() const;

  TempDir dir_{"wurlix-pg"};
  std::string bin_;
  std::string data_;
  std::string socket_dir_;
  int databases_ = 0;
  std::unique_ptr<Process> server_;
  std::vector<pid_t> paused_;
  int watchdog_pipe_ = -1;  // the watchdog wakes the paused processes when it reads its end
  pid_t watchdog_ = -1;
};

// The one cluster of this test program, started on first use and stopped at
// its end (also when a test failed).
PostgresCluster& shared_postgres();

}  // namespace wurlix::test
