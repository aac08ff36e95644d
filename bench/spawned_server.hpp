#pragma once

// A wurlix-server started by a benchmark on a free loopback port, its log in
// a temporary file, stopped with SIGTERM when it goes out of scope.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace wurlix::bench {

inline std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

class SpawnedServer {
 public:
  // Runs `path` with --port 0 --bind 127.0.0.1 --highscores :memory: and
  // `args`, and waits for the port it logs.
  SpawnedServer(const std::string& path, const std::vector<std::string>& args) {
    ::close(mkstemp(log_path_));
    std::vector<std::string> argv{path, "--port", "0", "--bind", "127.0.0.1", "--highscores", ":memory:"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      const int log = ::open(log_path_, O_WRONLY | O_TRUNC);
      dup2(log, 2);
      std::vector<char*> raw;
      for (auto& arg : argv) raw.push_back(arg.data());
      raw.push_back(nullptr);
      execv(raw[0], raw.data());
      _exit(127);
    }
    static const std::regex listening("listening on 127\\.0\\.0\\.1:(\\d+)");
    for (int i = 0; i < 500 && !port_; ++i) {
      std::smatch m;
      const std::string text = slurp(log_path_);
      if (std::regex_search(text, m, listening)) port_ = std::stoi(m[1]);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!port_) throw std::runtime_error("the server did not start: " + path);
    // Started with --web: its web listener's port, logged right after the game's.
    if (std::find(args.begin(), args.end(), "--web") == args.end()) return;
    static const std::regex web("web client at http://127\\.0\\.0\\.1:(\\d+)/");
    for (int i = 0; i < 500 && !web_port_; ++i) {
      std::smatch m;
      const std::string text = slurp(log_path_);
      if (std::regex_search(text, m, web)) web_port_ = std::stoi(m[1]);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!web_port_) throw std::runtime_error("the server did not listen for the web: " + path);
  }
  SpawnedServer(const SpawnedServer&) = delete;
  SpawnedServer& operator=(const SpawnedServer&) = delete;
  ~SpawnedServer() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    ::unlink(log_path_);
  }

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  int web_port() const { return web_port_; }
  std::string log() const { return slurp(log_path_); }

 private:
  char log_path_[32] = "/tmp/wurlix-bench-log-XXXXXX";
  pid_t pid_ = -1;
  int port_ = 0;
  int web_port_ = 0;
};

}  // namespace wurlix::bench
