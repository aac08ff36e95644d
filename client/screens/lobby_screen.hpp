#pragma once

#include <functional>

#include <QFrame>

#include "client/screens/style.hpp"
#include "core/protocol/messages.hpp"

class QLabel;
class QPushButton;

namespace wurlix {

// Builds the chat panel of a screen as a child of `parent`; may give none.
using ChatBuilder = std::function<QFrame*(QWidget* parent)>;

// The lobby: who is connected and who hosts, the host's start button, the
// highscores button and the chat. Laid out top to bottom; the shell centres it.
class LobbyScreen : public QFrame {
  Q_OBJECT

 public:
  LobbyScreen(const ui::Palette& colors, QWidget* parent, const ChatBuilder& build_chat);

  // Lists the players, the host marked "(Host)".
  void show_players(const protocol::Lobby& lobby);
  // The start button stays disabled until the player is told they host.
  void enable_start();

  QLabel* player_list() const { return player_list_; }
  QPushButton* start_button() const { return start_button_; }

 signals:
  void start_clicked();
  void highscores_clicked();

 private:
  QLabel* player_list_;
  QPushButton* start_button_;
};

}  // namespace wurlix
