#include "wurlix_client_gui.hpp"

namespace wurlix {

// TODO(client core): validation of fields, lobby update, boxes.
void WurlixClientGUI::handle_network_message(const Json& msg) {
  if (!msg.is_object()) return;
  const auto type_it = msg.find("type");
  if (type_it == msg.end() || !type_it->is_string()) return;
  const std::string& type = type_it->get_ref<const std::string&>();

  if (type == "CHAT_MESSAGE") {
    display_chat_message(QString::fromStdString(msg.value("sender", std::string("Unbekannt"))),
                         QString::fromStdString(msg.value("text", std::string())));
  } else if (type == "WELCOME") {
    my_name = msg.value("assigned_name", my_name);
  } else if (type == "LOBBY_UPDATE") {
    handle_lobby_update(msg);
  } else if (type == "GAME_UPDATE") {
    handle_game_update(msg);
  } else if (type == "RETURN_TO_LOBBY") {
    show_lobby_screen();
  } else if (type == "GAME_OVER") {
    sounds.play_win();
    highscores = msg.value("highscores", Json::array());
    show_game_over_window(msg.value("results", Json::object()));
  }
}

void WurlixClientGUI::handle_lobby_update(const Json&) {}

}  // namespace wurlix
