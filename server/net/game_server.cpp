#include "server/net/game_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <QTcpSocket>

#include "core/wire/wire_json.hpp"
#include "server/net/keepalive.hpp"
#include "server/net/log.hpp"
#include "server/net/table_host.hpp"

namespace wurlix::server {

namespace {

constexpr qint64 kReadChunk = 16 * 1024;
constexpr int kGracefulCloseMs = 5000;
// Long enough for closing connections to give descriptors back, short enough
// that a newcomer hardly notices.
constexpr auto kAcceptRetry = std::chrono::milliseconds(200);

Json error_message(const std::string& text) { return Json{{"type", "ERROR"}, {"message", text}}; }

// The IP a seat remembers: IPv4 also when it came as an IPv4-mapped IPv6 address.
std::string peer_ip(const QHostAddress& address) {
  bool v4 = false;
  const quint32 ip = address.toIPv4Address(&v4);
  return (v4 ? QHostAddress(ip) : address).toString().toStdString();
}

}  // namespace

GameServer::GameServer(TableBuilder build_table, NetOptions options, QObject* parent)
    : QObject(parent),
      options_(options),
      router_(
          [this, build = std::move(build_table)](TableId id) {
            return build(id, {[this, id](ClientId player, const Json& action) { apply_bot_action(id, player, action); },
                              [this, id](const Outcome& outcome) { deliver(id, outcome); }});
          },
          {options.budget, options.max_tables}, [](const std::string& text) { log_line(text); }) {
  server_.setMaxPendingConnections(options_.max_connections);
  connect(&server_, &QTcpServer::newConnection, this, &GameServer::accept_connections);
  connect(&server_, &QTcpServer::acceptError, this, &GameServer::accept_failed);
}

GameServer::~GameServer() {
  for (auto& [socket, session] : sessions_) {
    socket->disconnect(this);
    socket->abort();
    delete socket;
  }
}

bool GameServer::listen(const QHostAddress& address, quint16 port) {
  return server_.listen(address, port);
}

void GameServer::close_all(const std::string& message) {
  server_.close();
  const std::string line = wire::write_line(error_message(message));
  for (auto& [socket, session] : sessions_) {
    socket->disconnect(this);
    // Input left unread would turn the close into a reset, which may discard
    // the ERROR before the client reads it.
    socket->readAll();
    const int descriptor = static_cast<int>(socket->socketDescriptor());
    for (char sink[4096]; ::recv(descriptor, sink, sizeof sink, MSG_DONTWAIT) > 0;) {
    }
    socket->write(line.data(), static_cast<qint64>(line.size()));
    socket->flush();  // into the kernel, which delivers it after the close
    socket->abort();
    socket->deleteLater();
    log_for(*session, "closed: the server stops");
  }
  sessions_.clear();
  by_connection_.clear();
  per_address_.clear();
  to_close_.clear();
}

void GameServer::log_for(const Session& s, const std::string& text) const {
  log_line(s.peer + " " + text);
}

void GameServer::refuse(QTcpSocket* socket, const std::string& peer, const std::string& reason,
                        const std::string& message) {
  log_line(peer + " refused: " + reason);
  socket->write(wire::write_line(error_message(message)).c_str());
  connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  QTimer::singleShot(kGracefulCloseMs, socket, [socket] { socket->abort(); socket->deleteLater(); });
  socket->disconnectFromHost();
}

void GameServer::accept_failed(QAbstractSocket::SocketError) {
  // One line per run of failures: they repeat every retry until descriptors free up.
  if (!accept_failing_)
    log_line("cannot accept connections: " + server_.errorString().toStdString() + "; retrying every " +
             std::to_string(kAcceptRetry.count()) + " ms");
  accept_failing_ = true;
  QTimer::singleShot(kAcceptRetry, this, [this] { server_.resumeAccepting(); });
}

void GameServer::accept_connections() {
  if (accept_failing_) {
    accept_failing_ = false;
    log_line("accepting connections again");
  }
  while (QTcpSocket* socket = server_.nextPendingConnection()) {
    const QHostAddress address = socket->peerAddress();
    std::string peer = "[";
    peer.append(address.toString().toStdString()).append(":").append(std::to_string(socket->peerPort()));
    peer.append(" #").append(std::to_string(++connection_counter_)).append("]");
    if (static_cast<int>(sessions_.size()) >= options_.max_connections) {
      refuse(socket, peer, "the server is full", "Der Server ist voll.");
      continue;
    }
    std::string ip = peer_ip(address);
    if (per_address_[ip] >= options_.max_per_address) {
      refuse(socket, peer, "too many connections from " + address.toString().toStdString(),
             "Zu viele Verbindungen von deiner Adresse (höchstens " + std::to_string(options_.max_per_address) + ").");
      continue;
    }
    if (!enable_dead_peer_detection(static_cast<int>(socket->socketDescriptor())))
      log_line(peer + " keepalive not set: " + std::strerror(errno));
    // Many small lines: without this, Nagle's algorithm holds each broadcast
    // back until the previous one is acknowledged (tens of milliseconds).
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // Qt's own read buffer stays small; framing keeps at most one line more.
    socket->setReadBufferSize(kReadChunk * 4);
    auto session = std::make_unique<Session>();
    session->socket = socket;
    session->connection = router_.open(ip, peer);
    session->peer = peer;
    session->ip = ip;
    ++per_address_[ip];
    session->name_timer = std::make_unique<QTimer>();
    session->name_timer->setSingleShot(true);
    connect(session->name_timer.get(), &QTimer::timeout, this, [this, socket] {
      if (auto it = sessions_.find(socket); it != sessions_.end()) close_later(*it->second, "no name in time");
    });
    session->name_timer->start(options_.name_timeout);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
      if (auto it = sessions_.find(socket); it != sessions_.end()) close_later(*it->second, "disconnected");
    });
    by_connection_[session->connection] = session.get();
    sessions_.emplace(socket, std::move(session));
    log_line(peer + " connected");
  }
}

void GameServer::read(QTcpSocket* socket) {
  auto it = sessions_.find(socket);
  if (it == sessions_.end() || it->second->closing) return;
  Session& s = *it->second;
  // All that is there is one batch, so that what it changes goes out once.
  std::string bytes;
  char buffer[kReadChunk];
  for (qint64 n; (n = socket->read(buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
  if (bytes.empty()) return;
  const bool named_before = router_.joined(s.connection);
  Effects effects;
  router_.receive(s.connection, bytes, Clock::now(), effects);
  if (!named_before && (router_.joined(s.connection) || !effects.closes.empty())) s.name_timer->stop();
  carry_out(effects);
}

void GameServer::apply_bot_action(TableId table, ClientId id, const Json& action) {
  Effects effects;
  router_.act_for(table, id, action, Clock::now(), effects);
  carry_out(effects);
}

void GameServer::deliver(TableId table, const Outcome& outcome) {
  Effects effects;
  router_.deliver(table, outcome, effects);
  carry_out(effects);
}

void GameServer::carry_out(const Effects& effects) {
  for (const auto& send_this : effects.sends) {
    if (send_this.to) {
      if (auto it = by_connection_.find(*send_this.to); it != by_connection_.end()) send(*it->second, send_this.line);
    } else {
      for (const ConnectionId connection : router_.audience(send_this.table))
        if (auto it = by_connection_.find(connection); it != by_connection_.end()) send(*it->second, send_this.line);
    }
  }
  for (const auto& close : effects.closes) {
    if (auto it = by_connection_.find(close.connection); it != by_connection_.end())
      close_later(*it->second, close.reason, close.graceful);
  }
}

void GameServer::send(Session& s, const std::string& line) {
  if (s.closing) return;
  s.socket->write(line.data(), static_cast<qint64>(line.size()));
  // Qt hands data to the kernel only between events; before judging a client
  // slow, give the kernel what it takes now.
  if (s.socket->bytesToWrite() > kMaxUnsentBytes) s.socket->flush();
  if (s.socket->bytesToWrite() > kMaxUnsentBytes) close_later(s, "more than 1 MiB of output unsent");
}

void GameServer::close_later(Session& s, const std::string& reason, bool graceful) {
  if (s.closing) return;
  s.closing = true;
  log_for(s, reason);
  to_close_.push_back({s.socket, graceful});
  if (!close_queued_) {
    close_queued_ = true;
    QMetaObject::invokeMethod(this, &GameServer::finish_closes, Qt::QueuedConnection);
  }
}

void GameServer::finish_closes() {
  while (!to_close_.empty()) {
    const PendingClose pending = to_close_.front();
    to_close_.erase(to_close_.begin());
    auto it = sessions_.find(pending.socket);
    if (it == sessions_.end()) continue;
    std::unique_ptr<Session> session = std::move(it->second);
    sessions_.erase(it);

    QTcpSocket* socket = session->socket;
    socket->disconnect(this);
    if (pending.graceful) {
      // Let the ERROR reach the client before the connection closes.
      connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      QTimer::singleShot(kGracefulCloseMs, socket, [socket] { socket->abort(); socket->deleteLater(); });
      socket->disconnectFromHost();
    } else {
      socket->abort();
      socket->deleteLater();
    }
    by_connection_.erase(session->connection);
    if (auto count = per_address_.find(session->ip); count != per_address_.end() && --count->second == 0)
      per_address_.erase(count);
    Effects effects;
    router_.close(session->connection, effects);
    carry_out(effects);  // may queue further closes, handled by this loop
    log_line(session->peer + " closed");
  }
  close_queued_ = false;
}

}  // namespace wurlix::server
