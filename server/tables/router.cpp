#include "server/tables/router.hpp"

#include <algorithm>

#include "core/protocol/actions.hpp"
#include "core/wire/wire_json.hpp"
#include "server/game/log_text.hpp"
#include "server/game/names.hpp"

namespace wurlix::server {

namespace {


bool is_chat(const Json& message) { return message.value("type", "") == "CHAT_MESSAGE"; }
bool is_lobby_update(const Json& message) { return message.value("type", "") == "LOBBY_UPDATE"; }

}  // namespace

Router::Router(TableFactory factory, RouterOptions options, LogSink log, Metrics* metrics, EffectsSink effects)
    : factory_(std::move(factory)), effects_(std::move(effects)), options_(options), log_(std::move(log)), metrics_(metrics) {}

Router::~Router() = default;

void Router::open(ConnectionId id, std::string address, std::string label) {
  Connection& c = connections_[id];
  c.address = std::move(address);
  c.label = std::move(label);
}

bool Router::joined(ConnectionId connection) const {
  auto it = connections_.find(connection);
  return it != connections_.end() && it->second.player.has_value();
}

std::optional<TableId> Router::table_of(ConnectionId connection) const {
  auto it = connections_.find(connection);
  if (it == connections_.end() || !it->second.player) return std::nullopt;
  return it->second.table;
}

const std::vector<ConnectionId>& Router::audience(TableId table) const {
  static const std::vector<ConnectionId> nobody;
  auto it = tables_.find(table);
  return it == tables_.end() ? nobody : it->second->audience;
}

const Game* Router::game(TableId table) const {
  auto it = tables_.find(table);
  return it == tables_.end() ? nullptr : &it->second->world->game();
}

Router::Table* Router::table(TableId id) {
  auto it = tables_.find(id);
  return it == tables_.end() ? nullptr : it->second.get();
}

void Router::receive(ConnectionId connection, std::string_view bytes, Clock::time_point now, Effects& out) {
  auto it = connections_.find(connection);
  if (it == connections_.end() || it->second.ended) return;
  Connection& c = it->second;
  c.input.append(bytes);
  while (!c.ended) {
    std::optional<InputEvent> event = c.input.next();
    if (!event) break;
    if (metrics_) metrics_->input_lines.Increment();
    handle(connection, c, std::move(*event), now, out);
  }
  finish_batch(out);
  if (c.player)
    if (Table* t = table(c.table)) t->world->poke();
}

void Router::handle(ConnectionId id, Connection& c, InputEvent event, Clock::time_point now, Effects& out) {
  if (auto* name = std::get_if<NameLine>(&event)) {
    const NameLineCheck& check = name->check;
    if (!check.error.empty()) {
      out.sends.push_back({id, 0, wire::write_line(error_message(check.error))});
      return end(id, c, "name refused: " + check.error, /*graceful=*/true, out, RefusalReason::name_refused);
    }
    seat(id, c, check, now, out);
  } else if (auto* message = std::get_if<MessageLine>(&event)) {
    // Chat has a budget of its own in the game.
    const Json& m = message->message;
    const bool chat = action_name(m) == action::kChat;
    if (!chat && !take_allowance(c, now)) {
      if (metrics_) metrics_->actions_over_budget.Increment();
      const ActionBudget& budget = options_.budget;
      return log_ignored(c, "ignored a game action: more than " + std::to_string(budget.burst) + " at once or " +
                                std::to_string(budget.per_second) + " a second",
                         now);
    }
    act(*table(c.table), Actor{Actor::Kind::person, *c.player}, message->message, &c, now, out);
  } else if (auto* ignored = std::get_if<IgnoredLine>(&event)) {
    if (!ignored->reason.empty()) log_ignored(c, ignored->reason, now);
  } else if (auto* too_long = std::get_if<LineTooLong>(&event)) {
    const std::string limit = "longer than " + std::to_string(kMaxLineBytes / 1024) + " KiB";
    if (too_long->name_awaited) {
      out.sends.push_back({id, 0, wire::write_line(error_message(too_long->name_error))});
      end(id, c, "name line " + limit, /*graceful=*/true, out, RefusalReason::name_refused);
    } else {
      end(id, c, "line " + limit, /*graceful=*/false, out);
    }
  }
}

// A name line that passed its check: the connection joins the table it
// names, which opens for it unless that would be one table too many.
void Router::seat(ConnectionId id, Connection& c, const NameLineCheck& check, Clock::time_point now, Effects& out) {
  const std::string key = table_key(check.table);
  Table* t = nullptr;
  if (auto it = by_key_.find(key); it != by_key_.end()) {
    t = table(it->second);
  } else if (check.table.empty()) {
    t = open_table(key, check.table, {});
  } else if (const auto refusal = table_refusal(c.address)) {
    out.sends.push_back({id, 0, wire::write_line(error_message(refusal->message))});
    return end(id, c, "refused: " + refusal->reason, /*graceful=*/true, out, refusal->kind);
  } else {
    t = open_table(key, check.table, c.address);
  }
  Outcome outcome;
  const ClientId player = t->world->game().join(check.name, c.address, outcome);
  c.player = player;
  c.table = t->id;
  t->by_player[player] = id;
  t->audience.push_back(id);
  deliver(*t, std::move(outcome), c.label, now, out, id);
}

std::optional<Router::TableRefusal> Router::table_refusal(const std::string& address) const {
  if (auto it = opened_by_address_.find(address);
      it != opened_by_address_.end() && it->second >= options_.max_tables_per_address)
    return TableRefusal{"Von deiner Adresse aus sind schon " + std::to_string(it->second) +
                            " Tische offen; setz dich an einen bestehenden Tisch.",
                        std::to_string(it->second) + " open tables were opened from " + address,
                        RefusalReason::tables_per_address_limit};
  // One place stays for the default table, which everyone can always join.
  if (named_tables_ >= options_.max_tables - 1)
    return TableRefusal{"Auf diesem Server sind schon " + std::to_string(options_.max_tables) +
                            " Tische offen; versuche es später oder setz dich an einen bestehenden Tisch.",
                        std::to_string(options_.max_tables) + " tables are open", RefusalReason::tables_limit};
  return std::nullopt;
}

Router::Table* Router::open_table(const std::string& key, const std::string& name, const std::string& opener) {
  auto table = std::make_unique<Table>();
  table->id = next_table_++;
  table->key = key;
  table->name = name;
  table->opener = opener;
  if (!name.empty()) {
    table->log_prefix = "[table " + log_quoted(name) + "] ";
    ++named_tables_;
    ++opened_by_address_[opener];
  }
  // Its bots and clock act through the same door as its people; what they
  // cause goes straight to the transport.
  table->world = factory_(table->id, table->name, TableOutlets{[this, id = table->id](const Actor& who, const Json& action) {
    Effects out;
    act(id, who, action, Clock::now(), out);
    if (effects_) effects_(out);
  }});
  Table* t = table.get();
  by_key_[key] = t->id;
  tables_.emplace(t->id, std::move(table));
  show_totals();
  log_(describe(*t) + " opened (" + std::to_string(tables_.size()) + " open)");
  return t;
}

void Router::close_table(Table& t) {
  const TableId id = t.id;
  const std::string what = describe(t);
  by_key_.erase(t.key);
  if (!t.name.empty()) {
    --named_tables_;
    if (auto it = opened_by_address_.find(t.opener); it != opened_by_address_.end() && --it->second == 0)
      opened_by_address_.erase(it);
  }
  lobby_waiting_.erase(id);  // its pending lobby has nobody left to reach
  people_.seated -= t.people.seated;
  people_.watching -= t.people.watching;
  tables_.erase(id);  // the table's bots and clock stop with it
  show_totals();
  log_(what + " closed: nobody is left (" + std::to_string(tables_.size()) + " open)");
}

std::string Router::describe(const Table& t) const {
  return t.name.empty() ? "the default table" : "table " + log_quoted(t.name);
}

bool Router::take_allowance(Connection& c, Clock::time_point now) {
  const ActionBudget& budget = options_.budget;
  if (!c.refilled) {
    c.allowance = budget.burst;
  } else {
    const double seconds = std::chrono::duration<double>(now - *c.refilled).count();
    c.allowance = std::min<double>(budget.burst, c.allowance + std::max(0.0, seconds) * budget.per_second);
  }
  c.refilled = now;
  if (c.allowance < 1) return false;
  c.allowance -= 1;
  return true;
}

void Router::log_ignored(Connection& c, const std::string& text, Clock::time_point now, const std::string& prefix) {
  if (c.ignored_any && now - c.ignored_logged < std::chrono::seconds(1)) {
    ++c.ignored_unlogged;
    return;
  }
  log_unlogged_ignored(c);
  log_(prefix + c.label + " " + text);
  c.ignored_any = true;
  c.ignored_logged = now;
}

void Router::log_unlogged_ignored(Connection& c) {
  if (c.ignored_unlogged == 0) return;
  log_(c.label + " ignored " + std::to_string(c.ignored_unlogged) + " more input" +
       (c.ignored_unlogged == 1 ? "" : "s") + " (not logged one by one)");
  c.ignored_unlogged = 0;
}

void Router::end(ConnectionId id, Connection& c, std::string reason, bool graceful, Effects& out,
                 std::optional<RefusalReason> refusal) {
  c.ended = true;
  out.closes.push_back({id, std::move(reason), graceful, refusal});
}

void Router::close(ConnectionId connection, Clock::time_point now, Effects& out) {
  auto it = connections_.find(connection);
  if (it == connections_.end()) return;
  Connection c = std::move(it->second);
  connections_.erase(it);
  log_unlogged_ignored(c);
  if (!c.player) return;
  Table& t = *table(c.table);
  t.by_player.erase(*c.player);
  t.audience.erase(std::remove(t.audience.begin(), t.audience.end(), connection), t.audience.end());
  Game& game = t.world->game();
  Outcome outcome = game.leave(*c.player);
  if (!game.host()) {
    // Whatever the leave says would reach nobody.
    for (const auto& text : outcome.log) log_(t.log_prefix + c.label + " " + text);
    return close_table(t);
  }
  deliver(t, std::move(outcome), c.label, now, out);
  finish_batch(out);
  t.world->poke();
}

void Router::act(TableId table_id, const Actor& who, const Json& action, Clock::time_point now, Effects& out) {
  Table* t = table(table_id);
  if (!t) return;
  act(*t, who, action, nullptr, now, out);
  finish_batch(out);
  t->world->poke();
}

void Router::act(Table& t, const Actor& who, const Json& action, Connection* from, Clock::time_point now,
                 Effects& out) {
  Outcome outcome = t.world->game().apply(who, action, now);
  for (const auto& text : outcome.ignored) {
    if (from) {
      log_ignored(*from, text, now, t.log_prefix);
    } else {
      log_(t.log_prefix + text);
    }
  }
  deliver(t, std::move(outcome), from ? from->label : std::string(), now, out);
}

void Router::flush_due(Clock::time_point now, Effects& out) {
  for (auto it = lobby_waiting_.begin(); it != lobby_waiting_.end();) {
    Table* t = table(*it);
    ++it;  // release_lobby erases the table's entry
    if (t && lobby_due(*t, now)) release_lobby(*t, now, out);
  }
}

std::optional<Clock::time_point> Router::next_due() const {
  std::optional<Clock::time_point> due;
  for (const TableId id : lobby_waiting_) {
    const Table& t = *tables_.at(id);
    const Clock::time_point at = t.lobby_sent ? *t.lobby_sent + kLobbyUpdateInterval : Clock::time_point{};
    if (!due || at < *due) due = at;
  }
  return due;
}

bool Router::lobby_due(const Table& t, Clock::time_point now) const {
  // A clock that went back (only fuzzers and tests do that) must not hold a lobby for good.
  return !t.lobby_sent || now - *t.lobby_sent >= kLobbyUpdateInterval || now < *t.lobby_sent;
}

void Router::send_lobby(Table& t, Json lobby, Clock::time_point now, Effects& out) {
  out.sends.push_back({std::nullopt, t.id, wire::write_line(lobby)});
  t.lobby_sent = now;
  t.pending_lobby.reset();
  lobby_waiting_.erase(t.id);
}

void Router::release_lobby(Table& t, Clock::time_point now, Effects& out) {
  if (!t.pending_lobby) return;
  Json lobby = std::move(*t.pending_lobby);
  send_lobby(t, std::move(lobby), now, out);
}

// Connections the game has forgotten (a returning player took their seat
// over): they hear nothing more, and their close causes no "left".
void Router::forget_replaced(Table& t, const Outcome& outcome, Effects& out) {
  for (const ClientId gone : outcome.disconnect) {
    auto it = t.by_player.find(gone);
    if (it == t.by_player.end()) continue;
    const ConnectionId connection = it->second;
    t.by_player.erase(it);
    t.audience.erase(std::remove(t.audience.begin(), t.audience.end(), connection), t.audience.end());
    Connection& c = connections_.at(connection);
    c.player.reset();
    end(connection, c, "replaced by a new connection of the same player", /*graceful=*/false, out);
  }
}

void Router::deliver(Table& t, Outcome outcome, const std::string& label, Clock::time_point now, Effects& out,
                     std::optional<ConnectionId> newcomer) {
  count(t, outcome);
  for (const auto& text : outcome.log) log_(t.log_prefix + (label.empty() ? text : label + " " + text));
  forget_replaced(t, outcome, out);
  bool game_broadcast = false;  // of this outcome, before the message at hand
  for (auto& message : outcome.messages) {
    const bool update = message.is_game_update();
    if (!update && !message.to && is_lobby_update(message.message)) {
      if (game_broadcast || lobby_due(t, now)) {
        finish_batch(out);
        send_lobby(t, std::move(message.message), now, out);
      } else {
        if (newcomer) out.sends.push_back({*newcomer, 0, wire::write_line(message.message)});
        t.pending_lobby = std::move(message.message);
        lobby_waiting_.insert(t.id);
      }
      continue;
    }
    const bool chat = !update && is_chat(message.message);
    if (!message.to && !chat) {
      game_broadcast = true;
      if (t.pending_lobby) {
        finish_batch(out);
        release_lobby(t, now, out);
      }
    }
    if (!message.to && update) {
      if (update_slot_ && out.sends[*update_slot_].table != t.id) finish_batch(out);
      if (!update_slot_) {
        update_slot_ = out.sends.size();
        out.sends.push_back({std::nullopt, t.id, {}});
      }
      latest_update_ = std::move(message.line);
      continue;
    }
    // Chat says nothing about the game's state, so a run of updates goes on
    // across it; anything else must find the state as it was when it was sent.
    if (!chat) finish_batch(out);
    std::string line = update ? std::move(message.line) : wire::write_line(message.message);
    if (!message.to) {
      out.sends.push_back({std::nullopt, t.id, std::move(line)});
    } else if (auto it = t.by_player.find(*message.to); it != t.by_player.end()) {
      out.sends.push_back({it->second, 0, std::move(line)});
    }
  }
}

void Router::finish_batch(Effects& out) {
  if (!update_slot_) return;
  out.sends[*update_slot_].line = std::move(latest_update_);
  update_slot_.reset();
}

void Router::count(Table& t, const Outcome& outcome) {
  if (!metrics_) return;
  if (outcome.games_started > 0) metrics_->games_started.Increment(outcome.games_started);
  if (outcome.games_finished > 0) metrics_->games_finished.Increment(outcome.games_finished);
  // Every join, leave, start and end of a game comes through here: a table's
  // people are counted again only when something happened at it.
  const Game::People now = t.world->game().people();
  people_.seated += now.seated - t.people.seated;
  people_.watching += now.watching - t.people.watching;
  t.people = now;
  show_totals();
}

void Router::show_totals() {
  if (!metrics_) return;
  metrics_->tables_open.Set(static_cast<double>(tables_.size()));
  metrics_->people_seated.Set(people_.seated);
  metrics_->people_watching.Set(people_.watching);
}

}  // namespace wurlix::server
