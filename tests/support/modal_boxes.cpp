/*
 * Polls from a 10 ms timer that keeps firing inside a box's own event loop, so a box is answered
 * while the code that opened it is still blocked.
 */
#include "tests/support/modal_boxes.hpp"

#include <QAbstractButton>
#include <QApplication>

namespace wurlix::testing {

BoxAnswerer::BoxAnswerer(Decide decide) : decide_(std::move(decide)) {
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { check(); });
  timer_.start(10);
}

void BoxAnswerer::check() {
  if (busy_) return;  // `decide` may run the event loop itself
  auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
  if (box == nullptr || !box->isVisible()) return;
  busy_ = true;
  titles << box->windowTitle();
  texts << box->text();
  icons << box->icon();
  const QMessageBox::StandardButton answer = decide_(box);
  if (QAbstractButton* button = box->button(answer)) {
    button->click();
  } else {
    // The box has no such button, so it is closed with the answer as its result.
    box->done(answer);
  }
  busy_ = false;
}

}  // namespace wurlix::testing
