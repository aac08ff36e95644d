/*
 * Builds the screens on root and ties their signals to the controller's send and confirm methods.
 * A screen change empties root first, then builds the new screen and stores pointers to the parts
 * that other handlers use. Game data reaches the table through update_game_ui, or after a roll
 * through animate_dice_roll, which ends by calling it. Connections use context() as their
 * receiver, and so does the animation timer.
 */
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include "client/screens/chat_panel.hpp"
#include "client/screens/connect_screen.hpp"
#include "client/screens/die_canvas.hpp"
#include "client/screens/game_table.hpp"
#include "client/screens/lobby_screen.hpp"
#include "client/screens/result_windows.hpp"
#include "client/shell/wurlix_client_gui.hpp"
#include "core/protocol/actions.hpp"

namespace wurlix {

namespace {

// The connect and lobby screens sit in the centre of root and show its background.
void centre_in(QWidget* root, QWidget* screen) {
  // Qt refuses a second layout on a widget that already has one, so clear_root must have deleted
  // the old one before this runs.
  auto* outer = new QVBoxLayout(root);
  outer->addWidget(screen, 0, Qt::AlignCenter);
}

}  // namespace

void WurlixClientGUI::show_connect_screen() {
  // Makes the next game update call setup_game_ui again, since clear_root deletes any table still
  // on root.
  main_game_loaded = false;
  clear_root();
  auto* screen = new ConnectScreen(colors, root);
  centre_in(root, screen);
  // handle_connection_end takes a set ip_entry as the sign that this screen is already up, and
  // then shows no box.
  ip_entry = screen->address_entry();
  name_entry = screen->name_entry();
  // A click taken up in a box's nested loop would destroy the box with the screen.
  QObject::connect(screen, &ConnectScreen::connect_clicked, context(), [this] {
    if (open_boxes_ == 0) connect_to_server();
  });
}

void WurlixClientGUI::show_lobby_screen() {
  main_game_loaded = false;
  if (game_over_win) game_over_win->close();
  clear_root();
  auto* screen = new LobbyScreen(colors, root, [this](QWidget* parent) { return build_chat_widget(parent); });
  centre_in(root, screen);
  lobby_frame = screen;
  lobby_list_label = screen->player_list();
  start_game_btn = screen->start_button();
  QObject::connect(screen, &LobbyScreen::start_clicked, context(), [this] { send_start_game(); });
  QObject::connect(screen, &LobbyScreen::highscores_clicked, context(), [this] { show_highscore_window(); });
}

// Handed to both the lobby and the game table as their chat factory. The panel built last becomes
// chat_panel, the one that incoming messages go to.
QFrame* WurlixClientGUI::build_chat_widget(QWidget* parent) {
  auto* panel = new ChatPanel(colors, parent);
  QObject::connect(panel, &ChatPanel::line_sent, context(), [this](const QString& text) { send_chat_message(text); });
  chat_panel = panel;
  chat_display = panel->display();
  chat_entry = panel->entry();
  return panel;
}

void WurlixClientGUI::display_chat_message(const QString& sender, const QString& text) {
  // Without a panel the message is dropped, not kept for a later one.
  if (chat_panel) chat_panel->show_message(sender, text);
}

void WurlixClientGUI::setup_game_ui() {
  clear_root();
  if (!root) return;
  // Name and host flag are passed in as the table is built, so handle_game_update sets is_host
  // before it calls setup_game_ui.
  auto* table = new GameTable(colors, root, my_name, is_host, [this](QWidget* parent) { return build_chat_widget(parent); });
  game_table = table;
  turn_label = table->turn_label();
  roll_btn = table->roll_button();
  for (int i = 0; i < kDiceCount; ++i) dice_canvases[i] = table->dice()[i];
  leaderboard_container = table->standings();
  // Drops the pointers to the previous table's buttons, which clear_root has deleted.
  score_buttons.clear();
  for (const auto& [category, button] : table->score_buttons()) score_buttons[category] = button;

  QObject::connect(table, &GameTable::die_clicked, context(), [this](int index) { send_hold_action(index); });
  QObject::connect(table, &GameTable::roll_clicked, context(), [this] { send_action(roll_action()); });
  QObject::connect(table, &GameTable::category_chosen, context(),
                   [this](const QString& category) { send_score_action(category.toStdString()); });
  QObject::connect(table, &GameTable::highscores_clicked, context(), [this] { show_highscore_window(); });
  QObject::connect(table, &GameTable::restart_clicked, context(), [this] { confirm_restart_game(); });
  QObject::connect(table, &GameTable::end_clicked, context(), [this] { confirm_end_game(); });
  // A child added to a parent that is already visible stays hidden until it is shown itself.
  table->show();
}

void WurlixClientGUI::draw_die(DieCanvas* canvas, int value, bool held) {
  if (canvas) show_die(canvas, value, held, colors);
}

void WurlixClientGUI::update_game_ui() {
  // An update that arrives during a roll is not drawn here, but game_data already holds it, so the
  // last animation step shows it.
  if (!game_data.is_object() || is_animating) return;
  if (!game_table) return;
  game_table->show_table(protocol::read_table(game_data), my_name);
}

// Calls itself through a timer, counting down. Started with 10, it shows ten roll steps 40 ms
// apart (10 down to 1) and draws the real table at 0, about 400 ms after the start.
void WurlixClientGUI::animate_dice_roll(int steps_left) {
  // The table may have been replaced since the last step: then stop quietly.
  if (!game_table) {
    // Left set, the flag would keep send_hold_action and send_score_action blocked on the next
    // table.
    is_animating = false;
    return;
  }
  if (steps_left <= 0) {
    // Must be cleared first, because update_game_ui returns at once while it is set.
    is_animating = false;
    update_game_ui();
    return;
  }
  is_animating = true;
  // Held dice keep the face of the latest update; free dice show random faces.
  game_table->show_roll_step(protocol::read_table(game_data));
  QTimer::singleShot(40, context(), [this, steps_left] { animate_dice_roll(steps_left - 1); });
}

void WurlixClientGUI::show_highscore_window() {
  if (!root) return;
  (new HighscoreWindow(colors, root, protocol::read_highscores(highscores)))->show();
}

void WurlixClientGUI::show_game_over_window(const Json& results) {
  if (!root) return;
  // At most one result window is tracked: the old one closes before game_over_win points to the
  // new one, through which a game update or a return to the lobby closes it.
  if (game_over_win) game_over_win->close();
  auto* window = new ResultWindow(colors, root, protocol::read_results(results), is_host);
  game_over_win = window;
  QObject::connect(window, &ResultWindow::new_round_clicked, context(), [this] { request_restart_game(); });
  QObject::connect(window, &ResultWindow::lobby_clicked, context(), [this] { request_return_to_lobby(); });
  window->show();
}

}  // namespace wurlix
