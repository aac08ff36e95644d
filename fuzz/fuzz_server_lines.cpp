// The server's input path end to end without sockets: bytes from up to four
// connections, cut into arbitrary chunks, go through each one's SessionInput
// and on into one Game exactly as GameServer passes them on. After every
// chunk: nothing comes out of a session whose input has ended, a message
// never comes before an accepted name, every message sent (the ERROR of a
// refusal included) would pass the client's own check and serializes, dice
// stay within 0..6 and rolls_left within 0..3.
//
// Input: three bytes of game options, then chunks. A chunk starts with a
// byte h: connection h % 4, and by (h / 4) % 4 either bytes (a length byte,
// then that many bytes), 40000 filler bytes to reach the 64 KiB cap, or the
// connection drops and a new one takes its place. h / 16 advances the clock.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/protocol/messages.hpp"
#include "core/wire/wire_json.hpp"
#include "server/game/game.hpp"
#include "server/net/session_input.hpp"
#include "server/store/memory_scoreboard.hpp"

namespace {

using namespace wurlix::server;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void check_message(const Json& message) {
  if (!message.is_object() || !message.contains("type")) fail("message without type");
  if (!wurlix::is_well_formed_message(message)) fail("message the client would reject");
  (void)wurlix::wire::write_json(message);  // must serialize
}

void check_outcome(const Outcome& out) {
  for (const Outgoing& o : out.messages) check_message(o.message);
}

// One connection as GameServer keeps it.
struct Connection {
  SessionInput input;
  std::optional<ClientId> id;
  bool closed = false;
};

constexpr int kConnections = 4;
constexpr std::size_t kFloodBytes = 40000;

class Server {
 public:
  Server(GameOptions options) : game_(options, board_) {}

  void receive(Connection& c, std::string_view bytes, Clock::time_point now) {
    c.input.append(bytes);
    while (auto event = c.input.next()) {
      if (c.closed) fail("input after the session was closed");
      handle(c, std::move(*event), now);
    }
    if (c.input.finished() && !c.closed) fail("input ended but the session stays open");
  }

  // The peer goes away, or the server closes the connection.
  void close(Connection& c) {
    if (c.closed) return;
    c.closed = true;
    if (c.id) check_outcome(game_.leave(*c.id));
  }

  const Game& game() const { return game_; }

 private:
  void handle(Connection& c, InputEvent event, Clock::time_point now) {
    if (auto* name = std::get_if<NameLine>(&event)) {
      if (c.id) fail("a second name line");
      if (!name->check.error.empty()) {
        check_message(Json{{"type", "ERROR"}, {"message", name->check.error}});
        close(c);
        return;
      }
      Outcome out;
      c.id = game_.join(name->check.name, "127.0.0.1", out);  // every connection from one machine
      check_outcome(out);
    } else if (auto* message = std::get_if<MessageLine>(&event)) {
      if (!c.id) fail("a message before the name");
      check_outcome(game_.apply(*c.id, message->message, now));
    } else if (std::holds_alternative<IgnoredLine>(event)) {
      if (!c.id) fail("a line ignored before the name");
    } else {
      const auto& too_long = std::get<LineTooLong>(event);
      if (too_long.name_awaited == c.id.has_value()) fail("too long line misjudges the name state");
      if (too_long.name_awaited) {
        if (too_long.name_error.empty()) fail("too long name line without an error");
        check_message(Json{{"type", "ERROR"}, {"message", too_long.name_error}});
      }
      close(c);
    }
  }

  MemoryScoreboard board_;
  Game game_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t pos = 0;
  const auto next = [&]() -> std::uint8_t { return pos < size ? data[pos++] : 0; };

  GameOptions options;
  options.max_players = 1 + next() % 4;
  options.bots = next() % 3;
  options.seed = next();
  Server server(options);
  std::vector<Connection> connections(kConnections);
  Clock::time_point now{};

  while (pos < size) {
    const std::uint8_t h = next();
    Connection& c = connections[h % kConnections];
    now += std::chrono::milliseconds(100 * (h / 16));
    switch ((h / 4) % 4) {
      case 2: {
        const char filler = (next() & 1) ? ' ' : 'x';
        server.receive(c, std::string(kFloodBytes, filler), now);
        break;
      }
      case 3:
        server.close(c);
        c = Connection{};
        break;
      default: {
        const std::size_t n = std::min<std::size_t>(next(), size - pos);
        const std::string_view bytes(reinterpret_cast<const char*>(data + pos), n);
        pos += n;
        // A closed connection reads nothing more; its SessionInput must agree.
        if (c.closed) {
          c.input.append(bytes);
          if (c.input.next()) fail("input after the session was closed");
        } else {
          server.receive(c, bytes, now);
        }
        break;
      }
    }

    const Game& game = server.game();
    for (int v : game.dice())
      if (v < 0 || v > 6) fail("die out of range");
    if (game.rolls_left() < 0 || game.rolls_left() > wurlix::kRollsPerTurn) fail("rolls_left out of range");
  }
  for (Connection& c : connections) server.close(c);
  return 0;
}
