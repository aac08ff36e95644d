#pragma once

#include <utility>

#include <QWidget>

namespace wurlix {

// Two labels in one row, the first at its left edge and the second at its
// right. When the row is narrower than both want, the wider one gives way
// first until both are as wide, then both shrink alike, never below their
// minimum sizes: a short text beside a long one stays whole. (A box layout
// takes the same width off each, which cuts the short one to nothing first.)
class SharedWidthRow : public QWidget {
 public:
  SharedWidthRow(QWidget* parent, QWidget* left, QWidget* right, int gap);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  // The widths of two items of the given hints and minimums in `room`.
  static std::pair<int, int> share(int room, QSize left_hint, QSize left_min, QSize right_hint, QSize right_min);

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place();

  QWidget* left_;
  QWidget* right_;
  int gap_;
};

}  // namespace wurlix
