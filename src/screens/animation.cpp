#include "wurlix_client_gui.hpp"

namespace wurlix {

// TODO(game table)
void WurlixClientGUI::animate_dice_roll(int) {}

}  // namespace wurlix
