/*
 * Builds the JSON objects for actions and refusals, and reads back the name an action holds. The
 * builders pass index, category and text on unchecked; named() serves the actions that carry
 * nothing else.
 */
#include "core/protocol/actions.hpp"

namespace wurlix {

namespace {

Json named(std::string_view name) { return Json{{"action", name}}; }

}  // namespace

Json roll_action() { return named(action::kRoll); }
Json toggle_hold_action(int index) { return Json{{"action", action::kToggleHold}, {"index", index}}; }
Json select_score_action(std::string_view category) {
  return Json{{"action", action::kSelectScore}, {"category", category}};
}
Json start_game_action() { return named(action::kStartGame); }
Json restart_game_action() { return named(action::kRestartGame); }
Json return_to_lobby_action() { return named(action::kReturnToLobby); }
Json end_game_action() { return named(action::kEndGame); }
Json chat_action(std::string_view text) { return Json{{"action", action::kChat}, {"text", text}}; }

std::string_view action_name(const Json& message) {
  if (!message.is_object()) return {};
  const auto it = message.find("action");
  if (it == message.end() || !it->is_string()) return {};
  // The view points into the string inside `message`, so it must not outlive it;
  // get<std::string>() here would leave it dangling.
  return it->get_ref<const std::string&>();
}

Json error_message(std::string_view text) { return Json{{"type", "ERROR"}, {"message", text}}; }

}  // namespace wurlix
