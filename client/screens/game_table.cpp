#include <algorithm>

#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include "client/screens/die_canvas.hpp"
#include "client/screens/elided_label.hpp"
#include "client/screens/standings.hpp"
#include "client/screens/style.hpp"
#include "client/shell/wurlix_client_gui.hpp"
#include "core/protocol/messages.hpp"
#include "core/rules/rules.hpp"

namespace wurlix {

namespace {

using ui::FontStyle;
using ui::bare_layout;
using ui::make_frame;

enum class CategoryState { open, preview, entered };

// The look of a category button: open ("-"), a preview of its score on the
// player's turn, or the score entered.
ui::ButtonLook category_look(const std::map<std::string, QColor>& colors, CategoryState state) {
  ui::ButtonLook look{ui::font(10, FontStyle::bold), colors.at("accent"), colors.at("bg"), 3, 0};
  look.keep_text_color_when_disabled = true;
  if (state == CategoryState::preview) look.text = colors.at("yellow");
  if (state == CategoryState::entered) {
    look.text = colors.at("green");
    look.background = colors.at("card_bg");
  }
  return look;
}

// Shows `text` on a category button; a screen reader names the category with it.
void show_category_text(QPushButton* button, const std::string& category, const QString& text) {
  button->setText(text);
  const QString name = QString::fromStdString(category) + ": " + text;
  if (button->accessibleName() != name) button->setAccessibleName(name);
}

// Tab reaches the button and Space presses it; a click does not take the
// focus, so a mouse player never sees a focus frame.
void allow_keyboard_focus(QWidget* widget) { widget->setFocusPolicy(Qt::TabFocus); }

// Asks the host a yes/no question in a modal box; true when the answer is yes.
bool host_confirms(WurlixClientGUI& gui, const QString& title, const QString& question) {
  const int answer = gui.run_modal([&] { return static_cast<int>(QMessageBox::question(gui.root, title, question)); });
  return answer == QMessageBox::Yes;
}

}  // namespace

void WurlixClientGUI::setup_game_ui() {
  clear_root();
  if (!root) return;

  const QColor bg = colors.at("bg");
  const QColor card_bg = colors.at("card_bg");
  const QColor dark_text("#11111b");

  auto* screen = new QWidget(root);
  screen->setObjectName("game_table");
  screen->setGeometry(root->rect());
  auto* screen_layout = bare_layout<QVBoxLayout>(screen);

  // Header: title on the left; turn label and the header buttons on the right.
  auto* header = make_frame(screen, "header", bg);
  auto* header_layout = bare_layout<QHBoxLayout>(header, 20, 12, 20, 12);
  // The title and the turn label elide a long name; the buttons always show.
  auto* title = ui::make_name_label(header, QString::fromStdString(my_name), ui::font(18, FontStyle::bold),
                                    colors.at("accent"), bg, "WURLIX (Du: ", ")");
  title->setObjectName("title_label");
  header_layout->addWidget(title);
  header_layout->addStretch(1);

  turn_label = ui::make_name_label(header, QString(), ui::font(13, FontStyle::bold), colors.at("green"), bg);
  turn_label->setObjectName("turn_label");
  header_layout->addSpacing(10);
  header_layout->addWidget(turn_label);
  header_layout->addSpacing(10);

  auto add_header_button = [&](const char* name, const QString& text, const QColor& fg, const QColor& back) {
    auto* button = ui::make_button(header, text, {ui::font(9, FontStyle::bold), fg, back, 2, 6});
    button->setObjectName(name);
    allow_keyboard_focus(button);
    header_layout->addSpacing(3);
    header_layout->addWidget(button);
    header_layout->addSpacing(3);
    return button;
  };
  auto* highscores_btn = add_header_button("highscores_button", "🏆 Highscores", dark_text, colors.at("yellow"));
  QObject::connect(highscores_btn, &QPushButton::clicked, context(), [this] { show_highscore_window(); });
  if (is_host) {
    auto* restart_btn = add_header_button("restart_button", "🔄 Neu Starten", dark_text, colors.at("accent"));
    QObject::connect(restart_btn, &QPushButton::clicked, context(), [this] { confirm_restart_game(); });
    auto* end_btn = add_header_button("end_button", "❌ Beenden", QColor("#ffffff"), colors.at("red"));
    QObject::connect(end_btn, &QPushButton::clicked, context(), [this] { confirm_end_game(); });
  }
  screen_layout->addWidget(header);

  // Main area: the left panel (dice, roll button, standings, chat) and the
  // score sheet on the right.
  auto* main_area = make_frame(screen, "main_area", bg);
  auto* main_layout = bare_layout<QHBoxLayout>(main_area, 20, 5, 20, 5);
  screen_layout->addWidget(main_area, 1);

  auto* left = make_frame(main_area, "left_panel", bg);
  auto* left_layout = bare_layout<QVBoxLayout>(left);

  auto* dice_card = make_frame(left, "dice_card", card_bg);
  auto* dice_layout = bare_layout<QHBoxLayout>(dice_card, 0, 0, 0, 20);
  dice_layout->addStretch(1);
  for (int i = 0; i < static_cast<int>(dice_canvases.size()); ++i) {
    auto* canvas = new DieCanvas(card_bg, dice_card, i);
    canvas->setObjectName(QString("die_%1").arg(i));
    QObject::connect(canvas, &DieCanvas::pressed, context(), [this, i] { send_hold_action(i); });
    dice_layout->addSpacing(5);
    dice_layout->addWidget(canvas, 0, Qt::AlignTop);
    dice_layout->addSpacing(5);
    dice_canvases[i] = canvas;
  }
  dice_layout->addStretch(1);
  left_layout->addWidget(dice_card);
  left_layout->addSpacing(10);

  roll_btn = ui::make_button(left, "Würfeln", {ui::font(13, FontStyle::bold), dark_text, colors.at("accent"), 8, 0});
  roll_btn->setObjectName("roll_button");
  roll_btn->setToolTip("Würfeln (Taste W)");
  allow_keyboard_focus(roll_btn);
  QObject::connect(roll_btn, &QPushButton::clicked, context(), [this] { send_action(Json{{"action", "ROLL"}}); });
  left_layout->addSpacing(5);
  left_layout->addWidget(roll_btn);
  left_layout->addSpacing(5);

  auto* standings = make_frame(left, "standings_card", card_bg);
  auto* standings_layout = bare_layout<QVBoxLayout>(standings, 10, 10, 10, 10);
  auto* heading = ui::make_label(standings, "🏆 Live-Punktestand", ui::font(12, FontStyle::bold),
                                 colors.at("accent"), card_bg);
  heading->setObjectName("standings_heading");
  heading->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  standings_layout->addWidget(heading);
  standings_layout->addSpacing(5);
  leaderboard_container = new Standings({card_bg, colors.at("text"), colors.at("green")}, standings);
  standings_layout->addWidget(leaderboard_container, 1);
  left_layout->addSpacing(10);
  left_layout->addWidget(standings);

  // The chat panel may be missing (a build without it); the table works either way.
  if (QFrame* chat = build_chat_widget(left)) {
    left_layout->addSpacing(10);
    left_layout->addWidget(chat, 1);
  } else {
    left_layout->addStretch(1);
  }

  auto* right = make_frame(main_area, "score_sheet", card_bg);
  auto* right_layout = bare_layout<QVBoxLayout>(right, 12, 2, 12, 2);
  right_layout->setSpacing(4);
  score_buttons.clear();
  const QFont button_font = category_look(colors, CategoryState::open).font;
  const int button_width = QFontMetrics(button_font).horizontalAdvance(QString(8, QChar('0'))) + 8;
  for (const std::string& category : categories) {
    const QString name = QString::fromStdString(category);
    auto* row = make_frame(right, "category_row", card_bg);
    auto* row_layout = bare_layout<QHBoxLayout>(row);
    auto* label = ui::make_label(row, name, ui::font(10), colors.at("text"), card_bg);
    label->setObjectName("category_label");
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    row_layout->addWidget(label, 1);

    auto* button = ui::make_button(row, QString(), category_look(colors, CategoryState::open));
    show_category_text(button, category, "-");
    button->setObjectName("score_button:" + name);
    allow_keyboard_focus(button);
    button->setFixedWidth(button_width);
    QObject::connect(button, &QPushButton::clicked, context(), [this, category] { send_score_action(category); });
    row_layout->addWidget(button);
    score_buttons[category] = button;
    right_layout->addWidget(row);
  }
  right_layout->addStretch(1);

  // Keyboard play, window-wide: 1 to 5 hold a die, W rolls, each doing what a
  // click on the die or the roll button does. A line edit takes plain keys as
  // text before any shortcut sees them, so typing in the chat never plays.
  // Tab follows the order of building: header, roll button, chat view and
  // entry, categories. The roll disables a focused roll button and Qt hands
  // the focus on to the read-only chat view, where the keys still play.
  for (int i = 0; i < kDiceCount; ++i) {
    auto* key = new QShortcut(QKeySequence(Qt::Key_1 + i), screen);
    QObject::connect(key, &QShortcut::activated, context(), [this, i] { send_hold_action(i); });
  }
  auto* roll_key = new QShortcut(screen);
  roll_key->setKeys({QKeySequence(Qt::Key_W), QKeySequence(Qt::SHIFT | Qt::Key_W)});
  QObject::connect(roll_key, &QShortcut::activated, roll_btn, &QPushButton::click);

  // Each panel is as wide as its contents need, and the spare width of the
  // main area is split equally between them: stretch factors proportional to
  // the final widths give exactly that.
  main_layout->addWidget(left);
  main_layout->addSpacing(10);
  main_layout->addWidget(right);
  screen->ensurePolished();
  const int available = root->width() - 20 - 20 - 10;
  const int left_need = left->sizeHint().width();
  const int right_need = right->sizeHint().width();
  const int spare = std::max(0, available - left_need - right_need);
  main_layout->setStretch(0, std::max(1, left_need + spare / 2));
  main_layout->setStretch(2, std::max(1, right_need + spare - spare / 2));

  screen->show();
}

void WurlixClientGUI::send_hold_action(int idx) {
  if (is_animating) return;
  send_action(Json{{"action", "TOGGLE_HOLD"}, {"index", idx}});
}

void WurlixClientGUI::send_score_action(const std::string& category) {
  if (is_animating) return;
  send_action(Json{{"action", "SELECT_SCORE"}, {"category", category}});
}

void WurlixClientGUI::confirm_restart_game() {
  if (host_confirms(*this, "Neustart", "Möchtest du das Spiel für alle neu starten?"))
    send_action(Json{{"action", "RESTART_GAME"}});
}

void WurlixClientGUI::confirm_end_game() {
  if (host_confirms(*this, "Beenden", "Möchtest du das aktuelle Spiel wirklich beenden?"))
    send_action(Json{{"action", "END_GAME"}});
}

void WurlixClientGUI::draw_die(DieCanvas* canvas, int value, bool held) {
  if (!canvas) return;
  if (held)
    canvas->show_face(value, true, colors.at("hold"), QColor("#ffffff"));
  else
    canvas->show_face(value, false, colors.at("dice_bg"), colors.at("pip_color"));
}

void WurlixClientGUI::update_game_ui() {
  if (!game_data.is_object() || is_animating) return;
  if (!turn_label || !roll_btn || !leaderboard_container) return;

  const QColor bg = colors.at("bg");
  const std::string current = protocol::current_player(game_data);
  const bool my_turn = current == my_name;
  const int rolls_left = protocol::rolls_left(game_data);

  turn_label->set_name_text(my_turn ? QString("Du!") : QString::fromStdString(current), "Am Zug: ");
  ui::set_colors(turn_label, colors.at(my_turn ? "green" : "yellow"), bg);

  roll_btn->setText(QString("Würfeln (%1 übrig)").arg(rolls_left));
  roll_btn->setEnabled(my_turn && rolls_left > 0);

  for (int i = 0; i < kDiceCount; ++i)
    draw_die(dice_canvases[i], protocol::die_value(game_data, i), protocol::die_held(game_data, i));

  const Json* my_sheet = protocol::sheet_of(game_data, my_name);
  const std::vector<int> dice = protocol::dice_values(game_data);
  for (const std::string& category : categories) {
    QPushButton* button = score_buttons[category];
    if (!button) continue;
    CategoryState state = CategoryState::open;
    if (const Json* entered = my_sheet ? protocol::entered_score(*my_sheet, category) : nullptr) {
      state = CategoryState::entered;
      show_category_text(button, category, QString::number(entered->get<int>()));
      button->setEnabled(false);
    } else if (my_turn && rolls_left < kRollsPerTurn) {
      state = CategoryState::preview;
      show_category_text(button, category, "+" + QString::number(calculate_category_score(category, dice)));
      button->setEnabled(true);
    } else {
      show_category_text(button, category, "-");
      button->setEnabled(false);
    }
    ui::restyle_button(button, category_look(colors, state));
  }

  leaderboard_container->show_sheets(protocol::score_sheets(game_data), current, my_name);
}

}  // namespace wurlix
