#pragma once

// HAProxy run in the foreground with the shipped configuration
// (packaging/haproxy/wurlix.cfg), in front of wurlix-server processes on
// loopback. Plain C++, header only: the tests and the benchmarks start it.
// The configuration is used as shipped; only its environment variables name
// the servers and the listening socket, which this class makes itself on a
// free loopback port and hands over (HAProxy's "fd@3"), so no port can be
// taken between choosing it and binding it.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/process.hpp"

namespace wurlix::test {

class HaproxyProcess {
 public:
  // The haproxy program (Debian installs it in /usr/sbin, which a user's PATH
  // may lack), or nullopt when it is not installed.
  static std::optional<std::string> binary() {
    std::vector<std::filesystem::path> places;
    if (const char* path = std::getenv("PATH")) {
      std::string_view rest = path;
      while (!rest.empty()) {
        const auto colon = rest.find(':');
        places.emplace_back(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
      }
    }
    places.emplace_back("/usr/sbin");
    for (const auto& place : places)
      if (::access((place / "haproxy").c_str(), X_OK) == 0) return (place / "haproxy").string();
    return std::nullopt;
  }

  // The HTTPS side for browsers: the servers' web ports (as many as the game
  // ports) and the PEM file with the certificate and its key.
  struct Web {
    std::vector<int> server_ports;
    std::string certificate;
  };

  // Checks `config` and starts HAProxy with it in front of the servers on
  // 127.0.0.1 at `server_ports` (one to three), and with `web` in front of
  // their web listeners too (otherwise with WURLIX_NO_WEB); throws
  // std::runtime_error with HAProxy's own words when it refuses the configuration.
  HaproxyProcess(const std::string& config, const std::vector<int>& server_ports,
                 const std::optional<Web>& web = std::nullopt) {
    const auto program = binary();
    if (!program) throw std::runtime_error("haproxy is not installed");
    if (server_ports.empty() || server_ports.size() > 3) throw std::runtime_error("one to three servers");
    listener_ = loopback_listener(port_);
    if (web) web_listener_ = loopback_listener(web_port_);

    Process::Options options;
    options.stderr_file = log_file();
    options.stdout_file = log_file();
    options.stderr_to_stdout = true;
    options.listen_socket = listener_;
    options.env["WURLIX_PROXY_BIND"] = "fd@3";
    if (web) {
      options.second_socket = web_listener_;
      options.env["WURLIX_WEB_BIND"] = "fd@4";
      options.env["WURLIX_TLS_CERT"] = web->certificate;
      options.env["WURLIX_NO_WEB"] = std::nullopt;
    } else {
      options.env["WURLIX_NO_WEB"] = "1";
    }
    options.env["WURLIX_PROXY_LOG"] = "stderr";
    options.env["WURLIX_PROXY_UNPRIVILEGED"] = "1";
    for (std::size_t i = 0; i < 3; ++i) {
      const std::string name = "WURLIX_SERVER_" + std::to_string(i + 1);
      if (i < server_ports.size()) {
        options.env[name] = "127.0.0.1:" + std::to_string(server_ports[i]);
      } else {
        options.env[name] = std::nullopt;
      }
      const std::string web_name = "WURLIX_WEB_SERVER_" + std::to_string(i + 1);
      if (web && i < web->server_ports.size()) {
        options.env[web_name] = "127.0.0.1:" + std::to_string(web->server_ports[i]);
      } else {
        options.env[web_name] = std::nullopt;
      }
    }
    // A configuration HAProxy refuses is told apart from a proxy that died.
    Process check({*program, "-c", "-q", "-f", config}, options);
    if (!check.wait_for_end(std::chrono::seconds(20)) || check.exit_code() != 0)
      throw std::runtime_error("haproxy refuses " + config + ":\n" + log());
    process_ = std::make_unique<Process>(std::vector<std::string>{*program, "-db", "-f", config}, options);
  }
  HaproxyProcess(const HaproxyProcess&) = delete;
  HaproxyProcess& operator=(const HaproxyProcess&) = delete;
  ~HaproxyProcess() {
    process_->signal(SIGTERM);
    process_->wait(std::chrono::seconds(5));
    ::close(listener_);
    if (web_listener_ >= 0) ::close(web_listener_);
  }

  // Where clients connect (127.0.0.1).
  int port() const { return port_; }
  // Where browsers connect over HTTPS (127.0.0.1), with Web.
  int web_port() const { return web_port_; }
  pid_t pid() const { return process_->pid(); }
  bool running() { return process_->running(); }
  // HAProxy's own log (a line for each connection, once it ends).
  std::string log() const { return read_text(log_file()); }

 private:
  std::filesystem::path log_file() const { return dir_.path() / "haproxy.log"; }

  // A listening socket on a free loopback port, and that port.
  static int loopback_listener(int& port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4096) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("no loopback socket for haproxy");
    port = ntohs(address.sin_port);
    return listener;
  }

  TempDir dir_{"wurlix-haproxy"};
  int listener_ = -1;
  int port_ = 0;
  int web_listener_ = -1;
  int web_port_ = 0;
  std::unique_ptr<Process> process_;
};

}  // namespace wurlix::test
