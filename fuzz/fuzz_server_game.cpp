// The server's game state machine driven by arbitrary sequences of joins,
// leaves and actions from several players. After every step: dice 0..6, rolls
// 0..3, filled categories never change within a game, a game in progress
// always names its current player, and every message sent would pass the
// client's own check of server messages.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/protocol/actions.hpp"
#include "core/protocol/messages.hpp"
#include "core/rules/rules.hpp"
#include "core/wire/wire_json.hpp"
#include "server/game/game.hpp"
#include "server/game/names.hpp"
#include "server/store/memory_scoreboard.hpp"

namespace {

using namespace wurlix::server;

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::string text(std::size_t max) {
    const std::size_t n = std::min<std::size_t>(next() % (max + 1), size_ - std::min(pos_, size_));
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// At most this many connected at once, as the server limits connections.
// Joining looks for a free "Anna 2", "Anna 3", ... among everyone connected,
// so without a limit a few inputs of hundreds of joins took most of the run.
constexpr std::size_t kMaxClients = 16;
constexpr std::size_t kGoneKept = 4;

const char* const kNames[] = {"Anna", "Ben", "Anna", "  ", "Ccccccccccccccccccccccccccccccc", "Dörte"};

Json make_action(Bytes& in) {
  switch (in.next() % 12) {
    case 0: return wurlix::roll_action();
    case 1: return wurlix::toggle_hold_action(static_cast<int>(in.next() % 7) - 1);
    case 2: return wurlix::select_score_action(wurlix::kCategories[in.next() % 13]);
    case 3: return wurlix::start_game_action();
    case 4: return wurlix::restart_game_action();
    case 5: return wurlix::return_to_lobby_action();
    case 6: return wurlix::end_game_action();
    case 7: return wurlix::chat_action(in.text(8));
    case 8: return {{"action", wurlix::action::kToggleHold}, {"index", "1"}};
    case 9: return {{"action", wurlix::action::kSelectScore}, {"category", in.text(12)}};
    case 10: return {{"action", wurlix::action::kToggleHold}, {"index", 18446744073709551615ULL}};
    default:  // raw JSON text
      return Json::parse(in.text(40), nullptr, /*allow_exceptions=*/false);
  }
}

void check_messages(const Outcome& out) {
  for (const Outgoing& o : out.messages) {
    const Json message = o.json();
    if (!message.is_object() || !message.contains("type")) fail("message without type");
    if (!wurlix::is_well_formed_message(message)) fail("message the client would reject");
    // An update written straight must read back to what the wire writer writes of it.
    const std::string line = wurlix::wire::write_line(message);  // must serialize
    if (o.is_game_update() && o.line != line) fail("update not written as the wire writes it");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  MemoryScoreboard board;
  GameOptions options;
  options.max_players = 1 + in.next() % 4;
  options.bots = in.next() % 3;
  options.seed = in.next();
  Game game(options, board);
  std::vector<ClientId> ids;   // connected clients
  std::vector<ClientId> gone;  // the last few that left: they may still send or leave again
  Clock::time_point now{};
  std::map<std::string, Game::Sheet> sheets;  // by seat name, within one game

  for (int steps = 0; !in.empty() && steps < 400; ++steps) {
    const std::uint8_t op = in.next();
    const Phase before = game.phase();
    bool new_game = false;
    Outcome out;
    if (op % 8 == 0) {
      // Names reach the game only through the handshake's check.
      const std::uint8_t pick = in.next();
      const NameCheck name = check_name(pick < 200 ? std::string(kNames[pick % std::size(kNames)]) : in.text(34));
      if (!name.error.empty() || ids.size() >= kMaxClients) continue;
      // Two addresses: the same name comes back from the same one or another.
      ids.push_back(game.join(name.name, ids.size() % 2 ? "10.0.0.2" : "10.0.0.1", out));
      for (const ClientId replaced : out.disconnect) {  // the game forgot them: as good as gone
        ids.erase(std::remove(ids.begin(), ids.end(), replaced), ids.end());
        gone.push_back(replaced);
      }
    } else if (op % 8 == 1 && !(ids.empty() && gone.empty())) {
      std::vector<ClientId> leaving = ids;
      leaving.insert(leaving.end(), gone.begin(), gone.end());
      const ClientId id = leaving[in.next() % leaving.size()];
      out = game.leave(id);
      if (const auto it = std::find(ids.begin(), ids.end(), id); it != ids.end()) {
        ids.erase(it);
        gone.push_back(id);
        if (gone.size() > kGoneKept) gone.erase(gone.begin());
      }
    } else {
      std::vector<ClientId> everyone = ids;
      everyone.insert(everyone.end(), gone.begin(), gone.end());
      for (ClientId bot : game.bots()) everyone.push_back(bot);
      if (everyone.empty()) continue;
      const ClientId who = everyone[in.next() % everyone.size()];
      const Json action = make_action(in);
      new_game = action.is_object() && action.contains("action") &&
                 (action["action"] == "START_GAME" || action["action"] == "RESTART_GAME");
      now += std::chrono::milliseconds(in.next() * 8);
      out = game.apply(who, action, now);
    }
    check_messages(out);

    for (int v : game.dice())
      if (v < 0 || v > 6) fail("die out of range");
    if (game.rolls_left() < 0 || game.rolls_left() > wurlix::kRollsPerTurn) fail("rolls_left out of range");
    // Every change of the game is broadcast; a step that sent nothing (most
    // ignored actions) cannot have changed whose turn it is.
    if (game.phase() == Phase::playing && !out.messages.empty()) {
      const Json update = game.game_update();
      if (!update.contains("current_player") || !update["current_player"].is_string() ||
          update["current_player"].get<std::string>().empty())
        fail("game without a current player");
    }
    if (new_game || before != game.phase()) sheets.clear();
    std::vector<ClientId> everyone = ids;
    for (ClientId bot : game.bots()) everyone.push_back(bot);
    for (ClientId id : everyone) {
      const Game::Sheet* sheet = game.sheet_of(id);
      if (sheet == nullptr) continue;
      const std::string name = game.name_of(id);
      const auto old = sheets.find(name);
      if (old != sheets.end() && game.phase() != Phase::lobby) {
        for (std::size_t c = 0; c < sheet->size(); ++c)
          if (old->second[c] && old->second[c] != (*sheet)[c]) fail("a filled category changed");
      }
      sheets[name] = *sheet;
    }
  }
  return 0;
}
