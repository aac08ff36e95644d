#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/rules/rules.hpp"

// What a server message may hold, in one place: the check that decides whether
// a message is well formed, and the readers of the messages that passed it.
// The readers rely on the check and never look twice: a field the check
// requires is read as it stands; an optional field that is absent reads as the
// default the caller names.
namespace wurlix {

using Json = nlohmann::ordered_json;

// The one rule for malformed server messages: a message of a known type whose
// known fields have the wrong type, or that lacks a required field, is not
// well formed and is ignored as a whole. Absent optional fields are fine (the
// handler uses their defaults); null is a wrong type except for an open score.
// Integers must fit in int. Messages that are not objects, have no string
// `type` or a type the client does not know pass (they change nothing anyway);
// unknown keys are never checked.
bool is_well_formed_message(const Json& msg);

namespace protocol {

// The `type` of a message, or "" when it has none that is a string.
std::string_view message_type(const Json& msg);

// An optional string field, or `absent` when the message lacks it.
std::string text(const Json& msg, const char* key, std::string_view absent = {});

// An optional list or object field (`players`, `highscores`, `results`), or an
// empty one when the message lacks it.
Json list(const Json& msg, const char* key);
Json object(const Json& msg, const char* key);

// --- WELCOME
std::string assigned_name(const Json& welcome);

// --- GAME_UPDATE: dice, rolls and the current player are always there.
std::vector<int> dice_values(const Json& update);
int die_value(const Json& update, int index);
bool die_held(const Json& update, int index);
int rolls_left(const Json& update);
std::string current_player(const Json& update);
// `scores`: one sheet per player, in the order of the message.
const Json& score_sheets(const Json& update);
// A player's sheet, or nullptr when `scores` has none for them.
const Json* sheet_of(const Json& update, const std::string& player);
// A category's entered score on a sheet, or nullptr while it is open.
const Json* entered_score(const Json& sheet, const std::string& category);
// The sum of a sheet's entered scores.
long long sheet_total(const Json& sheet);

// --- highscore entries (LOBBY_UPDATE, GAME_UPDATE, GAME_OVER)
std::string highscore_name(const Json& entry);  // "Unbekannt" when absent
long long highscore_score(const Json& entry);   // 0 when absent

// --- GAME_OVER `results`: each player's result holds its `total`.
long long result_total(const Json& result);

// --- what the screens show, read once from a checked message

// LOBBY_UPDATE
struct Lobby {
  std::vector<std::string> players;
  std::optional<std::string> host;
};
Lobby read_lobby(const Json& lobby_update);

// One player's sheet of a GAME_UPDATE: the entered scores by category.
struct PlayerSheet {
  std::string player;
  std::map<std::string, int> entered;
  long long total = 0;
};

// GAME_UPDATE, as the game table shows it.
struct Table {
  std::array<int, kDiceCount> dice{};
  std::array<bool, kDiceCount> held{};
  int rolls_left = 0;
  std::string current_player;
  std::vector<PlayerSheet> sheets;  // in the order of the message
};
Table read_table(const Json& game_update);

struct Highscore {
  std::string name;
  long long score = 0;
};
// A `highscores` list as list() gives it.
std::vector<Highscore> read_highscores(const Json& highscores);

struct FinalScore {
  std::string player;
  long long total = 0;
};
// GAME_OVER `results` as object() gives it, in the order of the message.
std::vector<FinalScore> read_results(const Json& results);

}  // namespace protocol

}  // namespace wurlix
