/*
 * Empty hooks for results; the table's highscores button calls show_highscore_window, which
 * returns at once.
 */
#include "wurlix_client_gui.hpp"

namespace wurlix {

// TODO(results)
void WurlixClientGUI::show_highscore_window() {}
void WurlixClientGUI::show_game_over_window(const Json&) {}
void WurlixClientGUI::request_restart_game() {}
void WurlixClientGUI::request_return_to_lobby() {}

}  // namespace wurlix
