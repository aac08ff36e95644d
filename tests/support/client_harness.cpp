#include "tests/support/client_harness.hpp"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

namespace wurlix::testing {

ClientHarness::ClientHarness() {
  WurlixClientGUI::server_port = server.port();
  gui = std::make_unique<WurlixClientGUI>(&root);
  root.show();
}

ClientHarness::~ClientHarness() { gui.reset(); }

bool ClientHarness::connect(const QString& name, const QString& address) {
  if (!gui->ip_entry || !gui->name_entry) return false;
  gui->ip_entry->setText(address);
  gui->name_entry->setText(name);
  auto* button = root.findChild<QPushButton*>("connect_button");
  if (button == nullptr) return false;
  const int before = server.connection_count();
  QTest::mouseClick(button, Qt::LeftButton);
  return QTest::qWaitFor([&] { return gui->lobby_frame && server.connection_count() > before &&
                                      server.received().endsWith('\n'); },
                         5000);
}

void ClientHarness::send_line(const QByteArray& json) { server.send(json + "\n"); }

bool ClientHarness::sync(const QByteArray& text) {
  send_line(R"({"type": "CHAT_MESSAGE", "sender": "probe", "text": ")" + text + R"("})");
  const QString expected = "probe: " + QString::fromUtf8(text) + "\n";
  return QTest::qWaitFor([&] { return chat_text().endsWith(expected); }, 5000);
}

QString ClientHarness::chat_text() const { return gui->chat_display ? gui->chat_display->toPlainText() : QString(); }

}  // namespace wurlix::testing
