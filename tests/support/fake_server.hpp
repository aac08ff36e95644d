#pragma once

#include <memory>
#include <vector>

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

namespace wurlix::testing {

// A scripted game server for client tests: listens on 127.0.0.1 on a free
// port, records every byte each client sends and replays exact byte sequences
// (split lines, CRLF, several messages in one write, bad UTF-8). It runs on
// the test's event loop, so it accepts and reads only while that loop runs.
class FakeServer : public QObject {
 public:
  FakeServer();

  quint16 port() const { return server_.serverPort(); }

  // Accepted connections so far, in order of arrival.
  int connection_count() const { return static_cast<int>(clients_.size()); }

  // Bytes received so far on connection `index` (-1: the latest).
  QByteArray received(int index = -1) const;

  // Received bytes after the first line (the name handshake), i.e. the actions.
  QByteArray actions(int index = -1) const;

  // Writes `bytes` unchanged to connection `index` (-1: the latest) and flushes.
  void send(const QByteArray& bytes, int index = -1);

  // Whether the client on connection `index` has closed its side.
  bool peer_closed(int index = -1) const;

  // Closes connection `index` from the server side.
  void close_client(int index = -1);

  // Resets connection `index`: the client's next receive fails.
  void reset_client(int index = -1);

  // Runs the event loop until connection `index` has received exactly `bytes`
  // in total, or `timeout_ms` passes.
  bool wait_for_received(const QByteArray& bytes, int index = -1, int timeout_ms = 5000);

 private:
  struct Client {
    QPointer<QTcpSocket> socket;
    QByteArray received;
    bool closed = false;
  };
  const Client& client(int index) const;
  Client& client(int index);

  // Declared before server_: the sockets (children of server_) go first, and
  // their last signals still find their Client.
  std::vector<std::unique_ptr<Client>> clients_;
  QTcpServer server_;
};

}  // namespace wurlix::testing
