#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <QHostAddress>
#include <QObject>
#include <QTcpServer>
#include <QTimer>

#include "server/game/game.hpp"
#include "server/net/router.hpp"

class QTcpSocket;

namespace wurlix::server {

struct TableOutlets;

inline constexpr qint64 kMaxUnsentBytes = 1024 * 1024;

struct NetOptions {
  int max_connections = 64;
  // Connections at most from one IP address, so that nobody holds them all.
  int max_per_address = 8;
  std::chrono::milliseconds name_timeout{10000};
  ActionBudget budget;
  int max_tables = 256;
};

// The TCP front end: one session per connection on the one event-loop thread.
// It hands what each socket receives to the Router, writes the lines the
// Router gives back and closes what it asks to close.
class GameServer : public QObject {
  Q_OBJECT

 public:
  // Builds the table numbered `id`, whose bots and clock act through `outlets`.
  using TableBuilder = std::function<std::unique_ptr<TableWorld>(TableId id, TableOutlets outlets)>;

  GameServer(TableBuilder build_table, NetOptions options, QObject* parent = nullptr);
  ~GameServer() override;

  // Starts listening; false (and the reason in error_text) when it cannot.
  bool listen(const QHostAddress& address, quint16 port);
  QString error_text() const { return server_.errorString(); }
  quint16 port() const { return server_.serverPort(); }

  // Stops listening, sends every connected client `message` as an ERROR and
  // closes every connection; for shutting down.
  void close_all(const std::string& message);

  // An action of a bot at `table`, through the same path as a human's.
  void apply_bot_action(TableId table, ClientId id, const Json& action);
  // What the server did on its own at `table` (a turn it played for an idle person).
  void deliver(TableId table, const Outcome& outcome);

 private:
  struct Session {
    QTcpSocket* socket;
    ConnectionId connection;
    std::string peer;
    std::string ip;  // counted in per_address_
    std::unique_ptr<QTimer> name_timer;
    bool closing = false;
  };

  void accept_connections();
  // Sends `message` as an ERROR and closes once it is out, without a session.
  void refuse(QTcpSocket* socket, const std::string& peer, const std::string& reason, const std::string& message);
  // QTcpServer stops accepting after an error such as running out of file
  // descriptors; this logs it and accepts again shortly after.
  void accept_failed(QAbstractSocket::SocketError error);
  void read(QTcpSocket* socket);
  // Writes and closes what the router asked for.
  void carry_out(const Effects& effects);
  // May make Qt emit disconnected or errorOccurred synchronously (flush), so
  // it and every caller only ever mark sessions for closing.
  void send(Session& s, const std::string& line);
  // Marks a session for closing and queues finish_closes: Qt signals arrive
  // inside reads, sends and broadcasts, and a session or sessions_
  // must not change under them. Only finish_closes removes sessions.
  void close_later(Session& s, const std::string& reason, bool graceful = false);
  // Runs only as a queued call from the event loop, when no read, send or
  // broadcast is under way; closes what was marked, and what the leave
  // messages it sends mark in turn.
  void finish_closes();
  void log_for(const Session& s, const std::string& text) const;

  NetOptions options_;
  Router router_;
  QTcpServer server_;
  std::unordered_map<QTcpSocket*, std::unique_ptr<Session>> sessions_;
  std::unordered_map<std::string, int> per_address_;  // sessions by peer IP
  std::unordered_map<ConnectionId, Session*> by_connection_;
  struct PendingClose {
    QTcpSocket* socket;
    bool graceful;
  };
  std::vector<PendingClose> to_close_;
  bool close_queued_ = false;
  std::uint64_t connection_counter_ = 0;
  bool accept_failing_ = false;
};

}  // namespace wurlix::server
