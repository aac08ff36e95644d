#pragma once

#include <functional>

#include <QMessageBox>
#include <QObject>
#include <QStringList>
#include <QTimer>

namespace wurlix::testing {

// Answers the client's modal message boxes. A box runs its own event loop and
// blocks the test function, so boxes are found from a timer: every few
// milliseconds it looks for the active modal QMessageBox, records its title
// and text, asks `decide` (which may inspect the client while the box is
// open) which button to press, and presses it. Test-only polling.
class BoxAnswerer : public QObject {
 public:
  using Decide = std::function<QMessageBox::StandardButton(QMessageBox* box)>;

  explicit BoxAnswerer(Decide decide = [](QMessageBox*) { return QMessageBox::Ok; });

  int count() const { return static_cast<int>(titles.size()); }

  QStringList titles;
  QStringList texts;
  QList<QMessageBox::Icon> icons;

 private:
  void check();

  Decide decide_;
  QTimer timer_;
  bool busy_ = false;
};

}  // namespace wurlix::testing
