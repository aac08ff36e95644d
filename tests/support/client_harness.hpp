#pragma once

#include <memory>

#include <QByteArray>
#include <QString>
#include <QWidget>

#include "client/shell/wurlix_client_gui.hpp"
#include "tests/support/fake_server.hpp"

namespace wurlix::testing {

// A client window wired to a fresh FakeServer: the controller's port points
// at the fake server, the window is shown on the connect screen.
struct ClientHarness {
  ClientHarness();
  ~ClientHarness();

  // Types the address and name and clicks the connect button; true once the
  // lobby shows and the server has the handshake line.
  bool connect(const QString& name = "Spieler 1", const QString& address = "127.0.0.1");

  // Sends one server line (a newline is appended) on the latest connection.
  void send_line(const QByteArray& json);

  // Sends a chat message from "probe" with `text` and waits until the client
  // shows it: every line sent before it has then been handled.
  bool sync(const QByteArray& text = "sync");

  // The chat view's plain text, or an empty string when it is gone.
  QString chat_text() const;

  FakeServer server;
  QWidget root;
  std::unique_ptr<WurlixClientGUI> gui;
};

}  // namespace wurlix::testing
