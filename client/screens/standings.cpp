#include "client/screens/standings.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "client/screens/elided_label.hpp"
#include "client/screens/style.hpp"

namespace wurlix {

namespace {

using ui::FontStyle;

const QColor kCurrentRowBackground("#2e2e42");

}  // namespace

Standings::Standings(const Colors& colors, QWidget* parent) : QFrame(parent), colors_(colors) {
  setObjectName("leaderboard_container");
  setAccessibleName("Live-Punktestand");
  ui::fill_background(this, colors_.background);
  // Rows sit 2 px apart from their neighbours on each side.
  auto* rows_layout = ui::bare_layout<QVBoxLayout>(this, 0, 2, 0, 2);
  rows_layout->setSpacing(4);
}

void Standings::show_sheets(const std::vector<protocol::PlayerSheet>& sheets, const std::string& current_player,
                            const std::string& my_name) {
  // Rows are kept while the same number of players is listed and only their
  // texts and colours follow: building a row anew costs widgets, a layout pass
  // and a fresh shaping of the colour emoji (a PNG decode in Qt 6.4) on every
  // refresh, and the result on screen is the same.
  QList<QWidget*> rows = findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  if (static_cast<std::size_t>(rows.size()) != sheets.size()) {
    qDeleteAll(rows);
    rows.clear();
  }
  int index = 0;
  for (const protocol::PlayerSheet& sheet : sheets) {
    const std::string& player = sheet.player;
    const bool active = player == current_player;
    const QColor row_bg = active ? kCurrentRowBackground : colors_.background;
    const QColor fg = active ? colors_.current : colors_.text;
    // The die mark and " (Du)" always show; a long name is elided between them.
    const QString mark = active ? "🎲 " : "   ";
    const QString name = QString::fromStdString(player);
    const QString you = player == my_name ? " (Du)" : "";
    const long long total = sheet.total;
    const QString total_text = QString("%1 Pkt.").arg(total);
    // Read out without the die mark and the padding: "Anna (Du): 23 Punkte, am Zug".
    QString spoken = QString::fromStdString(player) + (player == my_name ? " (Du)" : "");
    spoken += QString(": %1 Punkte").arg(total);
    if (active) spoken += ", am Zug";
    const QFont name_font = ui::font(10, active ? FontStyle::bold : FontStyle::normal);

    if (index == rows.size()) {
      auto* row = ui::make_frame(this, "standings_row", row_bg);
      auto* row_layout = ui::bare_layout<QHBoxLayout>(row, 8, 4, 8, 4);
      auto* name_label = ui::make_name_label(row, name, name_font, fg, row_bg, mark, you);
      name_label->setObjectName("standings_name");
      auto* total_label = ui::make_label(row, total_text, ui::font(10, FontStyle::bold), fg, row_bg);
      total_label->setObjectName("standings_total");
      row_layout->addWidget(name_label, 1);
      row_layout->addWidget(total_label);
      layout()->addWidget(row);
      row->show();
      rows.append(row);
    }
    // Each setter below returns early when its value is already in place.
    QWidget* row = rows[index];
    ui::fill_background(row, row_bg);
    if (row->accessibleName() != spoken) row->setAccessibleName(spoken);
    auto* name_label = row->findChild<ElidedLabel*>("standings_name");
    auto* total_label = row->findChild<QLabel*>("standings_total");
    if (name_label->font() != name_font) name_label->setFont(name_font);
    name_label->set_name_text(name, mark, you);
    total_label->setText(total_text);
    ui::set_colors(name_label, fg, row_bg);
    ui::set_colors(total_label, fg, row_bg);
    ++index;
  }
}

}  // namespace wurlix
