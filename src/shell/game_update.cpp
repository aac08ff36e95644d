#include "wurlix_client_gui.hpp"

namespace wurlix {

// TODO(game table): roll and turn-end detection, table build and refresh.
void WurlixClientGUI::handle_game_update(const Json&) {}

}  // namespace wurlix
