#include <exception>
#include <iostream>
#include <string>

#include <QLineEdit>
#include <QMessageBox>
#include <QWidget>

#include "client/net/connection.hpp"
#include "client/net/receiver.hpp"
#include "client/screens/style.hpp"
#include "client/shell/wurlix_client_gui.hpp"
#include "core/protocol/actions.hpp"
#include "core/wire/wire_json.hpp"

namespace wurlix {

namespace {

// Asks the host a yes/no question in a modal box; true when the answer is yes.
bool host_confirms(WurlixClientGUI& gui, const QString& title, const QString& question) {
  const int answer = gui.run_modal([&] { return static_cast<int>(QMessageBox::question(gui.root, title, question)); });
  return answer == QMessageBox::Yes;
}

}  // namespace

void WurlixClientGUI::close_connection() {
  if (mailbox_) mailbox_->close();
  mailbox_.reset();
  held_messages_.clear();
  connection_ended_ = false;
  // Shutting down (rather than leaving it to the server) ends the old
  // receiver and frees the server from a player nobody plays any more.
  if (socket) socket->shutdown();
}

void WurlixClientGUI::connect_to_server() {
  const QString typed_address = ip_entry ? ip_entry->text() : QString();
  const QString typed_name = name_entry ? name_entry->text() : QString();
  const std::string address = typed_address.trimmed().toStdString();
  const QString name = typed_name.trimmed();
  my_name = name.isEmpty() ? std::string("Spieler") : name.toStdString();

  close_connection();
  try {
    socket = std::make_shared<Connection>();
    socket->connect_to(address, server_port);
    if (std::optional<std::string> failure = socket->send_all(my_name + "\n")) throw ConnectError(*failure);
    mailbox_ = std::make_shared<MessageMailbox>(
        context(), [this](Json msg) { receive_message(std::move(msg)); }, [this] { receive_connection_end(); });
    start_receiver(socket, mailbox_);
  } catch (const std::exception& failure) {
    if (mailbox_) mailbox_->close();
    const QString text = QString("Konnte nicht verbinden: ") + QString::fromLocal8Bit(failure.what());
    run_modal([&] { return ui::message_box(root, QMessageBox::Critical, "Verbindungsfehler", text); });
    return;
  }
  connect_address_ = typed_address;
  connect_name_ = typed_name;
  show_lobby_screen();
}

// Only the current connection's end comes here: close_connection cuts off a
// replaced one's, and the controller's destructor the last one's. No box when
// an error box has already sent the player to the connect screen, or when the
// window is closed and the program about to end.
void WurlixClientGUI::handle_connection_end() {
  close_connection();
  if (!root || !root->isVisible() || ip_entry) return;
  run_modal([&] {
    return ui::message_box(root, QMessageBox::Warning, "Verbindung getrennt",
                           "Die Verbindung zum Server wurde getrennt.");
  });
  show_connect_screen();
  ip_entry->setText(connect_address_);
  name_entry->setText(connect_name_);
}

void WurlixClientGUI::send_action(const Json& action_dict) {
  if (!socket) return;
  std::optional<std::string> failure;
  try {
    failure = socket->send_all(wire::write_line(action_dict));
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) std::cout << "Sende-Fehler: " << *failure << std::endl;
}

void WurlixClientGUI::send_hold_action(int idx) {
  if (is_animating) return;
  send_action(toggle_hold_action(idx));
}

void WurlixClientGUI::send_score_action(const std::string& category) {
  if (is_animating) return;
  send_action(select_score_action(category));
}

void WurlixClientGUI::confirm_restart_game() {
  if (host_confirms(*this, "Neustart", "Möchtest du das Spiel für alle neu starten?"))
    send_action(restart_game_action());
}

void WurlixClientGUI::confirm_end_game() {
  if (host_confirms(*this, "Beenden", "Möchtest du das aktuelle Spiel wirklich beenden?"))
    send_action(end_game_action());
}

void WurlixClientGUI::send_start_game() { send_action(start_game_action()); }

void WurlixClientGUI::send_chat_message(const QString& text) {
  send_action(chat_action(text.toStdString()));
}

void WurlixClientGUI::request_restart_game() {
  if (game_over_win) game_over_win->close();
  send_action(restart_game_action());
}

void WurlixClientGUI::request_return_to_lobby() {
  if (game_over_win) game_over_win->close();
  send_action(return_to_lobby_action());
}

}  // namespace wurlix
