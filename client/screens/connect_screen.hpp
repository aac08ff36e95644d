#pragma once

#include <QFrame>

#include "client/screens/style.hpp"

class QLineEdit;

namespace wurlix {

// The first screen: the server's address and the player's name, pre-filled,
// and the connect button. Laid out top to bottom; the shell centres it.
class ConnectScreen : public QFrame {
  Q_OBJECT

 public:
  ConnectScreen(const ui::Palette& colors, QWidget* parent);

  QLineEdit* address_entry() const { return address_entry_; }
  QLineEdit* name_entry() const { return name_entry_; }

 signals:
  // The connect button was clicked. Queued: the connect replaces this screen,
  // button included, and a widget must not be destroyed inside its own click;
  // a click whose screen is gone by then is dropped.
  void connect_clicked();

 private:
  QLineEdit* address_entry_;
  QLineEdit* name_entry_;
};

}  // namespace wurlix
