/*
 * Builds two secondary windows, the highscore list and the result of a round, completely in their
 * constructors from the data passed in; there is no later update. Both follow the same path:
 * lay_out opens the window's column with a heading, add_card puts a card below it, and
 * make_scroll_column gives that card a scrolling list of rows. Items appear in the order they are
 * added, so the order of the calls is the order on screen. The result window also sorts its data
 * first and ends with a footer that depends on whether the player hosts.
 */
#include "client/screens/result_windows.hpp"

#include <algorithm>
#include <vector>

#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "client/screens/elided_label.hpp"

namespace wurlix {

namespace {

using ui::FontStyle;

// Shared by both windows. Ranks count from 1: rank 2 gives the silver medal, rank 4 gives "4.".
QString rank_mark(int rank) {
  switch (rank) {
    case 1: return "🥇";
    case 2: return "🥈";
    case 3: return "🥉";
    default: return QString("%1.").arg(rank);
  }
}

// Makes `label` as wide as `chars` digit widths of its font, the way text
// widths in character units are measured.
template <class Label>
Label* fix_width(Label* label, int chars, Qt::Alignment align) {
  // The width comes from the font the label has now, so the font must be set before this call.
  // With digits 8 px wide, 18 characters make 144 px, whatever the text is.
  label->setFixedWidth(QFontMetrics(label->font()).horizontalAdvance(QLatin1Char('0')) * chars);
  // Callers pass just the horizontal side; vertical centring is added here so that the labels of a
  // row line up.
  label->setAlignment(align | Qt::AlignVCenter);
  return label;
}

QLabel* fixed_width_label(QWidget* parent, const QString& text, const QFont& font, const QColor& fg,
                          const QColor& bg, int chars, Qt::Alignment align) {
  return fix_width(ui::make_label(parent, text, font, fg, bg), chars, align);
}

QFrame* make_separator(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

// A scrollable column on `background`: rows stay readable however many there are.
QVBoxLayout* make_scroll_column(QWidget* parent, QVBoxLayout* into, const QColor& background) {
  auto* scroll = new QScrollArea(parent);
  scroll->setObjectName("scroll");
  scroll->setFrameShape(QFrame::NoFrame);
  // Lets the content follow the width of the viewport; otherwise it would keep its own size. With
  // the horizontal bar off, a row has to fit that width or it is cut at the edge.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Created without a parent because setWidget below hands it to the scroll area, which then owns
  // it.
  auto* content = new QWidget;
  content->setObjectName("rows");
  content->setAutoFillBackground(true);
  QPalette palette = content->palette();
  palette.setColor(QPalette::Window, background);
  content->setPalette(palette);
  // The viewport gets the same palette, so both use the same background colour.
  scroll->viewport()->setPalette(palette);
  scroll->setWidget(content);
  // Stretch 1 gives the list the spare height of the card; longer lists scroll instead of pushing
  // other items out.
  into->addWidget(scroll, 1);
  return ui::bare_layout<QVBoxLayout>(content);
}

// The card both windows show their rows on: stretched across `window` with
// 20 px at the sides and `bottom` px below; returns the card's own column.
QVBoxLayout* add_card(QWidget* window, QVBoxLayout* layout, const QColor& background, int bottom,
                      QFrame** card_out) {
  auto* card = new QFrame(window);
  card->setObjectName("card");
  ui::fill_background(card, background);
  auto* card_holder = new QHBoxLayout;
  // The side margins come off the fixed window width: the 450 px highscore window leaves a card of
  // 410 px, the 420 px result window one of 380 px.
  card_holder->setContentsMargins(20, 0, 20, bottom);
  card_holder->addWidget(card);
  // Stretch 1 makes the card, not the heading or a footer, take up the spare height of the window.
  layout->addLayout(card_holder, 1);
  *card_out = card;
  return ui::bare_layout<QVBoxLayout>(card, 15, 10, 15, 10);
}

// A window's bare column that opens with 15 px and its centred heading.
struct Window {
  QWidget* widget;
  QVBoxLayout* layout;
};
// Call this before adding anything else: it installs the widget's layout, and the callers append
// the rest below the heading. The returned pointers own nothing; the layout belongs to the widget.
Window lay_out(QWidget* widget, const char* name, const QString& heading, int points, const QColor& color,
               const QColor& background) {
  widget->setObjectName(name);
  auto* layout = ui::bare_layout<QVBoxLayout>(widget);
  layout->addSpacing(15);
  QLabel* label = ui::make_label(widget, heading, ui::font(points, FontStyle::bold), color, background);
  label->setAlignment(Qt::AlignCenter);
  layout->addWidget(label);
  return {widget, layout};
}

// Centres the text inside the label, not the label inside the column. The label thus spans the
// full width, which gives an eliding label all the room there is before it has to shorten its
// text. Returning the label with its own type lets the caller name it in the same statement.
template <class Label>
Label* add_centred(const Window& window, Label* label) {
  label->setAlignment(Qt::AlignCenter);
  window.layout->addWidget(label);
  return label;
}

}  // namespace

// The parent must not be null, as the base class reads its window to place this one. Ranks are
// simply positions in the list given: nothing is sorted here, and two equal scores get different
// ranks.
HighscoreWindow::HighscoreWindow(const ui::Palette& colors, QWidget* parent,
                                 const std::vector<protocol::Highscore>& highscores)
    : SecondaryWindow(parent, "🏆 Highscore-Liste (Top 10)", 450, 420, colors.at("bg")) {
  const QColor bg = colors.at("bg"), card_bg = colors.at("card_bg");
  const Window frame = lay_out(this, "highscore_window", "🏆 HIGHSCORE BESTENLISTE", 16, colors.at("yellow"), bg);
  QWidget* window = frame.widget;
  QVBoxLayout* layout = frame.layout;
  layout->addSpacing(15);

  QFrame* card = nullptr;
  QVBoxLayout* card_layout = add_card(window, layout, card_bg, 20, &card);

  const QFont header_font = ui::font(10, FontStyle::bold);
  auto* header = new QHBoxLayout;
  header->setSpacing(0);
  const QColor accent = colors.at("accent");
  // The widths 6, 18 and 8 are used again for the rows below; change them in both places, or the
  // headings no longer match their columns.
  header->addWidget(fixed_width_label(card, "Rang", header_font, accent, card_bg, 6, Qt::AlignLeft));
  header->addWidget(fixed_width_label(card, "Spieler", header_font, accent, card_bg, 18, Qt::AlignLeft));
  header->addWidget(fixed_width_label(card, "Punkte", header_font, accent, card_bg, 8, Qt::AlignRight));
  // Takes the width left over, so the three columns stay together at the left. The rows end with
  // the same stretch.
  header->addStretch(1);
  card_layout->addLayout(header);
  card_layout->addSpacing(5);
  card_layout->addWidget(make_separator(card));
  card_layout->addSpacing(5);

  if (highscores.empty()) {
    card_layout->addSpacing(20);
    QLabel* empty = ui::make_label(card, "Noch keine Highscores vorhanden.",
                                   ui::font(10, FontStyle::italic), colors.at("text_muted"), card_bg);
    empty->setObjectName("no_highscores");
    empty->setAlignment(Qt::AlignCenter);
    card_layout->addWidget(empty);
    card_layout->addSpacing(20);
    // Keeps the message near the top of the card instead of letting it spread over the free
    // height.
    card_layout->addStretch(1);
  } else {
    QVBoxLayout* rows = make_scroll_column(card, card_layout, card_bg);
    // Raised before use, so the first entry has rank 1 and its labels are named "rank_1", "name_1"
    // and "score_1".
    int rank = 0;
    for (const protocol::Highscore& entry : highscores) {
      ++rank;
      const QString name = QString::fromStdString(entry.name);
      const long long score = entry.score;

      auto* row = new QHBoxLayout;
      row->setSpacing(0);
      row->setContentsMargins(0, 2, 0, 2);
      QLabel* mark = fixed_width_label(card, rank_mark(rank), ui::font(10, FontStyle::bold),
                                       rank <= 3 ? colors.at("yellow") : colors.at("text"), card_bg, 6,
                                       Qt::AlignLeft);
      mark->setObjectName(QString("rank_%1").arg(rank));
      // A name wider than its column is elided; the points column keeps its place.
      ElidedLabel* name_label =
          fix_width(ui::make_name_label(card, name, ui::font(10), colors.at("text"), card_bg), 18, Qt::AlignLeft);
      name_label->setObjectName(QString("name_%1").arg(rank));
      QLabel* score_label = fixed_width_label(card, QString("%1 Pkt.").arg(score),
                                              ui::font(10, FontStyle::bold), colors.at("green"), card_bg,
                                              8, Qt::AlignRight);
      score_label->setObjectName(QString("score_%1").arg(rank));
      row->addWidget(mark);
      row->addWidget(name_label);
      row->addWidget(score_label);
      row->addStretch(1);
      // The labels were created as children of the card; adding the row to this layout moves them
      // into the scrolled content, so they scroll with it.
      rows->addLayout(row);
    }
    // Collects the spare height below the last row, so a short list stays packed at the top.
    rows->addStretch(1);
  }
}

// The results may come in any order, since they are copied and sorted here. As with the
// highscores, the parent must not be null. The value of is_host decides just the footer; heading
// and rows are the same for everybody.
ResultWindow::ResultWindow(const ui::Palette& colors, QWidget* parent,
                           const std::vector<protocol::FinalScore>& results, bool is_host)
    : SecondaryWindow(parent, "🎉 Runden-Ergebnis", 420, 480, colors.at("bg")) {
  // Highest total first; std::stable_sort keeps the server's order among ties.
  struct Standing {
    QString name;
    long long total;
  };
  std::vector<Standing> standings;
  for (const protocol::FinalScore& result : results)
    standings.push_back({QString::fromStdString(result.player), result.total});
  // Totals A 180, B 210, C 180 become B, A, C: A stays before C because it came first. The
  // comparison must stay strict, as the sort requires; ">=" would break it.
  std::stable_sort(standings.begin(), standings.end(),
                   [](const Standing& a, const Standing& b) { return a.total > b.total; });
  // Read after sorting, when the front holds the highest total. The check for empty is needed
  // because front() on an empty vector is undefined. If several players share the top total, the
  // one listed first in the results is shown as the winner.
  const QString winner = standings.empty() ? QString("Unbekannt") : standings.front().name;

  const QColor bg = colors.at("bg"), card_bg = colors.at("card_bg");
  const Window frame = lay_out(this, "game_over_window", "🎉 SPIEL BEENDET! 🎉", 14, colors.at("text_muted"), bg);
  QWidget* window = frame.widget;
  QVBoxLayout* layout = frame.layout;
  layout->addSpacing(5);
  // A long winner's name is elided; the crowns and "Gewinner:" always show.
  add_centred(frame, ui::make_name_label(window, winner, ui::font(16, FontStyle::bold), colors.at("yellow"), bg,
                                         "👑 Gewinner: ", " 👑"))
      ->setObjectName("winner");
  layout->addSpacing(15);

  QFrame* card = nullptr;
  QVBoxLayout* card_layout = add_card(window, layout, card_bg, 15, &card);
  QLabel* card_heading = ui::make_label(card, "Endstand dieser Runde:", ui::font(10, FontStyle::bold),
                                        colors.at("accent"), card_bg);
  card_layout->addWidget(card_heading);
  card_layout->addSpacing(5);
  card_layout->addWidget(make_separator(card));
  card_layout->addSpacing(8);

  QVBoxLayout* rows = make_scroll_column(card, card_layout, card_bg);
  int rank = 0;
  // Ranks follow the sorted order, so tied players get successive ranks: in B 210, A 180, C 180, A
  // gets silver and C bronze. Just the first row is bold and green. With no results the loop adds
  // nothing and the card keeps its heading.
  for (const Standing& s : standings) {
    ++rank;
    const bool first = rank == 1;
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 4, 0, 4);
    // The name gives way to the total: it takes the spare width and is elided
    // when there is too little; the total always shows whole at the right.
    ElidedLabel* name_label =
        ui::make_name_label(card, s.name, ui::font(11, first ? FontStyle::bold : FontStyle::normal),
                            first ? colors.at("green") : colors.at("text"), card_bg, rank_mark(rank) + " ");
    name_label->setObjectName(QString("result_name_%1").arg(rank));
    QLabel* total_label = ui::make_label(card, QString("%1 Pkt.").arg(s.total),
                                         ui::font(11, FontStyle::bold), colors.at("accent"), card_bg);
    total_label->setObjectName(QString("result_total_%1").arg(rank));
    row->addWidget(name_label, 1);
    row->addWidget(total_label);
    rows->addLayout(row);
  }
  rows->addStretch(1);

  // This footer is filled now and joins the window's column at the very end, below the card. It is
  // added without stretch, so it keeps its own height while the card takes the rest.
  auto* bottom = new QVBoxLayout;
  bottom->setContentsMargins(20, 0, 20, 15);
  bottom->setSpacing(0);
  if (is_host) {
    const ui::ButtonLook restart_look{ui::font(10, FontStyle::bold), QColor("#11111b"),
                                      colors.at("green"), 6, 0};
    QPushButton* restart = ui::make_button(window, "🔄 Neue Runde starten", restart_look);
    restart->setObjectName("new_round_button");
    // A click is just passed on as a signal; neither connection here closes the window or changes
    // the game.
    connect(restart, &QPushButton::clicked, this, &ResultWindow::new_round_clicked);
    // Copies the look of the first button, so font and sizes stay equal and just the two colours
    // differ.
    ui::ButtonLook lobby_look = restart_look;
    lobby_look.text = QColor("#ffffff");
    lobby_look.background = colors.at("red");
    QPushButton* lobby = ui::make_button(window, "🏠 Zurück zur Lobby", lobby_look);
    lobby->setObjectName("back_to_lobby_button");
    connect(lobby, &QPushButton::clicked, this, &ResultWindow::lobby_clicked);
    bottom->addSpacing(2);
    bottom->addWidget(restart);
    bottom->addSpacing(4);
    bottom->addWidget(lobby);
    bottom->addSpacing(2);
  } else {
    // Players who do not host get this text and no buttons, so their window has no click that
    // emits new_round_clicked or lobby_clicked.
    QLabel* waiting = ui::make_label(window, "Warte auf Entscheidung des Hosts...",
                                     ui::font(10, FontStyle::italic), colors.at("text_muted"), bg);
    waiting->setObjectName("waiting_label");
    waiting->setAlignment(Qt::AlignCenter);
    bottom->addSpacing(5);
    bottom->addWidget(waiting);
    bottom->addSpacing(5);
  }
  layout->addLayout(bottom);
}

}  // namespace wurlix
