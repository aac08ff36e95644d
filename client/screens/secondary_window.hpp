#pragma once

#include <QString>
#include <QWidget>

namespace wurlix::ui {

// A secondary window of `parent`: fixed size, kept above its parent, deleted
// when closed, and holding the input grab: until it closes, no other window
// of the same main window takes mouse or key input, except message boxes. A
// window opened later takes the grab over; when that one closes, nobody holds
// it, even if the earlier window is still open.
class SecondaryWindow : public QWidget {
 public:
  SecondaryWindow(QWidget* parent, const QString& title, int width, int height, const QColor& background);
};

// The window holding the input grab of `main_window`, or nullptr.
QWidget* input_grab_window(QWidget* main_window);

}  // namespace wurlix::ui
