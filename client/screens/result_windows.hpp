#pragma once

#include <vector>

#include "client/screens/secondary_window.hpp"
#include "client/screens/style.hpp"
#include "core/protocol/messages.hpp"

namespace wurlix {

// The highscore list, in the order given, the top three with medals.
class HighscoreWindow : public ui::SecondaryWindow {
 public:
  HighscoreWindow(const ui::Palette& colors, QWidget* parent, const std::vector<protocol::Highscore>& highscores);
};

// The result of a finished round: the winner and every player's total, highest
// first; the host chooses a new round or the lobby, everybody else waits.
class ResultWindow : public ui::SecondaryWindow {
  Q_OBJECT

 public:
  ResultWindow(const ui::Palette& colors, QWidget* parent, const std::vector<protocol::FinalScore>& results,
               bool is_host);

 signals:
  void new_round_clicked();
  void lobby_clicked();
};

}  // namespace wurlix
