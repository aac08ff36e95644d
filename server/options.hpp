#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QHostAddress>

#include "server/net/admission.hpp"
#include "server/net/game_server.hpp"
#include "server/tables/router.hpp"
#include "server/store/highscore_service.hpp"

namespace CLI {
class App;
}

namespace wurlix::server {

// Everything the command line and the config file set.
struct Options {
  std::string config;  // --config: read after the command line
  int port = 55555;
  std::string bind = "0.0.0.0";
  std::string highscores;
  std::string game_queue;
  ServiceSettings store_settings;
  int bots = 0;
  int bot_delay_ms = 700;
  std::string bot_level = "hard";
  int max_players = 8;
  AdmissionLimits admission;
  int max_tables = 256;
  int max_tables_per_address = 4;
  int ipv6_prefix = 64;
  std::optional<std::uint64_t> seed;
  int name_timeout_ms = 10000;
  ActionBudget budget;
  int turn_timeout_s = 120;
  std::string metrics;  // empty: none served
  std::string web;      // empty: no web listener
  std::string web_root;  // empty: default_web_root()
  std::vector<std::string> web_origins;
  int web_idle_ms = 30000;  // a browser silent this long is pinged
  // No proxy is trusted unless named: trusting every local process by default
  // would let any of them claim a player's address and take the seat over.
  ProxyOptions proxy;
};

// The address and port of --web: "ADDRESS:PORT" (IPv6 in brackets), or
// ":PORT" or "PORT" on 127.0.0.1 alone; nullopt when `text` is none of these.
std::optional<std::pair<QHostAddress, quint16>> parse_web_address(const std::string& text);

// Adds every option of the server to `cli`, each writing into `o`.
void add_options(CLI::App& cli, Options& o);

// Reads the command line, and the config file that --config names, into `o`.
// Returns the exit code when the program should end at once (--help,
// --version, a wrong option or config file; already reported), else nothing.
std::optional<int> parse_options(int argc, char** argv, Options& o);

// Where a file of the server lives unless an option says otherwise: the
// directory systemd gives the service (StateDirectory=, CacheDirectory=),
// else the user's XDG directory.
std::filesystem::path default_data_file(const char* name);
std::filesystem::path default_cache_file(const char* name);
// Where the package puts the web client's files: share/wurlix/web beside the
// program's bin/ folder.
std::filesystem::path default_web_root();

}  // namespace wurlix::server
