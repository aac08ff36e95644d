/*
 * Turns each connection's bytes into game calls and the game's outcomes into lines to send,
 * leaving whatever the transport must do in the caller's Effects. receive() hands every decoded
 * event to handle(), which joins a player or applies an action and passes the Outcome to
 * deliver(). Broadcast game updates share one reserved place in the sends, which finish_batch()
 * fills with the latest state. That place is an index into the Effects of the current call, so a
 * public call that delivers has to finish its batch before it returns. by_player_, audience_ and a
 * connection's player describe the same membership and change together.
 */
#include "server/net/router.hpp"

#include <algorithm>

#include "core/wire/wire_json.hpp"

namespace wurlix::server {

namespace {

Json error_message(const std::string& text) { return Json{{"type", "ERROR"}, {"message", text}}; }

bool is_chat(const Json& message) { return message.value("type", "") == "CHAT_MESSAGE"; }
bool is_game_update(const Json& message) { return message.value("type", "") == "GAME_UPDATE"; }

}  // namespace

Router::Router(Game& game, ActionBudget budget, LogSink log)
    : game_(game), budget_(budget), log_(std::move(log)) {}

ConnectionId Router::open(std::string address, std::string label) {
  // Ids count up and are not given out again, so a late call with an old id finds nothing rather
  // than a newer connection.
  const ConnectionId id = next_id_++;
  Connection& c = connections_[id];
  c.address = std::move(address);
  c.label = std::move(label);
  return id;
}

bool Router::joined(ConnectionId connection) const {
  auto it = connections_.find(connection);
  return it != connections_.end() && it->second.player.has_value();
}

void Router::receive(ConnectionId connection, std::string_view bytes, Clock::time_point now, Effects& out) {
  auto it = connections_.find(connection);
  // An ended connection stays in the map until close() is called for it; bytes that arrive in
  // between are dropped.
  if (it == connections_.end() || it->second.ended) return;
  Connection& c = it->second;
  c.input.append(bytes);
  // Checked again before each event, because handle() can end the connection: the lines behind a
  // refused name in the same bytes are not acted on.
  while (!c.ended) {
    std::optional<InputEvent> event = c.input.next();
    if (!event) break;
    handle(connection, c, std::move(*event), now, out);
  }
  finish_batch(out);
}

void Router::handle(ConnectionId id, Connection& c, InputEvent event, Clock::time_point now, Effects& out) {
  if (auto* name = std::get_if<NameLine>(&event)) {
    const NameCheck& check = name->check;
    if (!check.error.empty()) {
      out.sends.push_back({id, wire::write_line(error_message(check.error))});
      return end(id, c, "name refused: " + check.error, /*graceful=*/true, out);
    }
    Outcome outcome;
    const ClientId player = game_.join(check.name, c.address, outcome);
    c.player = player;
    by_player_[player] = id;
    audience_.push_back(id);
    // Comes after the maps know the player: deliver() drops a message addressed to a player it
    // cannot find in by_player_.
    deliver(outcome, c.label, out);
  } else if (auto* message = std::get_if<MessageLine>(&event)) {
    // Chat has a budget of its own in the game.
    const Json& m = message->message;
    // Each test guards the next: get_ref throws when the value is not a string.
    const bool chat = m.is_object() && m.contains("action") && m["action"].is_string() &&
                      m["action"].get_ref<const std::string&>() == "CHAT_MESSAGE";
    if (!chat && !take_allowance(c, now)) {
      return log_ignored(c, "ignored a game action: more than " + std::to_string(budget_.burst) + " at once or " +
                                std::to_string(budget_.per_second) + " a second",
                         now);
    }
    // Needs a joined player. forget_replaced() resets the player but also ends the connection, so
    // the loop in receive() stops before another message gets here.
    const Outcome outcome = game_.apply(*c.player, message->message, now);
    for (const auto& text : outcome.ignored) log_ignored(c, text, now);
    deliver(outcome, c.label, out);
  } else if (auto* ignored = std::get_if<IgnoredLine>(&event)) {
    if (!ignored->reason.empty()) log_ignored(c, ignored->reason, now);
  } else if (auto* too_long = std::get_if<LineTooLong>(&event)) {
    const std::string limit = "longer than " + std::to_string(kMaxLineBytes / 1024) + " KiB";
    if (too_long->name_awaited) {
      out.sends.push_back({id, wire::write_line(error_message(too_long->name_error))});
      end(id, c, "name line " + limit, /*graceful=*/true, out);
    } else {
      end(id, c, "line " + limit, /*graceful=*/false, out);
    }
  }
}

// A token bucket: it starts full and refills with the time passed. With a burst of 40 and 10 a
// second, 40 actions pass at once; half a second later there are 5 more. A refused action still
// moves `refilled`, but the fraction earned is kept: 60 ms after an empty bucket gives 0.6 and a
// refusal, another 60 ms gives 1.2 and a pass.
bool Router::take_allowance(Connection& c, Clock::time_point now) {
  if (!c.refilled) {
    c.allowance = budget_.burst;
  } else {
    const double seconds = std::chrono::duration<double>(now - *c.refilled).count();
    // A `now` earlier than the last refill adds nothing instead of taking allowance away.
    c.allowance = std::min<double>(budget_.burst, c.allowance + std::max(0.0, seconds) * budget_.per_second);
  }
  c.refilled = now;
  if (c.allowance < 1) return false;
  c.allowance -= 1;
  return true;
}

void Router::log_ignored(Connection& c, const std::string& text, Clock::time_point now) {
  // ignored_any marks whether ignored_logged holds a real time yet. With inputs at 0, 0.3, 0.6 and
  // 1.2 seconds, the first is logged, two are counted, and the fourth logs "ignored 2 more inputs"
  // before its own line.
  if (c.ignored_any && now - c.ignored_logged < std::chrono::seconds(1)) {
    ++c.ignored_unlogged;
    return;
  }
  log_unlogged_ignored(c);
  log_(c.label + " " + text);
  c.ignored_any = true;
  c.ignored_logged = now;
}

void Router::log_unlogged_ignored(Connection& c) {
  if (c.ignored_unlogged == 0) return;
  log_(c.label + " ignored " + std::to_string(c.ignored_unlogged) + " more input" +
       (c.ignored_unlogged == 1 ? "" : "s") + " (not logged one by one)");
  c.ignored_unlogged = 0;
}

void Router::end(ConnectionId id, Connection& c, std::string reason, bool graceful, Effects& out) {
  // Only marks the connection and asks for the close; the entry and the player's seat go when the
  // transport calls close().
  c.ended = true;
  out.closes.push_back({id, std::move(reason), graceful});
}

void Router::close(ConnectionId connection, Effects& out) {
  auto it = connections_.find(connection);
  if (it == connections_.end()) return;
  Connection c = std::move(it->second);
  connections_.erase(it);
  log_unlogged_ignored(c);
  // Without a player there is nobody to take out of the game: the name never came, or
  // forget_replaced() has already removed them.
  if (!c.player) return;
  by_player_.erase(*c.player);
  // Before the game hears of the leaving, so that its farewell messages are not addressed to this
  // connection.
  audience_.erase(std::remove(audience_.begin(), audience_.end(), connection), audience_.end());
  deliver(game_.leave(*c.player), c.label, out);
  finish_batch(out);
}

void Router::act_for(ClientId player, const Json& action, Clock::time_point now, Effects& out) {
  const Outcome outcome = game_.apply(player, action, now);
  for (const auto& text : outcome.ignored) log_(text);
  deliver(outcome, {}, out);
  finish_batch(out);
}

void Router::deliver(const Outcome& outcome, Effects& out) {
  deliver(outcome, {}, out);
  finish_batch(out);
}

// Connections the game has forgotten (a returning player took their seat
// over): they hear nothing more, and their close causes no "left".
void Router::forget_replaced(const Outcome& outcome, Effects& out) {
  for (const ClientId gone : outcome.disconnect) {
    auto it = by_player_.find(gone);
    if (it == by_player_.end()) continue;
    const ConnectionId connection = it->second;
    by_player_.erase(it);
    audience_.erase(std::remove(audience_.begin(), audience_.end(), connection), audience_.end());
    Connection& c = connections_.at(connection);
    c.player.reset();
    end(connection, c, "replaced by a new connection of the same player", /*graceful=*/false, out);
  }
}

void Router::deliver(const Outcome& outcome, const std::string& label, Effects& out) {
  for (const auto& text : outcome.log) log_(label.empty() ? text : label + " " + text);
  forget_replaced(outcome, out);
  for (const auto& message : outcome.messages) {
    if (!message.to && is_game_update(message.message)) {
      if (!update_slot_) {
        update_slot_ = out.sends.size();
        // An empty line holds the place. Its index is kept rather than a pointer, since the vector
        // may move as it grows. Update A, chat, update B and then an error go out as B, chat,
        // error.
        out.sends.push_back({std::nullopt, {}});
      }
      latest_update_ = message.message;
      continue;
    }
    // Chat says nothing about the game's state, so a run of updates goes on
    // across it; anything else must find the state as it was when it was sent.
    if (!is_chat(message.message)) finish_batch(out);
    if (!message.to) {
      out.sends.push_back({std::nullopt, wire::write_line(message.message)});
    } else if (auto it = by_player_.find(*message.to); it != by_player_.end()) {
      out.sends.push_back({it->second, wire::write_line(message.message)});
    }
  }
}

void Router::finish_batch(Effects& out) {
  // Does nothing without an open slot, so calling it again at the end of a batch does no harm.
  if (!update_slot_) return;
  out.sends[*update_slot_].line = wire::write_line(latest_update_);
  update_slot_.reset();
}

}  // namespace wurlix::server
