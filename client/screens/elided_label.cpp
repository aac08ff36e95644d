/*
 * Keeps the whole text in QLabel and works out the shortened form on demand from the name's parts,
 * the width and the font. paintEvent draws that form, and the tooltip is refreshed whenever the
 * text, size or font changes.
 */
#include "client/screens/elided_label.hpp"

#include <algorithm>

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QStyle>

namespace wurlix {

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  // Names are never markup.
  setTextFormat(Qt::PlainText);
}

void ElidedLabel::set_name_text(const QString& name, const QString& before, const QString& after) {
  before_ = before;
  name_ = name;
  after_ = after;
  QLabel::setText(before + name + after);  // returns early when the text is the same
  // Needed even when the whole text is the same, since the split between name and surroundings may
  // have moved.
  update_tooltip();
}

ElidedLabel::Parts ElidedLabel::parts() const {
  if (before_ + name_ + after_ == text()) return {before_, name_, after_};
  return {QString(), text(), QString()};
}

QString ElidedLabel::shown_text() const {
  // The width of the size hint shows the whole text, as in a plain label.
  if (width() >= QLabel::sizeHint().width()) return text();
  const Parts p = parts();
  const QFontMetrics metrics(font());
  // With 100 px inside, no margin, 40 px before and 10 px after, the name gets 50 px. If the
  // surroundings alone are too wide, the room is clamped to 0.
  const int room = contentsRect().width() - 2 * margin() - metrics.horizontalAdvance(p.before) -
                   metrics.horizontalAdvance(p.after);
  return p.before + metrics.elidedText(p.name, Qt::ElideRight, std::max(0, room)) + p.after;
}

QSize ElidedLabel::minimumSizeHint() const {
  const QSize whole = QLabel::sizeHint();
  const Parts p = parts();
  const QFontMetrics metrics(font());
  // The whole text's hint less the width the name takes beyond a lone "…".
  const int cut = metrics.horizontalAdvance(p.name) - metrics.horizontalAdvance(QChar(0x2026));
  return {std::max(0, whole.width() - std::max(0, cut)), whole.height()};
}

void ElidedLabel::paintEvent(QPaintEvent* event) {
  const QString shown = shown_text();
  if (shown == text()) {
    QLabel::paintEvent(event);
    return;
  }
  // Drawn by hand, because setting the shortened text would change text() and with it the size
  // hint.
  QPainter painter(this);
  drawFrame(&painter);
  const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
  const int flags = QStyle::visualAlignment(layoutDirection(), alignment()) | Qt::TextSingleLine;
  style()->drawItemText(&painter, area, flags, palette(), isEnabled(), shown, foregroundRole());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  update_tooltip();
}

void ElidedLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  // A new font changes the text's width without necessarily causing a resize.
  if (event->type() == QEvent::FontChange) update_tooltip();
}

void ElidedLabel::update_tooltip() {
  const QString tip = elided() ? text() : QString();
  if (toolTip() != tip) setToolTip(tip);
}

}  // namespace wurlix
