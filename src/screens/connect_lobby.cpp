/*
 * Both screens reset main_game_loaded before clearing the root; starting a game is one START_GAME
 * action through send_action.
 */
#include "wurlix_client_gui.hpp"

namespace wurlix {

// TODO(client core)
void WurlixClientGUI::show_connect_screen() { main_game_loaded = false; clear_root(); }
void WurlixClientGUI::show_lobby_screen() { main_game_loaded = false; clear_root(); }
void WurlixClientGUI::send_start_game() { send_action(Json{{"action", "START_GAME"}}); }

}  // namespace wurlix
