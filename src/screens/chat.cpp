/*
 * Chat hooks with empty bodies; the null widget makes setup_game_ui add a stretch instead.
 */
#include "wurlix_client_gui.hpp"

namespace wurlix {

// TODO(client core)
QFrame* WurlixClientGUI::build_chat_widget(QWidget*) { return nullptr; }
void WurlixClientGUI::send_chat_message() {}
void WurlixClientGUI::display_chat_message(const QString&, const QString&) {}

}  // namespace wurlix
