#include "wurlix_client_gui.hpp"

namespace wurlix {

// TODO(game table)
void WurlixClientGUI::setup_game_ui() {}
void WurlixClientGUI::send_hold_action(int) {}
void WurlixClientGUI::send_score_action(const std::string&) {}
void WurlixClientGUI::confirm_restart_game() {}
void WurlixClientGUI::confirm_end_game() {}
void WurlixClientGUI::update_game_ui() {}

}  // namespace wurlix
