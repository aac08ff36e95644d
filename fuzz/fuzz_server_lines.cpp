// The server's input path end to end without sockets: bytes from up to four
// connections, cut into arbitrary chunks, go through the Router into the
// games of their tables (a name line "x #t" opens the table "t", at most two
// tables at once) exactly as GameServer passes them on, and what the Router
// asks for is done as GameServer does it (a close is carried out later, then
// reported back). After every chunk: nothing is sent to a connection that
// was closed, a closed connection hears no broadcast, a broadcast goes to an
// open table, every line sent would pass the client's own check, no two
// broadcast GAME_UPDATEs of a table follow each other with only chat between,
// a table's LOBBY_UPDATE broadcasts come at most once per interval unless
// another broadcast of the table (not chat) comes with it, the lobbies held
// back go out when their time comes (the clock is flushed as GameServer's
// timer would), dice stay within 0..6 and rolls_left within 0..3 at every
// table, and a table's game is gone once its last person is.
//
// Input: three bytes of game options, then chunks. A chunk starts with a
// byte h: connection h % 4, and by (h / 4) % 4 either bytes (a length byte,
// then that many bytes), 40000 filler bytes to reach the 64 KiB cap, or the
// connection drops and a new one takes its place. h / 16 advances the clock
// by as many 50 ms steps.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/protocol/messages.hpp"
#include "server/game/game.hpp"
#include "server/tables/router.hpp"
#include "server/store/memory_scoreboard.hpp"

namespace {

using namespace wurlix::server;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

constexpr int kConnections = 4;
constexpr int kMaxTables = 2;
constexpr std::size_t kFloodBytes = 40000;

// A table that is its game alone; `live` counts the tables that exist.
class GameTable final : public TableWorld {
 public:
  GameTable(GameOptions options, Scoreboard& board, int& live) : game_(options, board), live_(live) { ++live_; }
  ~GameTable() override { --live_; }
  Game& game() override { return game_; }

 private:
  Game game_;
  int& live_;
};

// GameServer without sockets: which connections are open, and the closes the
// Router asked for that are still to be carried out.
class SocketlessTransport {
 public:
  explicit SocketlessTransport(GameOptions options)
      : router_(
            [this, options](TableId, const std::string& name, TableOutlets) {
              GameOptions named = options;
              named.table_name = name;
              return std::make_unique<GameTable>(named, board_, live_tables_);
            },
                RouterOptions{ActionBudget{}, kMaxTables}, [](const std::string&) {}) {
    for (auto& slot : slots_) {
      slot = ++last_id_;
      router_.open(slot, "127.0.0.1", "[fuzz]");
    }
  }

  // The clock moves on to `now`, and what the lobby timer would send by then goes out.
  void advance(Clock::time_point now) {
    now_ = now;
    Effects effects;
    router_.flush_due(now_, effects);
    check(effects);
    if (const auto due = router_.next_due(); due && *due <= now_) fail("a lobby due now is still held back");
    finish_closes();
  }

  void receive(int slot, std::string_view bytes) {
    const ConnectionId id = slots_[slot];
    Effects effects;
    router_.receive(id, bytes, now_, effects);
    check(effects);
    // The next event loop turn carries the closes out.
    finish_closes();
  }

  // The peer goes away: the server hears of it and a new connection takes the slot.
  void drop(int slot) {
    pending_.push_back(slots_[slot]);
    finish_closes();
    slots_[slot] = ++last_id_;
    router_.open(slots_[slot], "10.0.0." + std::to_string(slot), "[fuzz]");
  }

  void drop_all() {
    for (const ConnectionId id : slots_) pending_.push_back(id);
    finish_closes();
  }

  // The games of the tables the connections sit at.
  std::vector<const Game*> games() const {
    std::vector<const Game*> out;
    for (const ConnectionId id : slots_)
      if (const auto table = router_.table_of(id))
        if (const Game* game = router_.game(*table); std::find(out.begin(), out.end(), game) == out.end())
          out.push_back(game);
    return out;
  }

 private:
  void check(const Effects& effects) {
    std::vector<TableId> update_runs;  // tables whose last broadcast was a GAME_UPDATE, chat aside
    std::vector<TableId> game_broadcasts;  // tables that broadcast something but chat and lobbies in these effects
    std::vector<TableId> early_lobbies;    // a lobby came too soon: a game broadcast must follow it
    for (const auto& send : effects.sends) {
      if (send.to && std::find(closed_.begin(), closed_.end(), *send.to) != closed_.end())
        fail("a line for a closed connection");
      auto message = nlohmann::ordered_json::parse(send.line, nullptr, false);
      if (message.is_discarded() || !message.is_object()) fail("a line that is no JSON object");
      if (!wurlix::is_well_formed_message(message)) fail("a message the client would reject");
      if (send.to) {
        update_runs.clear();
        continue;
      }
      if (!router_.game(send.table)) fail("a broadcast to a table that is not open");
      const bool in_run = std::find(update_runs.begin(), update_runs.end(), send.table) != update_runs.end();
      const std::string type = message["type"].get<std::string>();
      if (type == "GAME_UPDATE" && in_run) fail("two updates in one run");
      if (type == "CHAT_MESSAGE") continue;
      const bool follows_game = std::find(game_broadcasts.begin(), game_broadcasts.end(), send.table) !=
                                game_broadcasts.end();
      const bool owed = std::find(early_lobbies.begin(), early_lobbies.end(), send.table) != early_lobbies.end();
      if (type == "LOBBY_UPDATE") {
        const auto last = lobby_sent_.find(send.table);
        if (last != lobby_sent_.end() && now_ - last->second < kLobbyUpdateInterval && !follows_game) {
          if (owed) fail("two lobby updates sooner than the interval allows");
          early_lobbies.push_back(send.table);
        }
        lobby_sent_[send.table] = now_;
      } else {
        std::erase(early_lobbies, send.table);
        if (!follows_game) game_broadcasts.push_back(send.table);
      }
      std::erase(update_runs, send.table);
      if (type == "GAME_UPDATE") update_runs.push_back(send.table);
    }
    if (!early_lobbies.empty()) fail("a lobby update sooner than the interval allows");
    for (const auto& close : effects.closes) pending_.push_back(close.connection);
  }

  void finish_closes() {
    while (!pending_.empty()) {
      const ConnectionId id = pending_.front();
      pending_.erase(pending_.begin());
      if (std::find(closed_.begin(), closed_.end(), id) != closed_.end()) continue;
      closed_.push_back(id);
      const auto table = router_.table_of(id);
      Effects effects;
      router_.close(id, now_, effects);
      check(effects);
      if (table) {
        const auto& audience = router_.audience(*table);
        if (std::find(audience.begin(), audience.end(), id) != audience.end())
          fail("a closed connection still hears broadcasts");
      }
      if (live_tables_ != static_cast<int>(router_.table_count())) fail("a closed table's game lives on");
      if (router_.table_count() > kMaxTables) fail("more tables than allowed");
    }
  }

  MemoryScoreboard board_;
  int live_tables_ = 0;
  Router router_;
  std::array<ConnectionId, kConnections> slots_{};
  ConnectionId last_id_ = 0;  // the transport numbers its connections
  std::vector<ConnectionId> pending_;
  std::vector<ConnectionId> closed_;
  Clock::time_point now_{};
  std::map<TableId, Clock::time_point> lobby_sent_;  // the last LOBBY_UPDATE broadcast of each table
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t pos = 0;
  const auto next = [&]() -> std::uint8_t { return pos < size ? data[pos++] : 0; };

  GameOptions options;
  options.max_players = 1 + next() % 4;
  options.bots = next() % 3;
  options.seed = next();
  SocketlessTransport transport(options);
  Clock::time_point now{};

  while (pos < size) {
    const std::uint8_t h = next();
    const int slot = h % kConnections;
    now += std::chrono::milliseconds(50 * (h / 16));
    if (h / 16 != 0) transport.advance(now);
    switch ((h / 4) % 4) {
      case 2: {
        const char filler = (next() & 1) ? ' ' : 'x';
        transport.receive(slot, std::string(kFloodBytes, filler));
        break;
      }
      case 3:
        transport.drop(slot);
        break;
      default: {
        const std::size_t n = std::min<std::size_t>(next(), size - pos);
        const std::string_view bytes(reinterpret_cast<const char*>(data + pos), n);
        pos += n;
        transport.receive(slot, bytes);
        break;
      }
    }

    for (const Game* game : transport.games()) {
      for (int v : game->dice())
        if (v < 0 || v > 6) fail("die out of range");
      if (game->rolls_left() < 0 || game->rolls_left() > wurlix::kRollsPerTurn) fail("rolls_left out of range");
    }
  }
  transport.drop_all();
  return 0;
}
