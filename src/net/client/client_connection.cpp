#include "wurlix_client_gui.hpp"

namespace wurlix {

// TODO(client core): connection, receiver thread, sends.
void WurlixClientGUI::connect_to_server() {}
void WurlixClientGUI::send_action(const Json&) {}

}  // namespace wurlix
