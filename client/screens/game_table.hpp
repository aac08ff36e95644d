#pragma once

#include <array>
#include <map>
#include <string>

#include <QString>
#include <QWidget>

#include "client/screens/lobby_screen.hpp"
#include "client/screens/style.hpp"
#include "core/protocol/messages.hpp"
#include "core/rules/rules.hpp"

class QFrame;
class QHBoxLayout;
class QPushButton;
class QVBoxLayout;

namespace wurlix {

class DieCanvas;
class ElidedLabel;
class Standings;

// Draws a die in the colours of a free or a held die.
void show_die(DieCanvas* canvas, int value, bool held, const ui::Palette& colors);

// The game table: header (title, whose turn, the highscores and the host's
// buttons), dice, roll button, live standings, chat and the score sheet. It
// shows a game update as it is given and tells what the player did through
// its signals; keys 1 to 5 and W play like clicks on the dice and the roll
// button.
class GameTable : public QWidget {
  Q_OBJECT

 public:
  GameTable(const ui::Palette& colors, QWidget* parent, const std::string& my_name, bool is_host,
            const ChatBuilder& build_chat);

  // Shows the update as `my_name` sees it: whose turn, rolls left, the dice,
  // each category (entered, a preview of its score on the player's turn, or
  // open) and the standings.
  void show_table(const protocol::Table& table, const std::string& my_name);
  // One step of the roll animation: held dice keep their faces, free dice show
  // random ones; the roll button is off.
  void show_roll_step(const protocol::Table& table);

  ElidedLabel* turn_label() const { return turn_label_; }
  QPushButton* roll_button() const { return roll_button_; }
  const std::array<DieCanvas*, kDiceCount>& dice() const { return dice_; }
  Standings* standings() const { return standings_; }
  const std::map<std::string, QPushButton*>& score_buttons() const { return score_buttons_; }

 signals:
  void die_clicked(int index);
  void roll_clicked();
  void category_chosen(const QString& category);
  void highscores_clicked();
  void restart_clicked();
  void end_clicked();

 private:
  QFrame* build_header(const std::string& my_name, bool is_host);
  QFrame* build_left_panel(QWidget* parent, const ChatBuilder& build_chat);
  QFrame* build_score_sheet(QWidget* parent);
  void bind_keys();
  void share_width(QHBoxLayout* main_layout, QWidget* left, QWidget* right);

  ui::Palette colors_;
  ElidedLabel* turn_label_ = nullptr;
  QPushButton* roll_button_ = nullptr;
  std::array<DieCanvas*, kDiceCount> dice_{};
  Standings* standings_ = nullptr;
  std::map<std::string, QPushButton*> score_buttons_;
};

}  // namespace wurlix
