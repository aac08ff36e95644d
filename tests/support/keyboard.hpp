#pragma once

// Keys pressed the way a player presses them: into the focused widget of an
// active window, with shortcuts taking their turn first.

#include <QApplication>
#include <QKeySequence>
#include <QString>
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

// Presses a key written as in test rows: "1", "w", "shift w", "keypad 3".
inline void press_written_key(QWidget* window, const QString& written) {
  Qt::KeyboardModifiers modifiers = Qt::NoModifier;
  if (written.startsWith("shift ")) modifiers = Qt::ShiftModifier;
  if (written.startsWith("keypad ")) modifiers = Qt::KeypadModifier;
  press_key(window, static_cast<Qt::Key>(QKeySequence(written.section(' ', -1))[0].key()), modifiers);
}

}  // namespace wurlix::test
