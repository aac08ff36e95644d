#include "wurlix_client_gui.hpp"

namespace wurlix {

// TODO(game table)
void WurlixClientGUI::draw_die(DieCanvas*, int, bool) {}

}  // namespace wurlix
