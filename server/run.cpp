#include "server/run.hpp"

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <thread>

#include <CLI/CLI.hpp>
#include <QCoreApplication>
#include <QHostAddress>

#include "server/bots/bot_strategy.hpp"
#include "server/bots/playbook.hpp"
#include "server/game/game.hpp"
#include "server/metrics/metrics.hpp"
#include "server/metrics/metrics_endpoint.hpp"
#include "server/net/game_server.hpp"
#include "server/net/log.hpp"
#include "server/net/table_host.hpp"
#include "server/net/stop_signals.hpp"
#include "server/store/game_queue.hpp"
#include "server/store/highscore_backend.hpp"
#include "server/store/highscore_service.hpp"

namespace wurlix::server {

namespace {

struct Options {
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
  std::optional<std::uint64_t> seed;
  int name_timeout_ms = 10000;
  ActionBudget budget;
  int turn_timeout_s = 120;
  std::string metrics;  // empty: none served
};

// $XDG_<kind>_HOME/wurlix/<file>, or ~/<fallback>/wurlix/<file>.
std::filesystem::path user_file(const char* xdg_variable, const char* fallback, const char* file) {
  std::filesystem::path base;
  if (const char* xdg = std::getenv(xdg_variable); xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / fallback;
  } else {
    base = std::filesystem::current_path();
  }
  return base / "wurlix" / file;
}

std::uint64_t os_seed() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

// Descriptors the server needs besides its sessions: standard streams, the
// listening socket, the event loop's own, the highscore file with its journal,
// the game queue's two connections with theirs, the bot table cache, the
// one connection being refused at a time and the reserve let go to turn
// newcomers away when descriptors run out.
constexpr rlim_t kReservedDescriptors = 32;

// Raises the soft limit of open files to the hard limit, then returns how many
// connections fit below it (at most `wanted`), with a warning when fewer.
int connections_within_descriptor_limit(int wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  if (limit.rlim_cur < limit.rlim_max) {
    const rlimit raised{limit.rlim_max, limit.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  const rlim_t open_files = limit.rlim_cur;
  if (open_files == RLIM_INFINITY || open_files >= static_cast<rlim_t>(wanted) + kReservedDescriptors) return wanted;
  const int fit = open_files > kReservedDescriptors ? static_cast<int>(open_files - kReservedDescriptors) : 1;
  log_line("warning: --max-connections " + std::to_string(wanted) + " lowered to " + std::to_string(fit) +
           ": this process may open only " + std::to_string(open_files) + " files (ulimit -n), " +
           std::to_string(kReservedDescriptors) + " of them kept for the server itself");
  return fit;
}

// The exact strategy table (hard bots, tips, the look back) takes a while to
// build the first time; until it is there, hard bots play the greedy strategy
// and there is no advice. The thread posts the table to the playbook on the
// event loop's thread; it is joined before the playbook goes, and a stop ends
// the build early.
std::jthread load_table_in_background(QObject& context, bots::Playbook& playbook) {
  const std::filesystem::path cache = user_file("XDG_CACHE_HOME", ".cache", "bot_values.bin");
  return std::jthread([&context, &playbook, cache](std::stop_token stop) {
    try {
      std::error_code error;
      std::filesystem::create_directories(cache.parent_path(), error);
      if (error)
        log_line("cannot create the folder of the bot table cache " + cache.parent_path().string() + ": " +
                 error.message() + "; the table is built but not kept");
      auto table = bots::load_or_build_table(cache, FullHouseRule::five_of_a_kind_counts, stop);
      if (!table) return;  // stopped
      QMetaObject::invokeMethod(&context, [&playbook, table] {
        playbook.set_table(table);
        log_line("bot strategy table ready");
      }, Qt::QueuedConnection);
    } catch (const std::exception& e) {
      log_line(std::string("bot strategy table failed: ") + e.what() + "; the bots keep the greedy strategy");
    }
  });
}

}  // namespace

int run(int argc, char** argv) {
  // A write to a closed pipe (standard error read by a program that ended, a
  // socket the peer closed) must fail with EPIPE, not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  Options o;
  CLI::App cli{"wurlix-server: the game server of Wurlix. Players connect with the Wurlix client on the port given "
               "here; one line per notable event goes to standard error."};
  // An option given twice takes its last value, so that a wrapper's defaults
  // come first and the user's arguments after them win (scripts/play.sh).
  cli.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  cli.add_option("--port", o.port, "TCP port to listen on (0 picks a free one and logs it)")
      ->check(CLI::Range(0, 65535))->capture_default_str();
  cli.add_option("--bind", o.bind, "Address to listen on: 0.0.0.0 for the local network, 127.0.0.1 for this computer only")
      ->capture_default_str();
  cli.add_option("--highscores", o.highscores,
                 "Where the highscores are kept: an SQLite file (default $XDG_DATA_HOME/wurlix/highscores.sqlite3, "
                 "else ~/.local/share/wurlix/highscores.sqlite3; :memory: keeps none), or a PostgreSQL database "
                 "shared by several servers, postgresql://USER@HOST/DB or postgres://... (the password from ~/.pgpass "
                 "or PGPASSWORD, not from the command line). The server never waits on it: games are written "
                 "beside the game, and the lobby shows the last list read");
  cli.add_option("--game-queue", o.game_queue,
                 "SQLite file where finished games wait until they are in the highscores, so that a stop, a crash "
                 "or a database outage loses none (default $XDG_DATA_HOME/wurlix/game_queue.sqlite3, else "
                 "~/.local/share/wurlix/game_queue.sqlite3; :memory: keeps them in memory only, the default with "
                 "--highscores :memory:). Several servers may share it: each writes only its own games");
  cli.add_option("--bots", o.bots, "Computer players in the lobby from the start, named \"Bot 1\", \"Bot 2\", ...")
      ->check(CLI::Range(0, 7))->capture_default_str();
  cli.add_option("--bot-delay-ms", o.bot_delay_ms, "Pause in milliseconds before each action of a bot")
      ->check(CLI::Range(0, 600000))->capture_default_str();
  cli.add_option("--bot-level", o.bot_level, "How well the bots play: easy, medium or hard")
      ->check(CLI::IsMember({"easy", "medium", "hard"}))->capture_default_str();
  cli.add_option("--max-players", o.max_players, "Seats at the table; later players watch")
      ->check(CLI::Range(1, 8))->capture_default_str();
  cli.add_option("--max-connections", o.admission.max_connections,
                 "Connections at most (players, spectators, and those on their way in or out); more are told the "
                 "server is full")
      ->check(CLI::Range(1, 65536))->capture_default_str();
  cli.add_option("--max-per-address", o.admission.max_per_address,
                 "Connections at most from one IP address, counted the same way; more are turned away")
      ->check(CLI::Range(1, 65536))->capture_default_str();
  cli.add_option("--max-new-per-address", o.admission.max_new_per_address,
                 "New connections at most from one IP address in " + std::to_string(kNewConnectionWindow.count()) +
                     " seconds; more are closed at once. Refusals are logged as one line per address and second")
      ->check(CLI::Range(1, 1000000))->capture_default_str();
  cli.add_option("--max-tables", o.max_tables,
                 "Tables open at once, the default table included, which always has its place. A name line "
                 "\"Anna #freunde\" seats Anna at the table \"freunde\" (opened for her if there is none; without "
                 "\" #\" the default table); each table is a game of its own with --bots bots, and closes when its "
                 "last person leaves. A table beyond the limit is refused")
      ->check(CLI::Range(1, 100000))->capture_default_str();
  cli.add_option("--max-tables-per-address", o.max_tables_per_address,
                 "Open tables at most that were opened from one IP address; a name line that would open one more "
                 "is refused. Joining an open table is not limited")
      ->check(CLI::Range(1, 100000))->capture_default_str();
  cli.add_option("--turn-timeout", o.turn_timeout_s,
                 "Seconds a seated player's turn may last, counted from its start (rolls, holds and chat do not "
                 "restart the clock); then the server plays the rest of that turn for them (as a medium bot) and says "
                 "so in the chat. 0: wait forever")
      ->check(CLI::Range(0, 86400))->capture_default_str();
  cli.add_option("--metrics", o.metrics,
                 "Serve metrics for Prometheus at http://ADDRESS:PORT/metrics (connections, tables, people, games, "
                 "refusals, highscore writes, traffic, and how long input waited for the event loop). ADDRESS:PORT "
                 "with an IPv4 address, or :PORT or PORT on 127.0.0.1 alone; off by default")
      ->check([](const std::string& text) {
        return parse_metrics_address(text) ? std::string()
                                           : "--metrics takes ADDRESS:PORT (an IPv4 address), :PORT or PORT";
      });
  cli.add_option("--seed", o.seed, "Seed of the dice (and the bots) for reproducible games; default: from the OS");
  // For tests: how long a new connection may take to send its name.
  cli.add_option("--name-timeout-ms", o.name_timeout_ms)->check(CLI::Range(1, 3600000))->group("");
  // For tests: the game actions one connection may send at once, and per second after that.
  cli.add_option("--action-burst", o.budget.burst)->check(CLI::Range(1, 1000000))->group("");
  cli.add_option("--actions-per-second", o.budget.per_second)->check(CLI::Range(1, 1000000))->group("");
  // For tests: how often the list is read again for games of other servers.
  cli.add_option_function<int>("--highscore-refresh-ms",
                               [&o](int ms) { o.store_settings.refresh_every = std::chrono::milliseconds(ms); })
      ->check(CLI::Range(10, 86400000))->group("");
  try {
    cli.parse(argc, argv);
    if (o.bots >= o.max_players)
      throw CLI::ValidationError("--bots", "every bot needs a seat and one seat must stay for a person: "
                                           "--bots must be smaller than --max-players");
  } catch (const CLI::ParseError& e) {
    return cli.exit(e);
  }

  QHostAddress address;
  if (o.bind == "localhost") {
    address = QHostAddress(QHostAddress::LocalHost);
  } else if (!address.setAddress(QString::fromStdString(o.bind))) {
    log_line("--bind " + o.bind + " is not an IP address");
    return 2;
  }

  if (o.highscores.empty()) o.highscores = user_file("XDG_DATA_HOME", ".local/share", "highscores.sqlite3").string();

  // Qt's own event loop is the leaner one, and the server needs nothing of
  // glib's: its connections are one epoll descriptor to either loop.
  qputenv("QT_NO_GLIB", "1");
  QCoreApplication app(argc, argv);
  log_line("wurlix-server starting");
  std::unique_ptr<Metrics> metrics;
  std::unique_ptr<MetricsEndpoint> metrics_endpoint;  // goes before the metrics it serves
  if (!o.metrics.empty()) {
    metrics = std::make_unique<Metrics>();
    try {
      metrics_endpoint = std::make_unique<MetricsEndpoint>(*parse_metrics_address(o.metrics), metrics->registry());
    } catch (const std::exception& e) {
      log_line("cannot serve metrics on " + o.metrics + ": " + e.what());
      return 1;
    }
    log_line("metrics for Prometheus at http://" + metrics_endpoint->where() + "/metrics");
  }
  if (o.game_queue.empty()) {
    o.game_queue = o.highscores == ":memory:" ? ":memory:"
                                              : user_file("XDG_DATA_HOME", ".local/share", "game_queue.sqlite3").string();
  }
  std::unique_ptr<HighscoreService> store;
  try {
    std::unique_ptr<HighscoreBackend> backend = open_highscores(o.highscores);
    log_line("highscores in " + backend->where());
    std::unique_ptr<GameQueue> queue;
    if (o.game_queue != ":memory:") queue = std::make_unique<GameQueue>(o.game_queue, backend->where());
    log_line("finished games wait for the highscores in " +
             (queue ? "the game queue " + o.game_queue : std::string("memory (no game queue file)")));
    store = std::make_unique<HighscoreService>(
        std::move(backend), std::move(queue),
        [&app](std::function<void()> fn) { QMetaObject::invokeMethod(&app, std::move(fn), Qt::QueuedConnection); },
        [](const std::string& line) { log_line(line); }, o.store_settings, metrics.get());
  } catch (const StoreError& e) {
    log_line(e.what());
    return 1;
  }

  const std::uint64_t seed = o.seed ? *o.seed : os_seed();
  const bots::Level bot_level = *bots::parse_level(o.bot_level);
  // Declared before the playbook and joined explicitly after the event loop.
  std::jthread table_loader;
  // Shared by every table's bots, tips and look backs; declared before the
  // server, whose tables use it until the last one is gone.
  bots::Playbook playbook([&] {
    log_line("loading the bot strategy table");
    table_loader = load_table_in_background(app, playbook);
  });
  if (o.bots > 0) {
    log_line(std::to_string(o.bots) + " bots (" + o.bot_level + ", " + std::to_string(o.bot_delay_ms) +
             " ms per action) at every table");
  }
  const TableSettings table_settings{{o.max_players, o.bots, seed, bot_level},
                                     std::chrono::milliseconds(o.bot_delay_ms),
                                     std::chrono::seconds(o.turn_timeout_s)};
  if (o.turn_timeout_s > 0) log_line("turn timeout " + std::to_string(o.turn_timeout_s) + " s");
  AdmissionLimits admission = o.admission;
  admission.max_connections = connections_within_descriptor_limit(o.admission.max_connections);
  GameServer server(
      [&](TableId id, TableOutlets outlets) {
        return build_table(id, table_settings, *store, playbook, std::move(outlets));
      },
      {admission, std::chrono::milliseconds(o.name_timeout_ms), {o.budget, o.max_tables, o.max_tables_per_address},
       metrics.get()});

  // From here on SIGTERM and SIGINT stop the server cleanly.
  StopSignals stop_signals;
  bool stopping = false;
  QObject::connect(&stop_signals, &StopSignals::stop_requested, &app, [&](int number) {
    if (stopping) return;
    stopping = true;
    log_line(std::string("stopping (") + (number == SIGINT ? "SIGINT" : "SIGTERM") + ")");
    table_loader.request_stop();
    server.close_all("Der Server wird beendet.");
    app.quit();
  });

  if (!server.listen(address, static_cast<quint16>(o.port))) {
    log_line("cannot listen on " + o.bind + ":" + std::to_string(o.port) + ": " + server.error_text().toStdString());
    return 1;
  }
  log_line("listening on " + address.toString().toStdString() + ":" + std::to_string(server.port()));
  if (o.bots > 0 && bot_level == bots::Level::hard) playbook.want_table();
  const int code = app.exec();
  table_loader = {};  // a build still running was told to stop; joined before what it uses goes
  // Tries briefly to write what waits; the rest stays in the game queue.
  if (const std::size_t left = store->close(); left > 0) {
    log_line(std::to_string(left) + " finished game(s) not yet in the highscores " +
             (o.game_queue == ":memory:" ? std::string("are dropped (no game queue file)")
                                         : "wait in the game queue " + o.game_queue + " for the next start"));
  }
  log_line("stopped");
  return code;
}

}  // namespace wurlix::server
