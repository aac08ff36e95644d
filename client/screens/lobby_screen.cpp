/*
 * Builds the lobby as one column of labels, buttons and an optional chat panel, then updates it in
 * place. The constructor creates the widgets; show_players and enable_start later change the list
 * label and the start button it kept. Clicks on the two buttons leave as signals, and nothing here
 * acts on them.
 */
#include "client/screens/lobby_screen.hpp"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace wurlix {

LobbyScreen::LobbyScreen(const ui::Palette& colors, QWidget* parent, const ChatBuilder& build_chat)
    : QFrame(parent) {
  const QColor bg = colors.at("bg");
  setObjectName("lobby_frame");
  auto* content = ui::bare_layout<QVBoxLayout>(this);

  auto* title = ui::make_label(this, "LOBBY", ui::font(24, ui::FontStyle::bold), colors.at("accent"), bg);
  content->addSpacing(10);
  content->addWidget(title, 0, Qt::AlignHCenter);
  content->addSpacing(10);

  player_list_ = ui::make_label(this, "Warte auf Mitspieler...", ui::font(12), colors.at("text"), bg);
  player_list_->setObjectName("lobby_list_label");
  player_list_->setAlignment(Qt::AlignCenter);
  content->addSpacing(10);
  content->addWidget(player_list_, 0, Qt::AlignHCenter);
  content->addSpacing(10);

  start_button_ = ui::make_button(this, "Spiel Jetzt Starten 🎲",
                                  {ui::font(12, ui::FontStyle::bold), QColor("#11111b"), colors.at("green"), 8, 15});
  start_button_->setObjectName("start_game_btn");
  start_button_->setEnabled(false);
  connect(start_button_, &QPushButton::clicked, this, &LobbyScreen::start_clicked);
  content->addSpacing(10);
  content->addWidget(start_button_, 0, Qt::AlignHCenter);
  content->addSpacing(10);

  QPushButton* highscores_btn = ui::make_button(
      this, "🏆 Highscores", {ui::font(10, ui::FontStyle::bold), QColor("#11111b"), colors.at("yellow"), 5, 10});
  highscores_btn->setObjectName("lobby_highscores_button");
  connect(highscores_btn, &QPushButton::clicked, this, &LobbyScreen::highscores_clicked);
  content->addSpacing(5);
  content->addWidget(highscores_btn, 0, Qt::AlignHCenter);
  content->addSpacing(5);

  // build_chat must hold a function, since calling an empty std::function throws. If it returns
  // null, the column ends below the highscores button.
  if (QFrame* chat = build_chat(this)) {
    content->addSpacing(10);
    content->addWidget(chat);
    content->addSpacing(10);
  }
}

// Rebuilds the whole text on each call, so players who left disappear. The host is matched by
// name: players A and B with host B give "• A" and "• B (Host)". Without a host nobody is marked,
// and an empty list leaves just the heading.
void LobbyScreen::show_players(const protocol::Lobby& lobby) {
  QString text = "Verbundene Spieler:\n";
  bool first = true;
  for (const std::string& name : lobby.players) {
    if (!first) text += '\n';
    first = false;
    text += QString("• ") + QString::fromStdString(name);
    if (lobby.host && name == *lobby.host) text += " (Host)";
  }
  player_list_->setText(text);
}

void LobbyScreen::enable_start() { start_button_->setEnabled(true); }

}  // namespace wurlix
