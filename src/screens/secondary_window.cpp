#include "secondary_window.hpp"

#include <QApplication>
#include <QEvent>
#include <QPalette>
#include <QPointer>
#include <QWidget>

namespace wurlix::ui {

namespace {

// Swallows input meant for any window but the grab holder. Qt's own window
// modality keeps a stack (closing the top window hands the block back to the
// one below); the grab here is a single slot instead.
class InputGrab : public QObject {
 public:
  static InputGrab& instance() {
    static auto* grab = [] {
      auto* g = new InputGrab;
      g->setParent(qApp);
      qApp->installEventFilter(g);
      return g;
    }();
    return *grab;
  }

  void take(QWidget* window) { holder_ = window; }
  QWidget* holder() const { return holder_ && holder_->isVisible() ? holder_.data() : nullptr; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!is_input(event->type()) || !watched->isWidgetType()) return false;
    QWidget* grab = holder();
    if (!grab) return false;
    QWidget* target = static_cast<QWidget*>(watched)->window();
    // Message boxes and other modal dialogs run their own loop and must stay usable.
    if (target == grab || target->isModal() || target->windowType() == Qt::Popup) return false;
    return true;
  }

 private:
  static bool is_input(QEvent::Type type) {
    switch (type) {
      case QEvent::MouseButtonPress: case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick: case QEvent::Wheel:
      case QEvent::KeyPress: case QEvent::KeyRelease: case QEvent::Shortcut:
      case QEvent::TouchBegin: case QEvent::TouchUpdate: case QEvent::TouchEnd:
        return true;
      default:
        return false;
    }
  }

  QPointer<QWidget> holder_;
};

}  // namespace

QWidget* make_secondary_window(QWidget* parent, const QString& title, int width, int height,
                               const QString& background) {
  auto* window = new QWidget(parent, Qt::Window | Qt::Dialog);
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle(title);
  window->setFixedSize(width, height);
  window->setAutoFillBackground(true);
  QPalette palette = window->palette();
  palette.setColor(QPalette::Window, QColor(background));
  window->setPalette(palette);
  // Centred over the main window, where the player is looking.
  const QRect frame = parent->window()->geometry();
  window->move(frame.center() - QPoint(width / 2, height / 2));
  InputGrab::instance().take(window);
  return window;
}

QWidget* input_grab_window() { return InputGrab::instance().holder(); }

}  // namespace wurlix::ui
