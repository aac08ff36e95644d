/*
 * Checks a server message as a whole, then reads it without testing again. is_well_formed_message
 * picks the field checks by `type` and composes them from small predicates; the functions in
 * protocol then fetch single fields, and the read_ functions gather those into plain structs. The
 * check has to come first: on a message that failed it, at() and get() can throw.
 */
#include "core/protocol/messages.hpp"

#include <climits>
#include <cstdint>

#include "core/rules/rules.hpp"

namespace wurlix {

namespace {

// Unsigned comes first because is_number_integer() is true for unsigned numbers too:
// 18446744073709551615 read as int64 would turn into -1 and pass. A float such as 3.0 fails.
bool is_int(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT_MAX);
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    return i >= INT_MIN && i <= INT_MAX;
  }
  return false;
}

bool is_string(const Json& v) { return v.is_string(); }

// An absent key passes; a present one must satisfy `ok`.
template <typename Check>
bool optional(const Json& msg, const char* key, Check ok) {
  const auto it = msg.find(key);
  return it == msg.end() || ok(*it);
}

template <typename Check>
bool required(const Json& msg, const char* key, Check ok) {
  const auto it = msg.find(key);
  return it != msg.end() && ok(*it);
}

// An empty array passes; a caller that needs a length tests it itself.
template <typename Check>
bool all_elements(const Json& v, Check ok) {
  if (!v.is_array()) return false;
  for (const Json& e : v) {
    if (!ok(e)) return false;
  }
  return true;
}

// Only the values are tested, the keys may be anything, and an empty object passes.
template <typename Check>
bool all_members(const Json& v, Check ok) {
  if (!v.is_object()) return false;
  for (const auto& [key, value] : v.items()) {
    if (!ok(value)) return false;
  }
  return true;
}

// Even {} passes, since both fields have defaults when read.
bool is_highscore_entry(const Json& v) {
  return v.is_object() && optional(v, "name", is_string) && optional(v, "score", is_int);
}

bool is_highscore_list(const Json& v) { return all_elements(v, is_highscore_entry); }

// is_int has to run first: get<int>() throws on a string and would narrow 4294967297 to 1.
bool is_die_value(const Json& v) { return is_int(v) && v.get<int>() >= 0 && v.get<int>() <= kDieFaces; }

// The exact length is what lets read_table index every die with at().
bool is_dice_values(const Json& v) { return v.is_array() && v.size() == kDiceCount && all_elements(v, is_die_value); }

bool is_dice_held(const Json& v) {
  return v.is_array() && v.size() == kDiceCount && all_elements(v, [](const Json& e) { return e.is_boolean(); });
}

bool is_score_sheet(const Json& v) {
  return all_members(v, [](const Json& score) { return score.is_null() || is_int(score); });
}

bool is_result(const Json& v) { return v.is_object() && required(v, "total", is_int); }

// The required fields are those the readers fetch with at(). `scores` nests two levels, player
// then category: {"A": {"x": 5, "y": null}} passes, {"A": null} does not.
bool is_game_update(const Json& msg) {
  return optional(msg, "host", is_string) && optional(msg, "highscores", is_highscore_list) &&
         required(msg, "dice_values", is_dice_values) && required(msg, "dice_held", is_dice_held) &&
         required(msg, "rolls_left", is_int) && required(msg, "current_player", is_string) &&
         required(msg, "scores", [](const Json& v) { return all_members(v, is_score_sheet); });
}

}  // namespace

bool is_well_formed_message(const Json& msg) {
  if (!msg.is_object()) return true;
  const std::string_view type = protocol::message_type(msg);

  if (type == "WELCOME") return required(msg, "assigned_name", is_string);
  if (type == "ERROR") return optional(msg, "message", is_string);
  if (type == "CHAT_MESSAGE") return optional(msg, "sender", is_string) && optional(msg, "text", is_string);
  if (type == "LOBBY_UPDATE") {
    return optional(msg, "players", [](const Json& v) { return all_elements(v, is_string); }) &&
           optional(msg, "host", is_string) && optional(msg, "highscores", is_highscore_list);
  }
  if (type == "GAME_UPDATE") return is_game_update(msg);
  if (type == "GAME_OVER") {
    return optional(msg, "highscores", is_highscore_list) &&
           optional(msg, "results", [](const Json& v) { return all_members(v, is_result); });
  }
  return true;  // GAME_ENDED_BY_HOST and RETURN_TO_LOBBY read no field; other types change nothing
}

namespace protocol {

std::string_view message_type(const Json& msg) {
  if (!msg.is_object()) return {};
  const auto it = msg.find("type");
  if (it == msg.end() || !it->is_string()) return {};
  // Refers to the string inside `msg`, so the view is valid only while that message lives
  // unchanged.
  return it->get_ref<const std::string&>();
}

std::string text(const Json& msg, const char* key, std::string_view absent) {
  const auto it = msg.find(key);
  return it == msg.end() ? std::string(absent) : it->get<std::string>();
}

// Returns a copy, which stays usable after the message is gone.
Json list(const Json& msg, const char* key) { return msg.value(key, Json::array()); }

Json object(const Json& msg, const char* key) { return msg.value(key, Json::object()); }

std::string assigned_name(const Json& welcome) { return welcome.at("assigned_name").get<std::string>(); }

std::vector<int> dice_values(const Json& update) { return update.at("dice_values").get<std::vector<int>>(); }

int die_value(const Json& update, int index) { return update.at("dice_values").at(index).get<int>(); }

bool die_held(const Json& update, int index) { return update.at("dice_held").at(index).get<bool>(); }

int rolls_left(const Json& update) { return update.at("rolls_left").get<int>(); }

std::string current_player(const Json& update) { return update.at("current_player").get<std::string>(); }

// A reference into `update`, not a copy; the pointers from sheet_of and entered_score likewise
// last only as long as the JSON they were taken from.
const Json& score_sheets(const Json& update) { return update.at("scores"); }

const Json* sheet_of(const Json& update, const std::string& player) {
  const Json& sheets = score_sheets(update);
  const auto it = sheets.find(player);
  return it == sheets.end() ? nullptr : &*it;
}

// A missing category and a null one both count as open, while an entered 0 gives a non-null
// pointer.
const Json* entered_score(const Json& sheet, const std::string& category) {
  const auto it = sheet.find(category);
  return it == sheet.end() || it->is_null() ? nullptr : &*it;
}

// Summed in long long because each score may be as large as an int: two of 2000000000 already
// exceed it.
long long sheet_total(const Json& sheet) {
  long long total = 0;
  for (const auto& [category, score] : sheet.items())
    if (!score.is_null()) total += score.get<int>();
  return total;
}

std::string highscore_name(const Json& entry) { return text(entry, "name", "Unbekannt"); }

long long highscore_score(const Json& entry) { return entry.value("score", 0); }

long long result_total(const Json& result) { return result.at("total").get<int>(); }

Lobby read_lobby(const Json& lobby_update) {
  Lobby lobby;
  for (const Json& player : list(lobby_update, "players")) lobby.players.push_back(player.get<std::string>());
  // Tested apart so that an absent host stays nullopt and differs from a host sent as "".
  if (lobby_update.contains("host")) lobby.host = text(lobby_update, "host");
  return lobby;
}

Table read_table(const Json& game_update) {
  Table table;
  for (int i = 0; i < kDiceCount; ++i) {
    table.dice[i] = die_value(game_update, i);
    table.held[i] = die_held(game_update, i);
  }
  table.rolls_left = rolls_left(game_update);
  table.current_player = current_player(game_update);
  // items() keeps a reference to what it walks, so this relies on score_sheets returning a
  // reference rather than a temporary.
  for (const auto& [player, sheet] : score_sheets(game_update).items()) {
    PlayerSheet read{player, {}, sheet_total(sheet)};
    // Open categories are left out: {"a": 25, "b": null, "c": 0} gives two entries and a total of
    // 25.
    for (const auto& [category, score] : sheet.items())
      if (!score.is_null()) read.entered[category] = score.get<int>();
    table.sheets.push_back(std::move(read));
  }
  return table;
}

// Keeps the order of the list; nothing is sorted or cut here.
std::vector<Highscore> read_highscores(const Json& highscores) {
  std::vector<Highscore> entries;
  for (const Json& entry : highscores) entries.push_back({highscore_name(entry), highscore_score(entry)});
  return entries;
}

std::vector<FinalScore> read_results(const Json& results) {
  std::vector<FinalScore> scores;
  for (const auto& [player, result] : results.items()) scores.push_back({player, result_total(result)});
  return scores;
}

}  // namespace protocol

}  // namespace wurlix
