#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// What a client sends, beside what the server sends (messages.hpp): one JSON
// object a line, named by its "action". Client, server, bots and fuzzers
// build and name them here, and the server's refusals too.
namespace wurlix {

using Json = nlohmann::ordered_json;

namespace action {
inline constexpr std::string_view kRoll = "ROLL";
inline constexpr std::string_view kToggleHold = "TOGGLE_HOLD";
inline constexpr std::string_view kSelectScore = "SELECT_SCORE";
inline constexpr std::string_view kStartGame = "START_GAME";
inline constexpr std::string_view kRestartGame = "RESTART_GAME";
inline constexpr std::string_view kReturnToLobby = "RETURN_TO_LOBBY";
inline constexpr std::string_view kEndGame = "END_GAME";
inline constexpr std::string_view kChat = "CHAT_MESSAGE";
}  // namespace action

Json roll_action();
Json toggle_hold_action(int index);
Json select_score_action(std::string_view category);
Json start_game_action();
Json restart_game_action();
Json return_to_lobby_action();
Json end_game_action();
Json chat_action(std::string_view text);

// The action an object names, or "" when it names none (not an object, no
// string "action").
std::string_view action_name(const Json& message);

// What the server sends a client it refuses or sends away: an ERROR with
// its German words.
Json error_message(std::string_view text);

}  // namespace wurlix
