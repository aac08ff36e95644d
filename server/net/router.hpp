#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/game/game.hpp"
#include "server/net/session_input.hpp"

namespace wurlix::server {

using ConnectionId = std::uint64_t;

// How many game actions (anything but chat) one connection may send at once,
// and how fast that allowance comes back: far more than any person clicks,
// far too few for one client to bury the others in updates.
struct ActionBudget {
  int burst = 40;
  int per_second = 10;
};

// What the transport must do after the router handled something: lines to
// write, in order, and connections to close.
struct Effects {
  struct Send {
    std::optional<ConnectionId> to;  // none: every joined connection
    std::string line;
  };
  struct Close {
    ConnectionId connection;
    std::string reason;  // for the log
    bool graceful;       // let the ERROR sent just before reach the client
  };
  std::vector<Send> sends;
  std::vector<Close> closes;
};

// Everything between a connection's bytes and the game, without sockets: the
// handshake, decoding, the action budget, the game calls, and the lines that
// go out. GameServer feeds it from its sockets; the fuzzer feeds it directly.
//
// Each call is one batch: the game states it broadcasts within a batch reach
// every client as one GAME_UPDATE with the latest state, sent where the
// first of them would have gone, so what one client floods costs the others
// one update per batch.
class Router {
 public:
  using LogSink = std::function<void(const std::string&)>;

  Router(Game& game, ActionBudget budget, LogSink log);

  // A new connection from `address` (the peer's IP); `label` starts its log lines.
  ConnectionId open(std::string address, std::string label);
  // Bytes received from a connection that is open and not closing.
  void receive(ConnectionId connection, std::string_view bytes, Clock::time_point now, Effects& out);
  // The connection is gone, whoever ended it: its player leaves the game.
  void close(ConnectionId connection, Effects& out);
  // An action on behalf of a player (a bot's), past the budget.
  void act_for(ClientId player, const Json& action, Clock::time_point now, Effects& out);
  // What the game did on the server's own account (a turn it played for an
  // idle player).
  void deliver(const Outcome& outcome, Effects& out);

  // The connections that joined, in join order: who hears every broadcast.
  const std::vector<ConnectionId>& audience() const { return audience_; }
  // Whether the connection has sent its name and been welcomed.
  bool joined(ConnectionId connection) const;

 private:
  struct Connection {
    std::string address;
    std::string label;
    SessionInput input;
    std::optional<ClientId> player;
    bool ended = false;  // a close was asked for; its input is no longer read
    double allowance = 0;
    std::optional<Clock::time_point> refilled;
    // Ignored input is logged once a second at most; the rest is counted.
    Clock::time_point ignored_logged{};
    bool ignored_any = false;
    int ignored_unlogged = 0;
  };

  void handle(ConnectionId id, Connection& c, InputEvent event, Clock::time_point now, Effects& out);
  bool take_allowance(Connection& c, Clock::time_point now);
  void log_ignored(Connection& c, const std::string& text, Clock::time_point now);
  void log_unlogged_ignored(Connection& c);
  void end(ConnectionId id, Connection& c, std::string reason, bool graceful, Effects& out);
  void deliver(const Outcome& outcome, const std::string& label, Effects& out);
  void forget_replaced(const Outcome& outcome, Effects& out);
  void finish_batch(Effects& out);

  Game& game_;
  ActionBudget budget_;
  LogSink log_;
  ConnectionId next_id_ = 1;
  std::unordered_map<ConnectionId, Connection> connections_;
  std::unordered_map<ClientId, ConnectionId> by_player_;
  std::vector<ConnectionId> audience_;
  // The broadcast GAME_UPDATE of the running batch: its place in the sends
  // and the latest state, written out when the batch ends.
  std::optional<std::size_t> update_slot_;
  Json latest_update_;
};

}  // namespace wurlix::server
