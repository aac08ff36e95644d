#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/rules/rules.hpp"
#include "server/game/scoreboard.hpp"

namespace wurlix::server {

using Json = nlohmann::ordered_json;
using ClientId = std::uint64_t;
using Clock = std::chrono::steady_clock;

// One message for one client, or (to empty) for every connected client.
struct Outgoing {
  std::optional<ClientId> to;
  Json message;
};

// What an input changed: the messages to send, in order, and lines for the
// log. An input the game refused changes nothing and only says why in
// `ignored`, which the server may summarise when a client repeats it.
struct Outcome {
  std::vector<Outgoing> messages;
  std::vector<std::string> log;
  std::vector<std::string> ignored;
};

enum class Phase { lobby, playing, over };

struct GameOptions {
  int max_players = 8;
  int bots = 0;
  std::uint64_t seed = 0;
};

// The whole server-side game: who is connected, the host, the seats, the dice
// and the sheets. It knows no sockets and no clocks of its own; every input
// returns the messages it causes, so the rules are tested without any I/O.
class Game {
 public:
  using Sheet = std::array<std::optional<int>, kCategoryCount>;

  Game(GameOptions options, Scoreboard& scoreboard);

  // A client whose name passed check_name joins; it gets the first free name
  // ("Anna", "Anna 2", ...), takes back an empty seat of that name, and is told
  // the state.
  ClientId join(std::string_view name, Outcome& out);
  // A connected client goes away; only its own seat changes.
  Outcome leave(ClientId id);
  // One action message from a connected client or a bot. Anything invalid is
  // ignored and only logged.
  Outcome apply(ClientId id, const Json& action, Clock::time_point now);

  // Read access for the bot driver, the server and tests.
  Phase phase() const { return phase_; }
  std::optional<ClientId> current_player() const;
  std::optional<ClientId> host() const;
  bool is_bot(ClientId id) const;
  std::string name_of(ClientId id) const;
  std::vector<ClientId> bots() const;
  const std::array<int, kDiceCount>& dice() const { return dice_; }
  const std::array<bool, kDiceCount>& held() const { return held_; }
  int rolls_left() const { return rolls_left_; }
  // The sheet of the seat that `id` occupies, or nullptr.
  const Sheet* sheet_of(ClientId id) const;

  Json lobby_update() const;
  Json game_update() const;

 private:
  struct Member {
    ClientId id;
    std::string name;
    bool bot;
    std::deque<Clock::time_point> chat_times;  // of the last accepted messages
  };
  struct Seat {
    std::string name;
    std::optional<ClientId> occupant;
    bool bot;
    Sheet sheet;
  };

  Member* member(ClientId id);
  const Member* member(ClientId id) const;
  bool name_taken(std::string_view name) const;
  std::string host_name() const;
  void broadcast(Outcome& out, Json message) const;
  void start_game(Outcome& out);
  void reset_dice();
  void advance_turn(Outcome& out);
  void finish_game(Outcome& out);
  void back_to_lobby(Outcome& out, std::string_view type);
  bool seated_human_connected() const;

  void chat(Member& from, const Json& action, Clock::time_point now, Outcome& out);
  void play(ClientId id, std::string_view action, const Json& message, Outcome& out);

  GameOptions options_;
  Scoreboard& scoreboard_;
  std::vector<Highscore> highscores_;
  std::mt19937_64 rng_;
  ClientId next_id_ = 1;

  std::vector<Member> members_;  // connected, in join order; bots first
  std::vector<Seat> seats_;      // turn order of the current or last game
  Phase phase_ = Phase::lobby;
  int current_seat_ = -1;
  std::array<int, kDiceCount> dice_{};
  std::array<bool, kDiceCount> held_{};
  int rolls_left_ = kRollsPerTurn;
};

// The final total of a sheet: its sum plus the upper bonus when earned.
struct SheetTotal {
  int upper = 0;
  int bonus = 0;
  int total = 0;
};
SheetTotal sheet_total(const Game::Sheet& sheet);

}  // namespace wurlix::server
