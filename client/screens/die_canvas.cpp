/*
 * Paints a die from stored state: show_face records value, hold and colours and asks for a
 * repaint, and paintEvent later draws from those fields. pip_centres decides both the pips drawn
 * and whether the spoken name says "leer", so picture and name agree. A press leaves as a signal
 * and changes nothing here; a new look comes through show_face.
 */
#include "client/screens/die_canvas.hpp"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace wurlix {

namespace {

// The face outline: a closed polygon around the square (3,3)-(57,57) with a
// corner offset of 8, smoothed into a quadratic spline through the midpoints
// of its edges. Straight edges stay straight; each corner becomes a parabolic
// arc from 4 px before the corner to 4 px after it.
QPainterPath face_outline() {
  // Corner (57,3) sits between (49,3) and (57,11), so its arc runs from midpoint (53,3) to
  // midpoint (57,7).
  static const QPointF kControl[] = {
      {11, 3}, {49, 3}, {57, 3}, {57, 11}, {57, 49}, {57, 57},
      {49, 57}, {11, 57}, {3, 57}, {3, 49}, {3, 11}, {3, 3},
  };
  constexpr int n = std::size(kControl);
  // Indices wrap: midpoint(11) lies between the last point and the first, at (7,3), where the path
  // both starts and ends.
  auto midpoint = [&](int i) { return (kControl[i % n] + kControl[(i + 1) % n]) / 2.0; };

  QPainterPath path;
  path.moveTo(midpoint(n - 1));
  for (int i = 0; i < n; ++i) path.quadTo(kControl[i], midpoint(i));
  path.closeSubpath();
  return path;
}

}  // namespace

DieCanvas::DieCanvas(const QColor& background, QWidget* parent, int position)
    : QWidget(parent), position_(position), background_(background) {
  setFixedSize(kSize, kSize);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);
  // Qt no longer clears the background, so paintEvent must fill the whole rectangle each time,
  // even before the first face.
  setAttribute(Qt::WA_OpaquePaintEvent);
  name_for_screen_readers();
}

void DieCanvas::name_for_screen_readers() {
  QString name = QString("Würfel %1: ").arg(position_ + 1);
  name += pip_centres(value_).empty() ? QString("leer") : QString::number(value_);
  if (held_) name += ", gehalten";
  if (accessibleName() != name) setAccessibleName(name);
}

std::vector<QPointF> DieCanvas::pip_centres(int value) {
  switch (value) {
    case 1: return {{30, 30}};
    case 2: return {{16, 16}, {44, 44}};
    case 3: return {{16, 16}, {30, 30}, {44, 44}};
    case 4: return {{16, 16}, {44, 16}, {16, 44}, {44, 44}};
    case 5: return {{16, 16}, {44, 16}, {30, 30}, {16, 44}, {44, 44}};
    case 6: return {{16, 16}, {44, 16}, {16, 32}, {44, 32}, {16, 44}, {44, 44}};
    default: return {};
  }
}

void DieCanvas::show_face(int value, bool held, const QColor& face, const QColor& pips) {
  value_ = value;
  held_ = held;
  face_ = face;
  pips_ = pips;
  drawn_ = true;
  // Reads value_ and held_, so it must follow their assignment.
  name_for_screen_readers();
  update();
}

void DieCanvas::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), background_);
  if (!drawn_) return;

  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(face_);
  // Built once and shared by the dice, which works because their size is fixed.
  static const QPainterPath outline = face_outline();
  painter.drawPath(outline);

  constexpr double kPipRadius = 3.5;
  painter.setBrush(pips_);
  for (const QPointF& centre : pip_centres(value_)) painter.drawEllipse(centre, kPipRadius, kPipRadius);
}

void DieCanvas::mousePressEvent(QMouseEvent* event) {
  // Directly connected listeners run before the base call below, so they must not delete the die.
  if (event->button() == Qt::LeftButton) emit pressed();
  QWidget::mousePressEvent(event);
}

}  // namespace wurlix
