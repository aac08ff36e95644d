#include <QLineEdit>
#include <QTextEdit>

#include "client/screens/chat_panel.hpp"
#include "client/shell/wurlix_client_gui.hpp"

namespace wurlix {

QFrame* WurlixClientGUI::build_chat_widget(QWidget* parent) {
  auto* panel = new ChatPanel(colors, parent);
  QObject::connect(panel, &ChatPanel::line_sent, context(), [this](const QString& text) { send_chat_message(text); });
  chat_panel = panel;
  chat_display = panel->display();
  chat_entry = panel->entry();
  return panel;
}

void WurlixClientGUI::display_chat_message(const QString& sender, const QString& text) {
  if (chat_panel) chat_panel->show_message(sender, text);
}

}  // namespace wurlix
