#pragma once

#include <QFrame>
#include <QString>

#include "client/screens/style.hpp"

class QLineEdit;
class QTextEdit;

namespace wurlix {

// The chat card of the lobby and the game table: the lines so far and an entry
// with a send button. A line the player sends leaves as `line_sent`.
class ChatPanel : public QFrame {
  Q_OBJECT

 public:
  ChatPanel(const ui::Palette& colors, QWidget* parent);

  // Appends "sender: text", the sender in bold, and scrolls to it.
  void show_message(const QString& sender, const QString& text);

  QTextEdit* display() const { return display_; }
  QLineEdit* entry() const { return entry_; }

 signals:
  // Return or the send button with something typed: the trimmed line; the
  // entry is empty again.
  void line_sent(const QString& text);

 private:
  void send_typed_line();

  ui::Palette colors_;
  QTextEdit* display_;
  QLineEdit* entry_;
};

}  // namespace wurlix
