#include "client/screens/accessibility.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QStringList>
#include <QWidget>

#include "client/screens/die_canvas.hpp"
#include "client/screens/standings.hpp"

namespace wurlix::ui {

namespace {

// A die: a button that toggles its hold, checked while held. Its name is the
// widget's accessible name, which the die keeps up to date itself.
class DieAccessible : public QAccessibleWidget {
 public:
  explicit DieAccessible(DieCanvas* die) : QAccessibleWidget(die, QAccessible::Button) {}

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.checkable = true;
    state.checked = die()->held();
    return state;
  }

  QStringList actionNames() const override { return QStringList{pressAction()} + QAccessibleWidget::actionNames(); }

  // The same path as a mouse press on the die.
  void doAction(const QString& action) override {
    if (action == pressAction())
      emit die()->pressed();
    else
      QAccessibleWidget::doAction(action);
  }

 private:
  DieCanvas* die() const { return static_cast<DieCanvas*>(widget()); }
};

QAccessibleInterface* describe(const QString& class_name, QObject* object) {
  if (!object || !object->isWidgetType()) return nullptr;
  auto* widget = static_cast<QWidget*>(object);
  if (auto* die = qobject_cast<DieCanvas*>(widget)) return new DieAccessible(die);
  // Standings and its rows are QFrames to Qt's meta-object system.
  if (class_name == QLatin1String("QFrame")) {
    if (dynamic_cast<Standings*>(widget)) return new QAccessibleWidget(widget, QAccessible::List);
    if (dynamic_cast<Standings*>(widget->parentWidget())) return new QAccessibleWidget(widget, QAccessible::ListItem);
  }
  if (class_name == QLatin1String("QWidget") && widget->isWindow())
    return new QAccessibleWidget(widget, QAccessible::Window);
  return nullptr;
}

}  // namespace

void install_accessibility() {
  static const bool installed = [] {
    QAccessible::installFactory(describe);
    return true;
  }();
  (void)installed;
}

}  // namespace wurlix::ui
