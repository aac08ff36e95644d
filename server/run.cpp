#include "server/run.hpp"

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
#include "server/game/game.hpp"
#include "server/net/bot_driver.hpp"
#include "server/net/game_server.hpp"
#include "server/net/log.hpp"
#include "server/net/turn_timer.hpp"
#include "server/store/highscore_store.hpp"

namespace wurlix::server {

namespace {

struct Options {
  int port = 55555;
  std::string bind = "0.0.0.0";
  std::string highscores;
  int bots = 0;
  int bot_delay_ms = 700;
  std::string bot_level = "hard";
  int max_players = 8;
  int max_connections = 64;
  std::optional<std::uint64_t> seed;
  int name_timeout_ms = 10000;
  ActionBudget budget;
  int turn_timeout_s = 120;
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

// The strategy table of the hard bots takes a while to build the first time;
// until it is there, the bots play the greedy strategy.
void load_table_in_background(BotDriver& driver, bots::Level level) {
  const std::filesystem::path cache = user_file("XDG_CACHE_HOME", ".cache", "bot_values.bin");
  std::thread([&driver, level, cache] {
    std::error_code ignored;
    std::filesystem::create_directories(cache.parent_path(), ignored);
    auto table = bots::load_or_build_table(cache);
    // The driver lives as long as the program; the call runs on its thread.
    QMetaObject::invokeMethod(&driver, [&driver, level, table] {
      driver.set_strategy(std::make_shared<bots::Strategy>(level, table));
      log_line("bot strategy table ready");
    }, Qt::QueuedConnection);
  }).detach();
}

}  // namespace

int run(int argc, char** argv) {
  Options o;
  CLI::App cli{"wurlix-server: the game server of Wurlix. Players connect with the Wurlix client on the port given "
               "here; one line per notable event goes to standard error."};
  cli.add_option("--port", o.port, "TCP port to listen on (0 picks a free one and logs it)")
      ->check(CLI::Range(0, 65535))->capture_default_str();
  cli.add_option("--bind", o.bind, "Address to listen on: 0.0.0.0 for the local network, 127.0.0.1 for this computer only")
      ->capture_default_str();
  cli.add_option("--highscores", o.highscores,
                 "SQLite file for the highscores (default $XDG_DATA_HOME/wurlix/highscores.sqlite3, else "
                 "~/.local/share/wurlix/highscores.sqlite3; :memory: keeps none)");
  cli.add_option("--bots", o.bots, "Computer players in the lobby from the start, named \"Bot 1\", \"Bot 2\", ...")
      ->check(CLI::Range(0, 7))->capture_default_str();
  cli.add_option("--bot-delay-ms", o.bot_delay_ms, "Pause in milliseconds before each action of a bot")
      ->check(CLI::Range(0, 600000))->capture_default_str();
  cli.add_option("--bot-level", o.bot_level, "How well the bots play: easy, medium or hard")
      ->check(CLI::IsMember({"easy", "medium", "hard"}))->capture_default_str();
  cli.add_option("--max-players", o.max_players, "Seats at the table; later players watch")
      ->check(CLI::Range(1, 8))->capture_default_str();
  cli.add_option("--max-connections", o.max_connections,
                 "Connections at most (players and spectators); more are told the server is full")
      ->check(CLI::Range(1, 1024))->capture_default_str();
  cli.add_option("--turn-timeout", o.turn_timeout_s,
                 "Seconds a seated player may take to act in their turn; then the server plays that turn for them "
                 "(as a medium bot) and says so in the chat. 0: wait forever")
      ->check(CLI::Range(0, 86400))->capture_default_str();
  cli.add_option("--seed", o.seed, "Seed of the dice (and the bots) for reproducible games; default: from the OS");
  // For tests: how long a new connection may take to send its name.
  cli.add_option("--name-timeout-ms", o.name_timeout_ms)->check(CLI::Range(1, 3600000))->group("");
  // For tests: the messages one connection may send at once, and per second after that.
  cli.add_option("--action-burst", o.budget.burst)->check(CLI::Range(1, 1000000))->group("");
  cli.add_option("--actions-per-second", o.budget.per_second)->check(CLI::Range(1, 1000000))->group("");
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
  if (o.highscores != ":memory:") {
    std::error_code error;
    const auto parent = std::filesystem::path(o.highscores).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, error);
    if (error) {
      log_line("cannot create the directory " + parent.string() + ": " + error.message());
      return 1;
    }
  }

  QCoreApplication app(argc, argv);
  log_line("wurlix-server starting");
  std::unique_ptr<HighscoreStore> store;
  try {
    store = std::make_unique<HighscoreStore>(o.highscores);
  } catch (const StoreError& e) {
    log_line(e.what());
    return 1;
  }
  log_line("highscores in " + o.highscores);

  const std::uint64_t seed = o.seed ? *o.seed : os_seed();
  Game game({o.max_players, o.bots, seed}, *store);
  GameServer server(game, {o.max_connections, std::chrono::milliseconds(o.name_timeout_ms), o.budget});
  BotDriver driver(game, std::chrono::milliseconds(o.bot_delay_ms), seed ^ 0x9E3779B97F4A7C15ull,
                   [&server](ClientId id, const Json& action) { server.apply_bot_action(id, action); });
  server.set_bot_driver(&driver);
  std::unique_ptr<TurnTimer> turn_timer;
  if (o.turn_timeout_s > 0) {
    turn_timer = std::make_unique<TurnTimer>(game, std::chrono::seconds(o.turn_timeout_s),
                                             seed ^ 0xD1B54A32D192ED03ull,
                                             [&server](const Outcome& out) { server.deliver(out); });
    server.set_turn_timer(turn_timer.get());
    log_line("turn timeout " + std::to_string(o.turn_timeout_s) + " s");
  }
  if (o.bots > 0) {
    const bots::Level level = *bots::parse_level(o.bot_level);
    driver.set_strategy(std::make_shared<bots::Strategy>(level));
    if (level == bots::Level::hard) load_table_in_background(driver, level);
    log_line(std::to_string(o.bots) + " bots (" + o.bot_level + ", " + std::to_string(o.bot_delay_ms) + " ms per action)");
  }

  if (!server.listen(address, static_cast<quint16>(o.port))) {
    log_line("cannot listen on " + o.bind + ":" + std::to_string(o.port) + ": " + server.error_text().toStdString());
    return 1;
  }
  log_line("listening on " + address.toString().toStdString() + ":" + std::to_string(server.port()));
  return app.exec();
}

}  // namespace wurlix::server
