#pragma once

// Keys pressed the way a player presses them: into the focused widget of an
// active window, with shortcuts taking their turn first.

#include <QApplication>
#include <QTest>
#include <QWidget>

namespace wurlix::test {

// Makes `window` the active window; false when it does not become active
// within two seconds.
inline bool activate(QWidget* window) {
  if (QApplication::activeWindow() == window) return true;
  window->activateWindow();
  return QTest::qWaitForWindowActive(window, 2000);
}

// Presses and releases a key in the active `window`: the focused widget gets
// it, or the window itself when nothing in it has the focus.
inline void press_key(QWidget* window, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QWidget* target = QApplication::focusWidget();
  if (!target || target->window() != window) target = window;
  QTest::keyClick(target, key, modifiers);
}

}  // namespace wurlix::test
