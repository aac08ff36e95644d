#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/game/game.hpp"
#include "server/metrics/metrics.hpp"
#include "server/tables/session_input.hpp"
#include "server/tables/table_door.hpp"

namespace wurlix::server {

using ConnectionId = std::uint64_t;
// Tables are numbered 1, 2, 3, ... in the order they open; a number is never
// given twice, so a stale one finds no table.
using TableId = std::uint64_t;

// How many game actions (anything but chat) one connection may send at once,
// and how fast that allowance comes back: far more than any person clicks,
// far too few for one client to bury the others in updates.
struct ActionBudget {
  int burst = 40;
  int per_second = 10;
};

// At most one LOBBY_UPDATE broadcast per table this often; what changes
// meanwhile waits and goes out as one, the latest roster. A storm of joins and
// leaves then costs each member a few KiB a second instead of megabytes, and a
// person sees no difference.
inline constexpr std::chrono::milliseconds kLobbyUpdateInterval{100};

struct RouterOptions {
  ActionBudget budget;
  // Tables open at once, the default table included, which always has its
  // place: the others may take one fewer.
  int max_tables = 256;
  // Open tables that connections from one IP address opened, so that nobody
  // takes them all.
  int max_tables_per_address = 4;
};

// What the transport must do after the router handled something: lines to
// write, in order, and connections to close.
struct Effects {
  struct Send {
    std::optional<ConnectionId> to;  // none: everyone at `table` (Router::audience)
    TableId table = 0;
    std::string line;
  };
  struct Close {
    ConnectionId connection;
    std::string reason;  // for the log
    bool graceful;       // let the ERROR sent just before reach the client
    // Turned away before it sat down, and why: the transport counts it, by
    // the kind of connection it is, which the router does not know.
    std::optional<RefusalReason> refusal = std::nullopt;
  };
  std::vector<Send> sends;
  std::vector<Close> closes;
};

// One table's game and whatever plays on it by itself (bots, the turn
// clock). The router owns it from the table's first player to its last, and
// destroys it when the last person leaves; never from inside a call of the
// table's own bots or clock (Router::close, the one place, comes from the
// transport's own queued work).
class TableWorld {
 public:
  virtual ~TableWorld() = default;
  virtual Game& game() = 0;
  // After every change of the game: whoever acts on their own looks whether
  // it is their turn.
  virtual void poke() {}
};

// Where a table's bots and turn clock act.
struct TableOutlets {
  TableDoor act;
};

// Builds the table numbered `id`, called `name` by its opener (empty: the
// default table), whose bots and clock act through `outlets`: the transport's
// one place for that.
using TableFactory =
    std::function<std::unique_ptr<TableWorld>(TableId id, const std::string& name, TableOutlets outlets)>;

// Everything between a connection's bytes and the games, without sockets:
// the handshake, the tables, decoding, the action budget, the game calls, and
// the lines that go out. GameServer feeds it from its sockets; the fuzzer
// feeds it directly.
//
// A name line "Anna #freunde" seats its connection at the table "freunde"
// (opened by it if there is none), "Anna" at the default table. Each table
// is a world of its own: its Game, its audience, its bots; nothing of one
// reaches another. A table closes with everything it holds when its last
// person leaves.
//
// Each call is one batch: the game states it broadcasts within a batch reach
// every client at the table as one GAME_UPDATE with the latest state, sent
// where the first of them would have gone, so what one client floods costs
// the others one update per batch.
//
// A table's LOBBY_UPDATE broadcasts go out at most once per
// kLobbyUpdateInterval: one that comes sooner waits as the table's pending
// lobby (a newer one replaces it) until flush_due sends it. A pending lobby
// goes out first when the table broadcasts anything but chat, and a lobby
// that follows such a broadcast goes with it, so nobody sees a stale lobby
// after a game started or ended. A newcomer gets the lobby at once, addressed
// to it, after its WELCOME.
class Router {
 public:
  using LogSink = std::function<void(const std::string&)>;
  // Carries out what the tables' bots and clocks caused (the transport).
  using EffectsSink = std::function<void(const Effects&)>;

  // `metrics`, if given, counts lines, games, people, tables and refusals.
  Router(TableFactory factory, RouterOptions options, LogSink log, Metrics* metrics = nullptr,
         EffectsSink effects = {});
  ~Router();

  // A new connection `id` (the transport's number for it, never given
  // twice) from `address` (the peer's IP); `label` starts its log lines.
  void open(ConnectionId id, std::string address, std::string label);
  // Bytes received from a connection that is open and not closing.
  void receive(ConnectionId connection, std::string_view bytes, Clock::time_point now, Effects& out);
  // The connection is gone, whoever ended it: its player leaves the game,
  // and the table closes when it was its last person.
  void close(ConnectionId connection, Clock::time_point now, Effects& out);
  // The one door to a table's game for everyone who acts on it: the people
  // at its connections come through receive (past the action budget), its
  // bots and turn clock through their outlets (TableOutlets::act), here.
  void act(TableId table, const Actor& who, const Json& action, Clock::time_point now, Effects& out);
  // Sends the pending lobbies whose time has come.
  void flush_due(Clock::time_point now, Effects& out);
  // When flush_due next has something to send; nothing while no lobby waits.
  std::optional<Clock::time_point> next_due() const;

  // The connections at `table` that joined, in join order: who hears its
  // broadcasts. Empty for a table that is gone.
  const std::vector<ConnectionId>& audience(TableId table) const;
  // Whether the connection has sent its name and been welcomed.
  bool joined(ConnectionId connection) const;
  // The table a joined connection sits at.
  std::optional<TableId> table_of(ConnectionId connection) const;
  // The game of an open table, or nullptr.
  const Game* game(TableId table) const;
  std::size_t table_count() const { return tables_.size(); }

 private:
  struct Connection {
    std::string address;
    std::string label;
    SessionInput input;
    std::optional<ClientId> player;
    TableId table = 0;  // while `player` is set
    bool ended = false;  // a close was asked for; its input is no longer read
    double allowance = 0;
    std::optional<Clock::time_point> refilled;
    // Ignored input is logged once a second at most; the rest is counted.
    Clock::time_point ignored_logged{};
    bool ignored_any = false;
    int ignored_unlogged = 0;
  };
  struct Table {
    TableId id;
    std::string key;   // table_key of its name
    std::string name;  // as the player who opened it wrote it; empty: the default table
    std::string log_prefix;  // "[table \"freunde\"] ", nothing for the default table
    std::string opener;  // the IP address it was opened from; empty for the default table
    std::unique_ptr<TableWorld> world;
    std::vector<ConnectionId> audience;
    std::unordered_map<ClientId, ConnectionId> by_player;
    std::optional<Clock::time_point> lobby_sent;  // the last LOBBY_UPDATE broadcast
    std::optional<Json> pending_lobby;             // held back since then
    Game::People people;  // as last counted into people_
  };

  void handle(ConnectionId id, Connection& c, InputEvent event, Clock::time_point now, Effects& out);
  void seat(ConnectionId id, Connection& c, const NameLineCheck& check, Clock::time_point now, Effects& out);
  Table* open_table(const std::string& key, const std::string& name, const std::string& opener);
  struct TableRefusal {
    std::string message;  // the ERROR's German text
    std::string reason;   // for the log
    RefusalReason kind;
  };
  // Why a name line from `address` may not open another table, if it may not.
  std::optional<TableRefusal> table_refusal(const std::string& address) const;
  void close_table(Table& table);
  std::string describe(const Table& table) const;
  bool take_allowance(Connection& c, Clock::time_point now);
  // `prefix` names the table when the game ignored it.
  void log_ignored(Connection& c, const std::string& text, Clock::time_point now, const std::string& prefix = {});
  // Behind both doors: `who` acts on `t`'s game; `from` is the connection of
  // a person, null for a bot or the clock.
  void act(Table& t, const Actor& who, const Json& action, Connection* from, Clock::time_point now, Effects& out);
  void log_unlogged_ignored(Connection& c);
  // `refusal`: the connection is turned away before it sat down, for that reason.
  void end(ConnectionId id, Connection& c, std::string reason, bool graceful, Effects& out,
           std::optional<RefusalReason> refusal = std::nullopt);
  // Takes the outcome: the state it broadcasts moves into the batch, uncopied.
  // `newcomer` just joined: a lobby held back reaches it at once.
  void deliver(Table& table, Outcome outcome, const std::string& label, Clock::time_point now, Effects& out,
               std::optional<ConnectionId> newcomer = std::nullopt);
  bool lobby_due(const Table& table, Clock::time_point now) const;
  void send_lobby(Table& table, Json lobby, Clock::time_point now, Effects& out);
  // The pending lobby of `table`, if any, goes out now.
  void release_lobby(Table& table, Clock::time_point now, Effects& out);
  void forget_replaced(Table& table, const Outcome& outcome, Effects& out);
  void finish_batch(Effects& out);
  Table* table(TableId id);
  // Brings the metrics up to date with `outcome`, which happened at `table`.
  void count(Table& table, const Outcome& outcome);
  // Sets the gauges of the tables and the people from the router's totals.
  void show_totals();

  TableFactory factory_;
  EffectsSink effects_;
  RouterOptions options_;
  LogSink log_;
  Metrics* metrics_;  // null: nothing is counted
  Game::People people_;  // at every table, for metrics_
  TableId next_table_ = 1;
  std::unordered_map<ConnectionId, Connection> connections_;
  std::unordered_map<TableId, std::unique_ptr<Table>> tables_;
  std::unordered_map<std::string, TableId> by_key_;
  // Named tables open, in all and by the address that opened them.
  int named_tables_ = 0;
  std::unordered_map<std::string, int> opened_by_address_;
  std::set<TableId> lobby_waiting_;  // tables with a pending lobby
  // The broadcast GAME_UPDATE of the running batch: its place in the sends
  // and the latest update line, which takes that place when the batch ends.
  std::optional<std::size_t> update_slot_;
  std::string latest_update_;
};

}  // namespace wurlix::server
