#pragma once

#include <QColor>
#include <QPointF>
#include <QWidget>
#include <vector>

namespace wurlix {

// One 60 x 60 die of the game table. It keeps only its latest drawing (face
// colour, pip colour, pip centres), so every new drawing replaces the last.
class DieCanvas : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kSize = 60;

  // `position` counts from 0 at the left; a screen reader hears it from 1.
  explicit DieCanvas(const QColor& background, QWidget* parent = nullptr, int position = 0);

  // Replaces the drawing with a face of `value` (blank outside 1..6), and
  // the accessible name with what it shows: "Würfel 2: 5, gehalten".
  void show_face(int value, bool held, const QColor& face, const QColor& pips);

  // What the latest drawing shows.
  int value() const { return value_; }
  bool held() const { return held_; }

  // Pip centres of a value in canvas pixels; none for a value outside 1..6.
  static std::vector<QPointF> pip_centres(int value);

 signals:
  // The left mouse button went down on the die.
  void pressed();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void name_for_screen_readers();

  int position_;
  QColor background_;
  QColor face_;
  QColor pips_;
  int value_ = 0;
  bool held_ = false;
  bool drawn_ = false;
};

}  // namespace wurlix
