#include "client/screens/shared_width_row.hpp"

#include <algorithm>

#include <QEvent>

namespace wurlix {

SharedWidthRow::SharedWidthRow(QWidget* parent, QWidget* left, QWidget* right, int gap)
    : QWidget(parent), left_(left), right_(right), gap_(gap) {
  left_->setParent(this);
  right_->setParent(this);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

QSize SharedWidthRow::sizeHint() const {
  const QSize l = left_->sizeHint(), r = right_->sizeHint();
  return {l.width() + gap_ + r.width(), std::max(l.height(), r.height())};
}

QSize SharedWidthRow::minimumSizeHint() const {
  const QSize l = left_->minimumSizeHint(), r = right_->minimumSizeHint();
  return {l.width() + gap_ + r.width(), std::max(l.height(), r.height())};
}

std::pair<int, int> SharedWidthRow::share(int room, QSize left_hint, QSize left_min, QSize right_hint,
                                          QSize right_min) {
  const int lh = left_hint.width(), rh = right_hint.width();
  if (lh + rh <= room) return {lh, rh};
  // The level no item is wider than: the narrower keeps its width while the
  // wider alone can give way, then both share the room half and half.
  const int level = std::max(room - std::min(lh, rh), room / 2);
  int left = std::min(lh, level), right = std::min(rh, level);
  const int lm = left_min.width(), rm = right_min.width();
  if (left < lm) {
    left = lm;
    right = std::max(rm, room - lm);
  } else if (right < rm) {
    right = rm;
    left = std::max(lm, room - rm);
  }
  return {left, right};
}

void SharedWidthRow::place() {
  const auto [left, right] = share(width() - gap_, left_->sizeHint(), left_->minimumSizeHint(), right_->sizeHint(),
                                   right_->minimumSizeHint());
  left_->setGeometry(0, 0, left, height());
  right_->setGeometry(width() - right, 0, right, height());
}

bool SharedWidthRow::event(QEvent* event) {
  // A label's text changed: its hints changed, so may the row's and the split.
  if (event->type() == QEvent::LayoutRequest) {
    updateGeometry();
    place();
  }
  return QWidget::event(event);
}

void SharedWidthRow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

}  // namespace wurlix
