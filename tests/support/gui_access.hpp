#pragma once

#include <cstddef>

#include "client/shell/wurlix_client_gui.hpp"

namespace wurlix {

// Read access to the controller's private message-holding state for tests.
class WurlixClientGUITest {
 public:
  static std::size_t held_messages(const WurlixClientGUI& gui) { return gui.held_messages_.size(); }
  static int open_boxes(const WurlixClientGUI& gui) { return gui.open_boxes_; }
};

}  // namespace wurlix
