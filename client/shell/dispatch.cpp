/*
 * Acts on one server message at a time, as drain_held_messages hands it over: the type picks a
 * screen change, a sound or a window, and lobby data is stored for later. A malformed message or
 * one of an unlisted type changes nothing. Branches that open a box go through run_modal, so later
 * messages wait until it closes.
 */
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "client/screens/lobby_screen.hpp"
#include "client/screens/style.hpp"
#include "client/shell/wurlix_client_gui.hpp"
#include "core/protocol/messages.hpp"

namespace wurlix {

namespace {

QString text_field(const Json& msg, const char* key, std::string_view absent) {
  return QString::fromStdString(protocol::text(msg, key, absent));
}

}  // namespace

void WurlixClientGUI::handle_network_message(const Json& msg) {
  if (!is_well_formed_message(msg)) return;
  const std::string_view type = protocol::message_type(msg);

  if (type == "CHAT_MESSAGE") {
    display_chat_message(text_field(msg, "sender", "Unbekannt"), text_field(msg, "text", ""));
  } else if (type == "WELCOME") {
    my_name = protocol::assigned_name(msg);
  } else if (type == "ERROR") {
    const QString text = text_field(msg, "message", "Fehler eingetreten");
    // The box comes before the screen change: messages arriving meanwhile are held, and run_modal
    // queues them to run after show_connect_screen.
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
    highscores = protocol::list(msg, "highscores");
    show_game_over_window(protocol::object(msg, "results"));
  }
}

// Host flag and highscores are stored even when no lobby is displayed. A lobby without a host
// makes is_host false.
void WurlixClientGUI::handle_lobby_update(const Json& msg) {
  const protocol::Lobby lobby = protocol::read_lobby(msg);
  is_host = lobby.host && my_name == *lobby.host;
  highscores = protocol::list(msg, "highscores");
  if (!lobby_frame) return;
  lobby_frame->show_players(lobby);
  if (is_host) lobby_frame->enable_start();
}

}  // namespace wurlix
