#include "tests/support/fake_server.hpp"

#include <QHostAddress>
#include <QTest>

#include <sys/socket.h>

namespace wurlix::testing {

FakeServer::FakeServer() {
  server_.listen(QHostAddress::LocalHost, 0);
  QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
      clients_.push_back(std::make_unique<Client>(Client{socket, {}, false}));
      Client* c = clients_.back().get();
      QObject::connect(socket, &QTcpSocket::readyRead, this, [c] { c->received += c->socket->readAll(); });
      QObject::connect(socket, &QTcpSocket::disconnected, this, [c] { c->closed = true; });
    }
  });
}

const FakeServer::Client& FakeServer::client(int index) const {
  return *clients_.at(index < 0 ? clients_.size() - 1 : static_cast<std::size_t>(index));
}

FakeServer::Client& FakeServer::client(int index) {
  return *clients_.at(index < 0 ? clients_.size() - 1 : static_cast<std::size_t>(index));
}

QByteArray FakeServer::received(int index) const {
  if (clients_.empty()) return {};
  return client(index).received;
}

QByteArray FakeServer::actions(int index) const {
  const QByteArray all = received(index);
  const qsizetype newline = all.indexOf('\n');
  return newline < 0 ? QByteArray() : all.mid(newline + 1);
}

void FakeServer::send(const QByteArray& bytes, int index) {
  QTcpSocket* socket = client(index).socket;
  if (!socket) return;
  socket->write(bytes);
  socket->flush();
}

bool FakeServer::peer_closed(int index) const { return client(index).closed; }

void FakeServer::close_client(int index) {
  if (QTcpSocket* socket = client(index).socket) {
    socket->disconnectFromHost();
    if (socket->state() != QAbstractSocket::UnconnectedState) socket->waitForDisconnected(2000);
  }
}

void FakeServer::reset_client(int index) {
  if (QTcpSocket* socket = client(index).socket) {
    // A zero linger time makes the close send a reset instead of a FIN.
    const linger hard{1, 0};
    ::setsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    socket->abort();
  }
}

bool FakeServer::wait_for_received(const QByteArray& bytes, int index, int timeout_ms) {
  return QTest::qWaitFor(
      [&] { return connection_count() > (index < 0 ? 0 : index) && received(index) == bytes; },
      timeout_ms);
}

}  // namespace wurlix::testing
