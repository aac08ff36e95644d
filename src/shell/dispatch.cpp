/*
 * Turns server messages into changes of client state and screens. A message must first pass the
 * well-formedness check, then its type string picks one branch; an unknown type changes nothing.
 * The name stored on WELCOME is what later lobby updates compare with the host to set is_host, so
 * it has to arrive before them.
 */
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "message_check.hpp"
#include "style.hpp"
#include "wurlix_client_gui.hpp"

namespace wurlix {

namespace {

// An absent key gives the fallback, but a present value that is not a string makes get throw, so
// callers rely on the check at the top of handle_network_message.
QString text_field(const Json& msg, const char* key, const char* fallback) {
  const auto it = msg.find(key);
  return QString::fromStdString(it == msg.end() ? std::string(fallback) : it->get<std::string>());
}

}  // namespace

void WurlixClientGUI::handle_network_message(const Json& msg) {
  if (!msg.is_object() || !is_well_formed_message(msg)) return;
  const auto type_it = msg.find("type");
  if (type_it == msg.end() || !type_it->is_string()) return;
  const std::string& type = type_it->get_ref<const std::string&>();

  if (type == "CHAT_MESSAGE") {
    display_chat_message(text_field(msg, "sender", "Unbekannt"), text_field(msg, "text", ""));
  } else if (type == "WELCOME") {
    my_name = msg.at("assigned_name").get<std::string>();
  } else if (type == "ERROR") {
    const QString text = text_field(msg, "message", "Fehler eingetreten");
    run_modal([&] { return ui::message_box(root, QMessageBox::Critical, "Fehler", text); });
    show_connect_screen();
  } else if (type == "LOBBY_UPDATE") {
    handle_lobby_update(msg);
  } else if (type == "GAME_UPDATE") {
    handle_game_update(msg);
  } else if (type == "GAME_ENDED_BY_HOST") {
    run_modal([&] { return QMessageBox::information(root, "Spiel beendet", "Der Host hat das Spiel beendet."); });
    show_lobby_screen();
  } else if (type == "RETURN_TO_LOBBY") {
    show_lobby_screen();
  } else if (type == "GAME_OVER") {
    sounds.play_win();
    highscores = msg.value("highscores", Json::array());
    show_game_over_window(msg.value("results", Json::object()));
  }
}

void WurlixClientGUI::handle_lobby_update(const Json& msg) {
  const Json players = msg.value("players", Json::array());
  const auto host_it = msg.find("host");
  const bool has_host = host_it != msg.end();
  const std::string host = has_host ? host_it->get<std::string>() : std::string();
  // Without has_host, a missing host would read as an empty string and match an empty my_name.
  is_host = has_host && my_name == host;
  highscores = msg.value("highscores", Json::array());

  QString text = "Verbundene Spieler:\n";
  bool first = true;
  for (const Json& player : players) {
    const std::string& name = player.get_ref<const std::string&>();
    // The separator goes before every name but the first, so no newline trails: Anna and Ben with
    // host Anna give "• Anna (Host)", then "• Ben".
    if (!first) text += '\n';
    first = false;
    text += QString("• ") + QString::fromStdString(name);
    if (has_host && name == host) text += " (Host)";
  }
  if (lobby_list_label) lobby_list_label->setText(text);
  if (is_host && start_game_btn) start_game_btn->setEnabled(true);
}

}  // namespace wurlix
