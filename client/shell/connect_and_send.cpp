#include <exception>
#include <iostream>
#include <string>

#include <QLineEdit>
#include <QMessageBox>

#include "client/net/connection.hpp"
#include "client/net/receiver.hpp"
#include "client/screens/style.hpp"
#include "client/shell/wurlix_client_gui.hpp"
#include "core/wire/wire_json.hpp"

namespace wurlix {

void WurlixClientGUI::close_connection() {
  if (mailbox_) mailbox_->close();
  mailbox_.reset();
  // Shutting down (rather than leaving it to the server) ends the old
  // receiver and frees the server from a player nobody plays any more.
  if (socket) socket->shutdown();
}

void WurlixClientGUI::connect_to_server() {
  const std::string address = ip_entry ? ip_entry->text().trimmed().toStdString() : std::string();
  const QString name = name_entry ? name_entry->text().trimmed() : QString();
  my_name = name.isEmpty() ? std::string("Spieler") : name.toStdString();

  close_connection();
  try {
    socket = std::make_shared<Connection>();
    socket->connect_to(address, server_port);
    if (std::optional<std::string> failure = socket->send_all(my_name + "\n")) throw ConnectError(*failure);
    mailbox_ = std::make_shared<MessageMailbox>(context(), [this](Json msg) { receive_message(std::move(msg)); });
    start_receiver(socket, mailbox_);
  } catch (const std::exception& failure) {
    if (mailbox_) mailbox_->close();
    const QString text = QString("Konnte nicht verbinden: ") + QString::fromLocal8Bit(failure.what());
    run_modal([&] { return ui::message_box(root, QMessageBox::Critical, "Verbindungsfehler", text); });
    return;
  }
  show_lobby_screen();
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

}  // namespace wurlix
