#pragma once

#include <string>
#include <vector>

#include <QColor>
#include <QFrame>

#include "core/protocol/messages.hpp"

namespace wurlix {

// The live standings of the game table: one row per player with the name and
// the sum of the entered scores, the current player highlighted.
class Standings : public QFrame {
 public:
  struct Colors {
    QColor background;  // of the card and of every row but the current player's
    QColor text;
    QColor current;     // text of the current player's row
  };

  Standings(const Colors& colors, QWidget* parent);

  // Shows the sheets of a game update, in its order.
  void show_sheets(const std::vector<protocol::PlayerSheet>& sheets, const std::string& current_player,
                   const std::string& my_name);

 private:
  Colors colors_;
};

}  // namespace wurlix
