#include "wurlix_client_gui.hpp"

namespace wurlix {

// TODO(client core): the message table.
void WurlixClientGUI::handle_network_message(const Json&) {}
void WurlixClientGUI::handle_lobby_update(const Json&) {}

}  // namespace wurlix
