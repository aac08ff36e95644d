#include "client/screens/secondary_window.hpp"

#include <QApplication>
#include <QEvent>
#include <QPalette>
#include <QPointer>
#include <QShortcut>
#include <QWidget>

#include <vector>

namespace wurlix::ui {

namespace {

// Swallows input meant for any window of a main window but the one holding
// its grab. Qt's own window modality keeps a stack (closing the top window
// hands the block back to the one below); the grab here is a single slot per
// main window instead.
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

  void take(QWidget* window) {
    QWidget* scope = main_window_of(window);
    std::erase_if(holders_, [&](const QPointer<QWidget>& h) { return !h || main_window_of(h) == scope; });
    holders_.emplace_back(window);
  }

  QWidget* holder_for(QWidget* window) const {
    QWidget* scope = main_window_of(window);
    for (const auto& h : holders_)
      if (h && h->isVisible() && main_window_of(h) == scope) return h;
    return nullptr;
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!is_input(event->type())) return false;
    QWidget* widget = input_widget(watched);
    if (!widget) return false;
    QWidget* target = widget->window();
    QWidget* grab = holder_for(target);
    if (!grab) return false;
    // Message boxes and other modal dialogs run their own loop and must stay usable.
    if (target == grab || target->isModal() || target->windowType() == Qt::Popup) return false;
    return true;
  }

 private:
  // The top-level main window a window belongs to (itself when it has no parent).
  static QWidget* main_window_of(QWidget* window) {
    QWidget* w = window->window();
    while (w->parentWidget()) w = w->parentWidget()->window();
    return w;
  }

  // The widget an input event is for: a shortcut's keys belong to the
  // widget the shortcut lives on.
  static QWidget* input_widget(QObject* watched) {
    if (watched->isWidgetType()) return static_cast<QWidget*>(watched);
    if (auto* shortcut = qobject_cast<QShortcut*>(watched)) return qobject_cast<QWidget*>(shortcut->parent());
    return nullptr;
  }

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

  std::vector<QPointer<QWidget>> holders_;
};

}  // namespace

SecondaryWindow::SecondaryWindow(QWidget* parent, const QString& title, int width, int height,
                                 const QColor& background)
    : QWidget(parent, Qt::Window | Qt::Dialog) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(title);
  setFixedSize(width, height);
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, background);
  setPalette(palette);
  // Centred over the main window, where the player is looking.
  const QRect frame = parent->window()->geometry();
  move(frame.center() - QPoint(width / 2, height / 2));
  InputGrab::instance().take(this);
}

QWidget* input_grab_window(QWidget* main_window) { return InputGrab::instance().holder_for(main_window); }

}  // namespace wurlix::ui
