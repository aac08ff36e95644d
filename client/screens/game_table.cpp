#include "client/screens/game_table.hpp"

#include <algorithm>
#include <optional>
#include <random>

#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include "client/screens/die_canvas.hpp"
#include "client/screens/elided_label.hpp"
#include "client/screens/shared_width_row.hpp"
#include "client/screens/standings.hpp"

namespace wurlix {

namespace {

using ui::FontStyle;
using ui::bare_layout;
using ui::make_frame;

const QColor kDarkText("#11111b");

enum class CategoryState { open, preview, entered };

// The look of a category button: open ("-"), a preview of its score on the
// player's turn, or the score entered.
ui::ButtonLook category_look(const ui::Palette& colors, CategoryState state) {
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

int random_face() {
  static std::mt19937 engine{std::random_device{}()};
  static std::uniform_int_distribution<int> face(1, kDieFaces);
  return face(engine);
}

}  // namespace

void show_die(DieCanvas* canvas, int value, bool held, const ui::Palette& colors) {
  if (held)
    canvas->show_face(value, true, colors.at("hold"), QColor("#ffffff"));
  else
    canvas->show_face(value, false, colors.at("dice_bg"), colors.at("pip_color"));
}

GameTable::GameTable(const ui::Palette& colors, QWidget* parent, const std::string& my_name, bool is_host,
                     const ChatBuilder& build_chat)
    : QWidget(parent), colors_(colors) {
  setObjectName("game_table");
  setGeometry(parent->rect());
  auto* screen_layout = bare_layout<QVBoxLayout>(this);
  screen_layout->addWidget(build_header(my_name, is_host));

  // Main area: the left panel (dice, roll button, standings, chat) and the
  // score sheet on the right.
  auto* main_area = make_frame(this, "main_area", colors_.at("bg"));
  auto* main_layout = bare_layout<QHBoxLayout>(main_area, 20, 5, 20, 5);
  screen_layout->addWidget(main_area, 1);
  QFrame* left = build_left_panel(main_area, build_chat);
  QFrame* right = build_score_sheet(main_area);
  bind_keys();
  share_width(main_layout, left, right);
}

QFrame* GameTable::build_header(const std::string& my_name, bool is_host) {
  const QColor bg = colors_.at("bg");
  // Title on the left; turn label and the header buttons on the right.
  auto* header = make_frame(this, "header", bg);
  auto* header_layout = bare_layout<QHBoxLayout>(header, 20, 12, 20, 12);
  // The title and the turn label elide a long name, the longer first; the
  // buttons always show.
  auto* title = ui::make_name_label(header, QString::fromStdString(my_name), ui::font(18, FontStyle::bold),
                                    colors_.at("accent"), bg, "WURLIX (Du: ", ")");
  title->setObjectName("title_label");
  turn_label_ = ui::make_name_label(header, QString(), ui::font(13, FontStyle::bold), colors_.at("green"), bg);
  turn_label_->setObjectName("turn_label");
  header_layout->addWidget(new SharedWidthRow(header, title, turn_label_, 10), 1);
  header_layout->addSpacing(10);

  auto add_header_button = [&](const char* name, const QString& text, const QColor& fg, const QColor& back,
                               void (GameTable::*clicked)()) {
    auto* button = ui::make_button(header, text, {ui::font(9, FontStyle::bold), fg, back, 2, 6});
    button->setObjectName(name);
    allow_keyboard_focus(button);
    connect(button, &QPushButton::clicked, this, clicked);
    header_layout->addSpacing(3);
    header_layout->addWidget(button);
    header_layout->addSpacing(3);
  };
  add_header_button("highscores_button", "🏆 Highscores", kDarkText, colors_.at("yellow"),
                    &GameTable::highscores_clicked);
  if (is_host) {
    add_header_button("restart_button", "🔄 Neu Starten", kDarkText, colors_.at("accent"), &GameTable::restart_clicked);
    add_header_button("end_button", "❌ Beenden", QColor("#ffffff"), colors_.at("red"), &GameTable::end_clicked);
  }
  return header;
}

QFrame* GameTable::build_left_panel(QWidget* parent, const ChatBuilder& build_chat) {
  const QColor bg = colors_.at("bg");
  const QColor card_bg = colors_.at("card_bg");
  auto* left = make_frame(parent, "left_panel", bg);
  auto* left_layout = bare_layout<QVBoxLayout>(left);

  auto* dice_card = make_frame(left, "dice_card", card_bg);
  auto* dice_layout = bare_layout<QHBoxLayout>(dice_card, 0, 0, 0, 20);
  dice_layout->addStretch(1);
  for (int i = 0; i < kDiceCount; ++i) {
    auto* canvas = new DieCanvas(card_bg, dice_card, i);
    canvas->setObjectName(QString("die_%1").arg(i));
    connect(canvas, &DieCanvas::pressed, this, [this, i] { emit die_clicked(i); });
    dice_layout->addSpacing(5);
    dice_layout->addWidget(canvas, 0, Qt::AlignTop);
    dice_layout->addSpacing(5);
    dice_[i] = canvas;
  }
  dice_layout->addStretch(1);
  left_layout->addWidget(dice_card);
  left_layout->addSpacing(10);

  roll_button_ =
      ui::make_button(left, "Würfeln", {ui::font(13, FontStyle::bold), kDarkText, colors_.at("accent"), 8, 0});
  roll_button_->setObjectName("roll_button");
  roll_button_->setToolTip("Würfeln (Taste W)");
  allow_keyboard_focus(roll_button_);
  connect(roll_button_, &QPushButton::clicked, this, &GameTable::roll_clicked);
  left_layout->addSpacing(5);
  left_layout->addWidget(roll_button_);
  left_layout->addSpacing(5);

  auto* standings = make_frame(left, "standings_card", card_bg);
  auto* standings_layout = bare_layout<QVBoxLayout>(standings, 10, 10, 10, 10);
  auto* heading = ui::make_label(standings, "🏆 Live-Punktestand", ui::font(12, FontStyle::bold),
                                 colors_.at("accent"), card_bg);
  heading->setObjectName("standings_heading");
  heading->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  standings_layout->addWidget(heading);
  standings_layout->addSpacing(5);
  standings_ = new Standings({card_bg, colors_.at("text"), colors_.at("green")}, standings);
  standings_layout->addWidget(standings_, 1);
  left_layout->addSpacing(10);
  left_layout->addWidget(standings);

  // The chat panel may be missing; the table works either way.
  if (QFrame* chat = build_chat(left)) {
    left_layout->addSpacing(10);
    left_layout->addWidget(chat, 1);
  } else {
    left_layout->addStretch(1);
  }
  return left;
}

QFrame* GameTable::build_score_sheet(QWidget* parent) {
  const QColor card_bg = colors_.at("card_bg");
  auto* right = make_frame(parent, "score_sheet", card_bg);
  auto* right_layout = bare_layout<QVBoxLayout>(right, 12, 2, 12, 2);
  right_layout->setSpacing(4);
  const QFont button_font = category_look(colors_, CategoryState::open).font;
  const int button_width = QFontMetrics(button_font).horizontalAdvance(QString(8, QChar('0'))) + 8;
  for (const std::string_view category_name : kCategories) {
    const std::string category(category_name);
    const QString name = QString::fromStdString(category);
    auto* row = make_frame(right, "category_row", card_bg);
    auto* row_layout = bare_layout<QHBoxLayout>(row);
    auto* label = ui::make_label(row, name, ui::font(10), colors_.at("text"), card_bg);
    label->setObjectName("category_label");
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    row_layout->addWidget(label, 1);

    auto* button = ui::make_button(row, QString(), category_look(colors_, CategoryState::open));
    show_category_text(button, category, "-");
    button->setObjectName("score_button:" + name);
    allow_keyboard_focus(button);
    button->setFixedWidth(button_width);
    connect(button, &QPushButton::clicked, this, [this, name] { emit category_chosen(name); });
    row_layout->addWidget(button);
    score_buttons_[category] = button;
    right_layout->addWidget(row);
  }
  right_layout->addStretch(1);
  return right;
}

// Keyboard play, window-wide: 1 to 5 hold a die, W rolls, each doing what a
// click on the die or the roll button does. A line edit takes plain keys as
// text before any shortcut sees them, so typing in the chat never plays.
// Tab follows the order of building: header, roll button, chat view and
// entry, categories. The roll disables a focused roll button and Qt hands
// the focus on to the read-only chat view, where the keys still play.
void GameTable::bind_keys() {
  for (int i = 0; i < kDiceCount; ++i) {
    auto* key = new QShortcut(QKeySequence(Qt::Key_1 + i), this);
    connect(key, &QShortcut::activated, this, [this, i] { emit die_clicked(i); });
  }
  auto* roll_key = new QShortcut(this);
  roll_key->setKeys({QKeySequence(Qt::Key_W), QKeySequence(Qt::SHIFT | Qt::Key_W)});
  connect(roll_key, &QShortcut::activated, roll_button_, &QPushButton::click);
}

// Each panel is as wide as its contents need, and the spare width of the
// main area is split equally between them: stretch factors proportional to
// the final widths give exactly that.
void GameTable::share_width(QHBoxLayout* main_layout, QWidget* left, QWidget* right) {
  main_layout->addWidget(left);
  main_layout->addSpacing(10);
  main_layout->addWidget(right);
  ensurePolished();
  const int available = width() - 20 - 20 - 10;
  const int left_need = left->sizeHint().width();
  const int right_need = right->sizeHint().width();
  const int spare = std::max(0, available - left_need - right_need);
  main_layout->setStretch(0, std::max(1, left_need + spare / 2));
  main_layout->setStretch(2, std::max(1, right_need + spare - spare / 2));
}

void GameTable::show_table(const protocol::Table& table, const std::string& my_name) {
  const QColor bg = colors_.at("bg");
  const std::string& current = table.current_player;
  const bool my_turn = current == my_name;

  turn_label_->set_name_text(my_turn ? QString("Du!") : QString::fromStdString(current), "Am Zug: ");
  ui::set_colors(turn_label_, colors_.at(my_turn ? "green" : "yellow"), bg);

  roll_button_->setText(QString("Würfeln (%1 übrig)").arg(table.rolls_left));
  roll_button_->setEnabled(my_turn && table.rolls_left > 0);

  for (int i = 0; i < kDiceCount; ++i) show_die(dice_[i], table.dice[i], table.held[i], colors_);

  const auto mine = std::find_if(table.sheets.begin(), table.sheets.end(),
                                 [&](const protocol::PlayerSheet& sheet) { return sheet.player == my_name; });
  auto entered_score = [&](const std::string& category) -> std::optional<int> {
    if (mine == table.sheets.end()) return std::nullopt;
    const auto score = mine->entered.find(category);
    return score == mine->entered.end() ? std::nullopt : std::optional<int>(score->second);
  };
  for (const auto& [category, button] : score_buttons_) {
    CategoryState state = CategoryState::open;
    if (const std::optional<int> score = entered_score(category)) {
      state = CategoryState::entered;
      show_category_text(button, category, QString::number(*score));
      button->setEnabled(false);
    } else if (my_turn && table.rolls_left < kRollsPerTurn) {
      state = CategoryState::preview;
      show_category_text(button, category, "+" + QString::number(calculate_category_score(category, table.dice)));
      button->setEnabled(true);
    } else {
      show_category_text(button, category, "-");
      button->setEnabled(false);
    }
    ui::restyle_button(button, category_look(colors_, state));
  }

  standings_->show_sheets(table.sheets, current, my_name);
}

void GameTable::show_roll_step(const protocol::Table& table) {
  roll_button_->setEnabled(false);
  for (int i = 0; i < kDiceCount; ++i) {
    if (table.held[i])
      show_die(dice_[i], table.dice[i], true, colors_);
    else
      show_die(dice_[i], random_face(), false, colors_);
  }
}

}  // namespace wurlix
