#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/screens/style.hpp"
#include "client/shell/wurlix_client_gui.hpp"

namespace wurlix {

namespace {

// A frame centred in root, laid out top to bottom; it shows root's background.
QFrame* make_centred_frame(QWidget* root, QVBoxLayout*& content) {
  auto* outer = new QVBoxLayout(root);
  auto* frame = new QFrame(root);
  outer->addWidget(frame, 0, Qt::AlignCenter);
  content = new QVBoxLayout(frame);
  content->setContentsMargins(0, 0, 0, 0);
  content->setSpacing(0);
  return frame;
}

QLineEdit* make_entry(QWidget* parent, const QString& text, const QColor& fg, const QColor& bg) {
  auto* entry = new QLineEdit(text, parent);
  entry->setFont(ui::font(11));
  entry->setFrame(false);
  entry->setStyleSheet(ui::entry_style_sheet(fg, bg));
  return entry;
}

}  // namespace

void WurlixClientGUI::show_connect_screen() {
  main_game_loaded = false;
  clear_root();
  const QColor bg = colors.at("bg");
  const QColor text = colors.at("text");

  QVBoxLayout* content = nullptr;
  QFrame* frame = make_centred_frame(root, content);

  auto* title = ui::make_label(frame, "NETZWERK WURLIX", ui::font(28, ui::FontStyle::bold), colors.at("accent"), bg);
  content->addSpacing(10);
  content->addWidget(title, 0, Qt::AlignHCenter);
  content->addSpacing(10);

  auto* ip_label = new QLabel("Server IP-Adresse:", frame);
  ui::set_colors(ip_label, text, bg);
  content->addWidget(ip_label, 0, Qt::AlignLeft);
  ip_entry = make_entry(frame, WURLIX_DEFAULT_SERVER_HOST, text, colors.at("card_bg"));
  ip_entry->setObjectName("ip_entry");
  content->addWidget(ip_entry);
  content->addSpacing(10);

  auto* name_label = new QLabel("Dein Name:", frame);
  ui::set_colors(name_label, text, bg);
  content->addWidget(name_label, 0, Qt::AlignLeft);
  name_entry = make_entry(frame, "Spieler 1", text, colors.at("card_bg"));
  name_entry->setObjectName("name_entry");
  content->addWidget(name_entry);
  content->addSpacing(15);

  QPushButton* connect_btn = ui::make_button(
      frame, "Verbinden 🔗", {ui::font(12, ui::FontStyle::bold), QColor("#11111b"), colors.at("accent"), 8, 0});
  connect_btn->setObjectName("connect_button");
  // Queued: the connect replaces this screen, button included, and a widget
  // must not be destroyed inside its own click. By the time the call comes up
  // the screen may be gone (a second click in the same batch) or a box may be
  // open (the call taken up in its nested loop, where a new screen would
  // destroy the box): then the click does nothing.
  QObject::connect(
      connect_btn, &QPushButton::clicked, context(),
      [this, button = QPointer<QPushButton>(connect_btn)] {
        if (button && open_boxes_ == 0) connect_to_server();
      },
      Qt::QueuedConnection);
  content->addWidget(connect_btn);
}

void WurlixClientGUI::show_lobby_screen() {
  main_game_loaded = false;
  if (game_over_win) game_over_win->close();
  clear_root();
  const QColor bg = colors.at("bg");

  QVBoxLayout* content = nullptr;
  lobby_frame = make_centred_frame(root, content);
  lobby_frame->setObjectName("lobby_frame");

  auto* title = ui::make_label(lobby_frame, "LOBBY", ui::font(24, ui::FontStyle::bold), colors.at("accent"), bg);
  content->addSpacing(10);
  content->addWidget(title, 0, Qt::AlignHCenter);
  content->addSpacing(10);

  lobby_list_label = ui::make_label(lobby_frame, "Warte auf Mitspieler...", ui::font(12), colors.at("text"), bg);
  lobby_list_label->setObjectName("lobby_list_label");
  // Player names are shown as typed, never interpreted as markup.
  lobby_list_label->setTextFormat(Qt::PlainText);
  lobby_list_label->setAlignment(Qt::AlignCenter);
  content->addSpacing(10);
  content->addWidget(lobby_list_label, 0, Qt::AlignHCenter);
  content->addSpacing(10);

  start_game_btn = ui::make_button(lobby_frame, "Spiel Jetzt Starten 🎲",
                                   {ui::font(12, ui::FontStyle::bold), QColor("#11111b"), colors.at("green"), 8, 15});
  start_game_btn->setObjectName("start_game_btn");
  start_game_btn->setEnabled(false);
  QObject::connect(start_game_btn, &QPushButton::clicked, context(), [this] { send_start_game(); });
  content->addSpacing(10);
  content->addWidget(start_game_btn, 0, Qt::AlignHCenter);
  content->addSpacing(10);

  QPushButton* highscores_btn = ui::make_button(
      lobby_frame, "🏆 Highscores", {ui::font(10, ui::FontStyle::bold), QColor("#11111b"), colors.at("yellow"), 5, 10});
  highscores_btn->setObjectName("lobby_highscores_button");
  QObject::connect(highscores_btn, &QPushButton::clicked, context(), [this] { show_highscore_window(); });
  content->addSpacing(5);
  content->addWidget(highscores_btn, 0, Qt::AlignHCenter);
  content->addSpacing(5);

  QFrame* chat = build_chat_widget(lobby_frame);
  content->addSpacing(10);
  content->addWidget(chat);
  content->addSpacing(10);
}

void WurlixClientGUI::send_start_game() { send_action(Json{{"action", "START_GAME"}}); }

}  // namespace wurlix
