/*
 * Builds the game screen and keeps it in step with the game state. setup_game_ui creates the fixed
 * widgets and stores those that change: the turn label, dice, roll button, score buttons and
 * standings container. update_game_ui then fills these from game_data, so setup_game_ui has to
 * come first. A click on a die, the roll button or a score button changes nothing here by itself:
 * it goes out through send_action, and the view follows at the next update_game_ui. While
 * is_animating is set, refreshes, holds and score choices are dropped.
 */
#include <algorithm>

#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "die_canvas.hpp"
#include "game_fields.hpp"
#include "rules.hpp"
#include "style.hpp"
#include "wurlix_client_gui.hpp"

namespace wurlix {

namespace {

using ui::FontStyle;

// A plain frame with a background colour; children without colours of their
// own take this background.
QFrame* make_frame(QWidget* parent, const QString& name, const QColor& background) {
  // The parent owns the frame and deletes it with itself, so callers keep plain pointers.
  auto* frame = new QFrame(parent);
  frame->setObjectName(name);
  ui::fill_background(frame, background);
  return frame;
}

// Qt would otherwise take margins and spacing from the style; starting from zero, every gap in the
// table is one written out here. Passing the owner installs the layout on it.
template <class Layout>
Layout* bare_layout(QWidget* owner, int left = 0, int top = 0, int right = 0, int bottom = 0) {
  auto* layout = new Layout(owner);
  layout->setContentsMargins(left, top, right, bottom);
  layout->setSpacing(0);
  return layout;
}

// Integers and strings show as they are; anything else shows as its JSON text, so true appears as
// "true".
QString score_text(const Json& value) {
  if (value.is_number_integer()) return QString::number(value.get<long long>());
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  return QString::fromStdString(value.dump());
}

// Sum of the entered scores of one sheet; nulls and anything else that is not
// a number count nothing.
long long sheet_total(const Json& sheet) {
  // Only integers add up: {"a": 25, "b": null, "c": "x"} gives 25. A sheet that is not an object
  // gives 0.
  long long total = 0;
  if (!sheet.is_object()) return total;
  for (const auto& [category, value] : sheet.items())
    if (value.is_number_integer()) total += value.get<long long>();
  return total;
}

}  // namespace

// Builds the table anew and replaces the stored widget pointers. Texts that depend on the game
// state are placeholders until update_game_ui runs.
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
  auto* title = ui::make_label(header, QString("WURLIX (Du: %1)").arg(QString::fromStdString(my_name)),
                               ui::font(18, FontStyle::bold), colors.at("accent"), bg);
  title->setObjectName("title_label");
  header_layout->addWidget(title);
  header_layout->addStretch(1);

  turn_label = ui::make_label(header, QString(), ui::font(13, FontStyle::bold), colors.at("green"), bg);
  turn_label->setObjectName("turn_label");
  header_layout->addSpacing(10);
  header_layout->addWidget(turn_label);
  header_layout->addSpacing(10);

  // The 3 px on both sides leave 6 px between neighbouring buttons. The button is returned so that
  // each caller can connect its own handler.
  auto add_header_button = [&](const char* name, const QString& text, const QColor& fg, const QColor& back) {
    auto* button = ui::make_button(header, text, {ui::font(9, FontStyle::bold), fg, back, 2, 6});
    button->setObjectName(name);
    header_layout->addSpacing(3);
    header_layout->addWidget(button);
    header_layout->addSpacing(3);
    return button;
  };
  auto* highscores_btn = add_header_button("highscores_button", "🏆 Highscores", dark_text, colors.at("yellow"));
  QObject::connect(highscores_btn, &QPushButton::clicked, context(), [this] { show_highscore_window(); });
  // Decided as the table is built: a later change of is_host shows only after another
  // setup_game_ui.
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
    auto* canvas = new DieCanvas(card_bg, dice_card);
    canvas->setObjectName(QString("die_%1").arg(i));
    // i is captured by value, so each die keeps its own index after the loop has moved on.
    // update_game_ui reads the die's value and held state under the same index.
    QObject::connect(canvas, &DieCanvas::pressed, context(), [this, i] { send_hold_action(i); });
    dice_layout->addSpacing(5);
    dice_layout->addWidget(canvas, 0, Qt::AlignTop);
    dice_layout->addSpacing(5);
    dice_canvases[i] = canvas;
  }
  // Together with the stretch before the loop, this centres the dice in their card.
  dice_layout->addStretch(1);
  left_layout->addWidget(dice_card);
  left_layout->addSpacing(10);

  roll_btn = ui::make_button(left, "Würfeln", {ui::font(13, FontStyle::bold), dark_text, colors.at("accent"), 8, 0});
  roll_btn->setObjectName("roll_button");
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
  // update_game_ui counts the direct child widgets of this container as rows, so nothing but rows
  // may be parented to it.
  leaderboard_container = make_frame(standings, "leaderboard_container", card_bg);
  // Rows sit 2 px apart from their neighbours on each side.
  auto* rows_layout = bare_layout<QVBoxLayout>(leaderboard_container, 0, 2, 0, 2);
  rows_layout->setSpacing(4);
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
  // Emptied first so that the map holds just the buttons made below, not pointers from an earlier
  // table.
  score_buttons.clear();
  const QFont button_font = ui::font(10, FontStyle::bold);
  // Room for eight digits and 8 px more. With the width fixed, a change from "-" to "+25" neither
  // shifts the column nor upsets the panel widths worked out below.
  const int button_width = QFontMetrics(button_font).horizontalAdvance(QString(8, QChar('0'))) + 8;
  for (const std::string& category : categories) {
    const QString name = QString::fromStdString(category);
    auto* row = make_frame(right, "category_row", card_bg);
    auto* row_layout = bare_layout<QHBoxLayout>(row);
    auto* label = ui::make_label(row, name, ui::font(10), colors.at("text"), card_bg);
    label->setObjectName("category_label");
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    row_layout->addWidget(label, 1);

    ui::ButtonLook look{button_font, colors.at("accent"), bg, 3, 0};
    // update_game_ui marks a button's state by its text colour even when it is disabled, so the
    // usual disabled colour must not replace it.
    look.keep_text_color_when_disabled = true;
    auto* button = ui::make_button(row, "-", look);
    button->setObjectName("score_button:" + name);
    button->setFixedWidth(button_width);
    // Capturing by value copies the string, so the handler does not depend on `categories` staying
    // unchanged.
    QObject::connect(button, &QPushButton::clicked, context(), [this, category] { send_score_action(category); });
    row_layout->addWidget(button);
    score_buttons[category] = button;
    right_layout->addWidget(row);
  }
  right_layout->addStretch(1);

  // Each panel is as wide as its contents need, and the spare width of the
  // main area is split equally between them: stretch factors proportional to
  // the final widths give exactly that.
  main_layout->addWidget(left);
  main_layout->addSpacing(10);
  main_layout->addWidget(right);
  // Polishing applies fonts and style sheets; size hints read before that could be wrong.
  screen->ensurePolished();
  // The two margins of 20 and the gap of 10 must match those given to main_layout. A root 1000 px
  // wide leaves 950; needs of 400 and 300 leave 250 spare, which gives 525 and 425.
  const int available = root->width() - 20 - 20 - 10;
  const int left_need = left->sizeHint().width();
  const int right_need = right->sizeHint().width();
  const int spare = std::max(0, available - left_need - right_need);
  main_layout->setStretch(0, std::max(1, left_need + spare / 2));
  // Taking spare - spare / 2 keeps the odd pixel: 251 splits into 125 and 126. The index is 2
  // because the spacing between the panels is item 1.
  main_layout->setStretch(2, std::max(1, right_need + spare - spare / 2));

  screen->show();
}

void WurlixClientGUI::send_hold_action(int idx) {
  if (is_animating) return;
  send_action(Json{{"action", "TOGGLE_HOLD"}, {"index", idx}});
}

// Sends only the category: the points shown on the button are a local preview and do not travel
// with it.
void WurlixClientGUI::send_score_action(const std::string& category) {
  if (is_animating) return;
  send_action(Json{{"action", "SELECT_SCORE"}, {"category", category}});
}

// The action goes out only after run_modal has returned the answer; No or a dismissed box sends
// nothing.
void WurlixClientGUI::confirm_restart_game() {
  const int answer = run_modal([this] {
    return static_cast<int>(
        QMessageBox::question(root, "Neustart", "Möchtest du das Spiel für alle neu starten?"));
  });
  if (answer == QMessageBox::Yes) send_action(Json{{"action", "RESTART_GAME"}});
}

void WurlixClientGUI::confirm_end_game() {
  const int answer = run_modal([this] {
    return static_cast<int>(
        QMessageBox::question(root, "Beenden", "Möchtest du das aktuelle Spiel wirklich beenden?"));
  });
  if (answer == QMessageBox::Yes) send_action(Json{{"action", "END_GAME"}});
}

// Works from the whole of game_data each time instead of applying differences, so a repeated call
// gives the same screen.
void WurlixClientGUI::update_game_ui() {
  namespace gf = game_fields;
  // A refresh dropped here is not queued: after an animation, another call is needed to show the
  // latest state.
  if (!game_data.is_object() || is_animating) return;
  // All three are used below without another check.
  if (!turn_label || !roll_btn || !leaderboard_container) return;

  const QColor bg = colors.at("bg");
  const QColor card_bg = colors.at("card_bg");
  const std::string current = gf::text(game_data, "current_player");
  const bool my_turn = current == my_name;
  const int rolls_left = gf::integer(game_data, "rolls_left");

  turn_label->setText(my_turn ? QString("Am Zug: Du!") : "Am Zug: " + QString::fromStdString(current));
  ui::set_colors(turn_label, colors.at(my_turn ? "green" : "yellow"), bg);

  roll_btn->setText(QString("Würfeln (%1 übrig)").arg(rolls_left));
  roll_btn->setEnabled(my_turn && rolls_left > 0);

  for (int i = 0; i < static_cast<int>(dice_canvases.size()); ++i)
    draw_die(dice_canvases[i], gf::die_value(game_data, i), gf::die_held(game_data, i));

  static const Json kNoSheet = Json::object();
  const Json* scores = gf::member(game_data, "scores");
  // Pointing at an empty object by default spares the lookups below a null check: a player without
  // a sheet sees each category as open. The object is static, so the pointer stays valid.
  const Json* my_sheet = &kNoSheet;
  if (scores && scores->is_object()) {
    const auto it = scores->find(my_name);
    if (it != scores->end() && it->is_object()) my_sheet = &*it;
  }
  const std::vector<int> dice = gf::dice_values(game_data);
  const QFont button_font = ui::font(10, FontStyle::bold);
  for (const std::string& category : categories) {
    // A category without a button gets a null entry here, which the next line skips.
    QPushButton* button = score_buttons[category];
    if (!button) continue;
    ui::ButtonLook look{button_font, colors.at("accent"), bg, 3, 0};
    look.keep_text_color_when_disabled = true;
    const auto entry = my_sheet->find(category);
    // An entered 0 is a score and locks its category; null, like a missing entry, means it is
    // still open.
    if (entry != my_sheet->end() && !entry->is_null()) {
      button->setText(score_text(*entry));
      look.text = colors.at("green");
      look.background = card_bg;
      button->setEnabled(false);
    } else if (my_turn && rolls_left < 3) {
      // With 2, 1 or 0 rolls left on the player's own turn, an open category can be taken and
      // shows what the present dice would bring; at 3 it stays disabled with "-".
      button->setText("+" + QString::number(calculate_category_score(category, dice)));
      look.text = colors.at("yellow");
      button->setEnabled(true);
    } else {
      button->setText("-");
      button->setEnabled(false);
    }
    // Called after all three branches, so colours left from an earlier state are replaced
    // whichever one ran.
    ui::restyle_button(button, look);
  }

  // Rows are kept while the same number of players is listed and only their
  // texts and colours follow: building a row anew costs widgets, a layout pass
  // and a fresh shaping of the colour emoji (a PNG decode in Qt 6.4) on every
  // refresh, and the result on screen is the same.
  const std::size_t players = scores && scores->is_object() ? scores->size() : 0;
  // Taking direct children only leaves out the labels inside the rows, which would spoil the
  // count. The container's layout is not a widget and is not listed either.
  QList<QWidget*> rows = leaderboard_container->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  if (static_cast<std::size_t>(rows.size()) != players) {
    // Deleting a widget also takes it out of its layout, so new rows start in an empty container.
    // Going from three players to two deletes three rows and builds two.
    qDeleteAll(rows);
    rows.clear();
  }
  // Past this point scores is known to be an object, since players is 0 when it is null or
  // something else.
  if (players == 0) return;
  int index = 0;
  // Rows go by position, not by player: the first row shows whoever is listed first now, so its
  // name, total, font and colours are all brought up to date on each pass.
  for (const auto& [player, sheet] : scores->items()) {
    const bool active = player == current;
    const QColor row_bg = active ? QColor("#2e2e42") : card_bg;
    const QColor fg = colors.at(active ? "green" : "text");
    QString name_text = QString(active ? "🎲 " : "   ") + QString::fromStdString(player);
    if (player == my_name) name_text += " (Du)";
    const QString total_text = QString("%1 Pkt.").arg(sheet_total(sheet));
    const QFont name_font = ui::font(10, active ? FontStyle::bold : FontStyle::normal);

    // True only after a rebuild, while rows is shorter than the list of players; kept rows match
    // the count, so index stays below their number.
    if (index == rows.size()) {
      auto* row = make_frame(leaderboard_container, "standings_row", row_bg);
      auto* row_layout = bare_layout<QHBoxLayout>(row, 8, 4, 8, 4);
      auto* name_label = ui::make_label(row, name_text, name_font, fg, row_bg);
      name_label->setObjectName("standings_name");
      auto* total_label = ui::make_label(row, total_text, ui::font(10, FontStyle::bold), fg, row_bg);
      total_label->setObjectName("standings_total");
      row_layout->addWidget(name_label, 1);
      row_layout->addWidget(total_label);
      leaderboard_container->layout()->addWidget(row);
      row->show();
      rows.append(row);
    }
    // Each setter below returns early when its value is already in place.
    QWidget* row = rows[index];
    ui::fill_background(row, row_bg);
    // The labels are found by the object names given at creation; the names in both places must
    // agree, or the pointers used below are null.
    auto* name_label = row->findChild<QLabel*>("standings_name");
    auto* total_label = row->findChild<QLabel*>("standings_total");
    if (name_label->font() != name_font) name_label->setFont(name_font);
    name_label->setText(name_text);
    total_label->setText(total_text);
    ui::set_colors(name_label, fg, row_bg);
    ui::set_colors(total_label, fg, row_bg);
    ++index;
  }
}

}  // namespace wurlix
