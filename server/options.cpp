/*
 * Declares the server's options and fills an Options from the command line and, when --config
 * names one, a config file. parse_options() parses the arguments, has the file checked with
 * separate parsers, and then feeds its text to the first parser; rules that span two options are
 * tested last, when both sources are in. The options write through references into the Options
 * given to add_options(), which therefore has to outlive the parser. The remaining functions work
 * out default paths and read listening addresses.
 */
#include "server/options.hpp"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <CLI/CLI.hpp>

#include "server/config_file.hpp"
#include "server/metrics/metrics_endpoint.hpp"
#include "server/store/highscore_backend.hpp"

namespace wurlix::server {

namespace {

// The directory systemd names in `variable` for the service (the first of a
// list), or nothing when not run by systemd.
std::optional<std::filesystem::path> service_directory(const char* variable) {
  const char* value = std::getenv(variable);
  if (!value || !*value) return std::nullopt;
  // "/var/lib/a:/var/lib/b" gives "/var/lib/a"; without a colon, find() returns npos and substr()
  // takes the whole value.
  std::filesystem::path first = std::string(value).substr(0, std::string(value).find(':'));
  // A relative path counts as not set, and the caller falls back to the user's directories.
  if (!first.is_absolute()) return std::nullopt;
  return first;
}

// $XDG_<kind>_HOME/wurlix/<file>, or ~/<fallback>/wurlix/<file>.
std::filesystem::path user_file(const char* xdg_variable, const char* fallback, const char* file) {
  std::filesystem::path base;
  // The XDG specification has relative paths ignored, so such a value falls through to HOME as an
  // unset one does.
  if (const char* xdg = std::getenv(xdg_variable); xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / fallback;
  } else {
    // With neither variable usable, the file goes below the directory the server was started in.
    base = std::filesystem::current_path();
  }
  // Only puts the path together; no directory is created here.
  return base / "wurlix" / file;
}

// A parser whose options write into values of its own, to try one key of a
// config file without touching the others.
class FreshCli : public CLI::App {
 public:
  // The options refer to this object's own member, so a value tried here cannot reach the Options
  // the server runs with.
  FreshCli() { add_options(*this, options_); }

 private:
  Options options_;
};

// "127.0.0.1,10.0.0.0/8" as networks; throws std::invalid_argument naming a
// part that is no address or network.
std::vector<std::pair<QHostAddress, int>> parse_networks(const std::string& list) {
  std::vector<std::pair<QHostAddress, int>> networks;
  for (const QString& part : QString::fromStdString(list).split(',', Qt::SkipEmptyParts)) {
    const auto network = QHostAddress::parseSubnet(part.trimmed());
    if (network.first.isNull()) throw std::invalid_argument("\"" + part.trimmed().toStdString() + "\" is no IP address or network");
    networks.push_back(network);
  }
  // Reached when the list is empty or holds only commas, so an accepted list always names at least
  // one network.
  if (networks.empty()) throw std::invalid_argument("no address given");
  return networks;
}

// An option whose value must lie in [lowest, highest], its default shown in --help.
template <class Value>
void add_ranged(CLI::App& cli, const std::string& name, Value& value, int lowest, int highest,
                const std::string& help) {
  // Both ends are allowed. The default shown is what `value` holds at this moment, so it has to be
  // set before the option is added.
  cli.add_option(name, value, help)->check(CLI::Range(lowest, highest))->capture_default_str();
}

}  // namespace

// systemd's directory is used as it is, while the user's gets a "wurlix" folder:
// STATE_DIRECTORY=/var/lib/wurlix gives /var/lib/wurlix/<name>, and otherwise it is
// ~/.local/share/wurlix/<name>, unless XDG_DATA_HOME says where.
std::filesystem::path default_data_file(const char* name) {
  if (auto state = service_directory("STATE_DIRECTORY")) return *state / name;
  return user_file("XDG_DATA_HOME", ".local/share", name);
}

// The same choice as default_data_file(), with the cache directories.
std::filesystem::path default_cache_file(const char* name) {
  if (auto cache = service_directory("CACHE_DIRECTORY")) return *cache / name;
  return user_file("XDG_CACHE_HOME", ".cache", name);
}

// Run for the real parser and for every FreshCli, so a key tried from a config file meets the same
// checks as on the command line. The policy for repeated options has to be set before the first
// option is added, because CLI11 copies the defaults into each option as it is created.
void add_options(CLI::App& cli, Options& o) {
  cli.description("wurlix-server: the game server of Wurlix. Players connect with the Wurlix client on the port given "
                  "here; one line per notable event goes to standard error.");
  // An option given twice takes its last value, so that a wrapper's defaults
  // come first and the user's arguments after them win (scripts/play.sh).
  cli.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  cli.set_version_flag("--version", "wurlix-server (Wurlix) " WURLIX_VERSION, "Print the version and exit");
  // Read by parse_options, not by CLI11, which would open whatever it is given.
  cli.add_option("--config", o.config,
                 "Read options from this file (TOML or INI, a regular file): one \"key = value\" per line, the keys "
                 "being the long options without their dashes (port = 55555, highscores = "
                 "\"/var/lib/wurlix/highscores.sqlite3\"). An option on the command line wins over the file; a wrong "
                 "key or value stops the start")
      ->configurable(false);
  // A misspelt key in the file is an error instead of being passed over. As --config is not
  // configurable, a file that names a further file is refused too, not followed.
  cli.allow_config_extras(CLI::config_extras_mode::error);
  add_ranged(cli, "--port", o.port, 0, 65535, "TCP port to listen on (0 picks a free one and logs it)");
  cli.add_option("--bind", o.bind, "Address to listen on: 0.0.0.0 for the local network, 127.0.0.1 for this computer only")
      ->capture_default_str();
  cli.add_option("--highscores", o.highscores,
                 "Where the highscores are kept: an SQLite file (default highscores.sqlite3 in $STATE_DIRECTORY when run "
                 "by systemd, else $XDG_DATA_HOME/wurlix/ or ~/.local/share/wurlix/; :memory: keeps none), or a PostgreSQL database "
                 "shared by several servers, postgresql://USER@HOST/DB or postgres://... (the password from ~/.pgpass "
                 "or PGPASSWORD, not from the command line). The server never waits on it: games are written "
                 "beside the game, and the lobby shows the last list read. libpq's key=value form works too; a "
                 "value that looks like a URI but names no PostgreSQL database stops the start")
      ->check(CLI::Validator(
          [](std::string& text) {
            const StoreAddress address = read_store_address(text);
            // CLI11 takes an empty string from a validator as accepted and any other text as the
            // reason for the refusal. SQLite files and databases both pass here.
            return address.kind == StoreAddress::Kind::refused ? address.fault : std::string();
          },
          "PATH|URI"));
  cli.add_option("--game-queue", o.game_queue,
                 "SQLite file where finished games wait until they are in the highscores, so that a stop, a crash "
                 "or a database outage loses none (default game_queue.sqlite3 beside the default highscores; "
                 ":memory: keeps them in memory only, the default with "
                 "--highscores :memory:). Several servers may share it: each writes only its own games")
      ->check(CLI::Validator(
          [](std::string& text) {
            const StoreAddress address = read_store_address(text);
            // An empty value passes whatever kind read_store_address() gives it; beyond that, only
            // an SQLite file will do.
            if (text.empty() || address.kind == StoreAddress::Kind::sqlite) return std::string();
            return address.kind == StoreAddress::Kind::refused
                       ? address.fault
                       : std::string("the game queue is an SQLite file, not a database (not shown: it may hold a password)");
          },
          "PATH"));
  // Seven bots fit only a table of eight. The comparison with --max-players waits for
  // parse_options(), since the two may come in either order and from different sources.
  add_ranged(cli, "--bots", o.bots, 0, 7,
             "Computer players in the lobby from the start, named \"Bot 1\", \"Bot 2\", ...");
  add_ranged(cli, "--bot-delay-ms", o.bot_delay_ms, 0, 600000, "Pause in milliseconds before each action of a bot");
  // The names are matched exactly, so "Hard" is refused.
  cli.add_option("--bot-level", o.bot_level, "How well the bots play: easy, medium, hard or meister (plays to win)")
      ->check(CLI::IsMember({"easy", "medium", "hard", "meister"}))->capture_default_str();
  add_ranged(cli, "--max-players", o.max_players, 1, 8, "Seats at the table; later players watch");
  add_ranged(cli, "--max-connections", o.admission.max_connections, 1, 65536,
             "Connections at most (players, spectators, and those on their way in or out); more are told the "
             "server is full");
  add_ranged(cli, "--max-per-address", o.admission.max_per_address, 1, 65536,
             "Connections at most from one IP address, counted the same way; more are turned away");
  // The window in the help text comes from the constant, so the two cannot drift apart.
  add_ranged(cli, "--max-new-per-address", o.admission.max_new_per_address, 1, 1000000,
             "New connections at most from one IP address in " + std::to_string(kNewConnectionWindow.count()) +
                 " seconds; more are closed at once. Refusals are logged as one line per address and second");
  add_ranged(cli, "--max-tables", o.max_tables, 1, 100000,
             "Tables open at once, the default table included, which always has its place. A name line "
             "\"Anna #freunde\" seats Anna at the table \"freunde\" (opened for her if there is none; without "
             "\" #\" the default table); each table is a game of its own with --bots bots, and closes when its "
             "last person leaves. A table beyond the limit is refused");
  add_ranged(cli, "--max-tables-per-address", o.max_tables_per_address, 1, 100000,
             "Open tables at most that were opened from one IP address; a name line that would open one more "
             "is refused. Joining an open table is not limited");
  add_ranged(cli, "--ipv6-prefix", o.ipv6_prefix, 1, 128,
             "IPv6 peers count by this many leading bits of their address for every limit per address and for "
             "taking a seat back: a home or a server gets a whole /64, and a laptop's address changes within it");
  add_ranged(cli, "--turn-timeout", o.turn_timeout_s, 0, 86400,
             "Seconds a seated player's turn may last, counted from its start (rolls, holds and chat do not "
             "restart the clock); then the server plays the rest of that turn for them (as a medium bot) and says "
             "so in the chat. 0: wait forever");
  cli.add_option("--metrics", o.metrics,
                 "Serve metrics for Prometheus at http://ADDRESS:PORT/metrics (connections, tables, people, games, "
                 "refusals, highscore writes, traffic, and how long input waited for the event loop). ADDRESS:PORT "
                 "with an IPv4 address, or :PORT or PORT on 127.0.0.1 alone; off by default")
      ->check([](const std::string& text) {
        // Only tests that the text can be read; the option keeps the text itself, not the parsed
        // address.
        return parse_metrics_address(text) ? std::string()
                                           : "--metrics takes ADDRESS:PORT (an IPv4 address), :PORT or PORT";
      });
  cli.add_option("--web", o.web,
                 "Serve the web client and the game over WebSocket for browsers on ADDRESS:PORT (HTTP; for HTTPS put "
                 "HAProxy in front, packaging/haproxy/wurlix.cfg): the page at /, the game at /ws, at the same tables "
                 "as the desktop program and under the same limits. IPv6 in brackets; :PORT or PORT on 127.0.0.1 "
                 "alone; off by default")
      ->check([](const std::string& text) {
        return parse_web_address(text) ? std::string()
                                       : "--web takes ADDRESS:PORT ([ADDRESS]:PORT for IPv6), :PORT or PORT";
      });
  // The default in the help text is worked out while the options are added, so --help names the
  // folder for the program that is running.
  cli.add_option("--web-root", o.web_root,
                 "The folder of the web client's files, read once at the start (default: " +
                     default_web_root().string() + ", where the package puts them)");
  cli.add_option_function<std::string>(
         "--web-origin",
         [&o](const std::string& list) {
           // A new list replaces the earlier one instead of adding to it.
           o.web_origins.clear();
           std::stringstream items(list);
           for (std::string item; std::getline(items, item, ',');)
             if (!item.empty()) o.web_origins.push_back(item);
         },
         "Origins besides the page's own whose pages may open the game's WebSocket, separated by commas "
         "(https://wurlix.example); a browser on any other page is refused")
      ->check(CLI::Validator(
          [](std::string& list) {
            std::stringstream items(list);
            // An empty part between two commas has no scheme and is refused, while a single comma
            // at the end adds no part.
            for (std::string item; std::getline(items, item, ',');) {
              const bool scheme = item.rfind("http://", 0) == 0 || item.rfind("https://", 0) == 0;
              const std::size_t host = item.find("//") + 2;
              if (!scheme || item.size() == host || item.find('/', host) != std::string::npos)
                return "an origin is http:// or https:// and a host, without a path: " + item.substr(0, 80);
            }
            return std::string();
          },
          "ORIGIN,..."));
  cli.add_flag("--proxy-protocol", o.proxy.enabled,
               "Connections from the addresses of --trusted-proxy begin with a PROXY protocol header (version 2 or 1, "
               "as HAProxy's send-proxy-v2 sends it) naming the client, whose address then counts for the limits per "
               "address, seats taken back and the log. A header from another address, or a trusted connection "
               "without one, is refused");
  cli.add_option_function<std::string>(
         "--trusted-proxy",
         [&o](const std::string& list) { o.proxy.trusted = parse_networks(list); },
         "With --proxy-protocol, which needs it: the proxies' addresses or networks, separated by commas "
         "(127.0.0.1 for HAProxy on this computer; 10.0.0.5,192.0.2.0/24)")
      ->check(CLI::Validator(
          [](std::string& list) {
            // The list is parsed here for its errors and again in the callback for its value. An
            // invalid_argument thrown from the callback would not be a CLI::ParseError and would
            // escape the handlers in parse_options(); as a validator's text it becomes an ordinary
            // refusal.
            try {
              parse_networks(list);
            } catch (const std::invalid_argument& e) {
              return std::string(e.what());
            }
            return std::string();
          },
          "ADDRESS[/BITS],..."));
  cli.add_option("--seed", o.seed, "Seed of the dice (and the bots) for reproducible games; default: from the OS");
  // For tests: how long a browser may be silent before it is pinged (and as long again to answer).
  cli.add_option("--web-idle-ms", o.web_idle_ms)->check(CLI::Range(100, 3600000))->group("");
  // For tests: how long a new connection may take to send its name.
  cli.add_option("--name-timeout-ms", o.name_timeout_ms)->check(CLI::Range(1, 3600000))->group("");
  // For tests: the game actions one connection may send at once, and per second after that.
  cli.add_option("--action-burst", o.budget.burst)->check(CLI::Range(1, 1000000))->group("");
  // An empty group name keeps an option out of --help; it can still be given.
  cli.add_option("--actions-per-second", o.budget.per_second)->check(CLI::Range(1, 1000000))->group("");
  // For tests: how often the list is read again for games of other servers.
  cli.add_option_function<int>("--highscore-refresh-ms",
                               [&o](int ms) { o.store_settings.refresh_every = std::chrono::milliseconds(ms); })
      ->check(CLI::Range(10, 86400000))->group("");
}

std::filesystem::path default_web_root() {
  // Beside the program as installed: /usr/bin/wurlix-server reads
  // /usr/share/wurlix/web, /usr/local/bin/... reads /usr/local/share/...,
  // wherever the package or `cmake --install` put it.
  std::error_code error;
  // The link names the running program itself, whatever the working directory or the name it was
  // called by. With the error code, a missing /proc does not throw but leads to the path set at
  // build time.
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return WURLIX_WEB_ROOT;
  return program.parent_path().parent_path() / "share" / "wurlix" / "web";
}

std::optional<std::pair<QHostAddress, quint16>> parse_web_address(const std::string& text) {
  std::string host = "127.0.0.1";
  std::string port = text;
  // The last colon, because an IPv6 address has colons of its own: "[::1]:8080" splits into
  // "[::1]" and "8080". "[::1]" without a port splits inside the brackets, into "[:" and "1]", and
  // is refused below.
  if (const auto colon = text.rfind(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.empty()) host = "127.0.0.1";
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
      return std::nullopt;  // IPv6 without brackets: where its port begins is unclear
    }
  }
  // At most five characters, all digits: stoi() can then neither throw nor overflow, and signs and
  // spaces are refused. "99999" gets past this and fails the test against 65535.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const int number = std::stoi(port);
  QHostAddress address;
  // setAddress() reads literal addresses and looks up no names, so "localhost:8080" is refused.
  if (number > 65535 || !address.setAddress(QString::fromStdString(host))) return std::nullopt;
  return std::pair{address, static_cast<quint16>(number)};
}

// Returns nullopt when the server should start, otherwise the exit code for the process: 0 after
// help or version, 2 for a refusal, whichever code CLI11 has for it.
std::optional<int> parse_options(int argc, char** argv, Options& o) {
  CLI::App cli;
  add_options(cli, o);
  try {
    cli.parse(argc, argv);
    if (!o.config.empty()) {
      // The check comes before any value of the file reaches `o`. The factory supplies fresh
      // parsers, so trying a key leaves the real one untouched.
      const ConfigFile file = read_config_file(o.config, [] { return std::make_unique<FreshCli>(); });
      if (file.fault) {
        std::cerr << "wurlix-server: " << *file.fault << "\n";
        return 2;
      }
      // Options given on the command line keep their values.
      std::istringstream text(file.text);
      // It has to be the same parser: it remembers which options the command line has set and
      // takes the file's value only for the others. With --port 6000 and port = 55555 in the file,
      // the port stays 6000.
      cli.parse_from_stream(text);
    }
    // Tested after both sources are read, so the flag may stand in the file and the addresses on
    // the command line.
    if (o.proxy.enabled && o.proxy.trusted.empty())
      throw CLI::ValidationError("--proxy-protocol", "name the proxies it trusts with --trusted-proxy "
                                                     "(127.0.0.1 for HAProxy on this computer)");
    // Seven bots with eight seats pass, seven with seven do not; with one seat, no bot is allowed.
    if (o.bots >= o.max_players)
      throw CLI::ValidationError("--bots", "every bot needs a seat and one seat must stay for a person: "
                                           "--bots must be smaller than --max-players");
  } catch (const CLI::CallForHelp&) {
    // Help and version requests are ParseErrors in CLI11 as well, so their handlers have to stand
    // before the general one.
    return cli.exit(CLI::CallForHelp());
  } catch (const CLI::CallForVersion& e) {
    return cli.exit(e);
  } catch (const CLI::ParseError& e) {
    // Every refusal of the command line or the file ends the same way.
    return cli.exit(e) == 0 ? 0 : 2;
  }
  return std::nullopt;
}

}  // namespace wurlix::server
