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
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTimer>

#include "server/game/game.hpp"
#include "server/net/router.hpp"
#include "server/net/tcp_link.hpp"

namespace wurlix::server {

struct TableOutlets;

inline constexpr std::size_t kMaxUnsentBytes = 1024 * 1024;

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
//
// Every connection is a plain non-blocking socket in one epoll set, which Qt's
// loop watches as one descriptor: a poll over thousands of socket notifiers
// on every pass of the loop would cost more than the game itself.
class GameServer : public QObject {
  Q_OBJECT

 public:
  // Builds the table numbered `id`, whose bots and clock act through `outlets`.
  using TableBuilder = std::function<std::unique_ptr<TableWorld>(TableId id, TableOutlets outlets)>;

  GameServer(TableBuilder build_table, NetOptions options, QObject* parent = nullptr);
  ~GameServer() override;

  // Starts listening; false (and the reason in error_text) when it cannot.
  bool listen(const QHostAddress& address, quint16 port);
  QString error_text() const { return listener_.errorString(); }
  quint16 port() const { return listener_.serverPort(); }

  // Stops listening, sends every connected client `message` as an ERROR and
  // closes every connection; for shutting down.
  void close_all(const std::string& message);

  // An action of a bot at `table`, through the same path as a human's.
  void apply_bot_action(TableId table, ClientId id, const Json& action);
  // What the server did on its own at `table` (a turn it played for an idle person).
  void deliver(TableId table, const Outcome& outcome);

 private:
  // Accepts with Qt, which also reports when accepting fails, and hands each
  // new descriptor over instead of wrapping it in a QTcpSocket.
  class Listener : public QTcpServer {
   public:
    explicit Listener(GameServer& server) : server_(server) {}

   protected:
    void incomingConnection(qintptr descriptor) override { server_.accept_connection(static_cast<int>(descriptor)); }

   private:
    GameServer& server_;
  };

  // Connections are known to epoll by their number ("#7" in the log), which,
  // unlike a descriptor, is never given twice.
  using LinkId = std::uint64_t;

  struct Session {
    std::unique_ptr<TcpLink> link;
    LinkId id;
    ConnectionId connection;
    std::string peer;
    std::string ip;  // counted in per_address_
    std::unique_ptr<QTimer> name_timer;
    bool closing = false;
  };

  void accept_connection(int descriptor);
  // Sends `message` as an ERROR and closes once it is out, without a session.
  void refuse(std::unique_ptr<TcpLink> link, LinkId id, const std::string& peer, const std::string& reason,
              const std::string& message);
  // QTcpServer stops accepting after an error such as running out of file
  // descriptors; this logs it and accepts again shortly after.
  void accept_failed(QAbstractSocket::SocketError error);
  // Handles what epoll reports ready, a bounded number of events per call.
  void handle_events();
  void read(Session& s);
  // Sends what a session kept back once the kernel has room.
  void write_kept(Session& s);
  // Asks epoll to report `link` readable, and writable while it keeps output back.
  void watch(LinkId id, const TcpLink& link, int operation);
  // Writes and closes what the router asked for, and sets the lobby clock
  // for what the router holds back.
  void carry_out(const Effects& effects);
  // Sends the lobbies the router held back whose time has come.
  void flush_lobbies();
  // Only ever marks sessions for closing, so that no caller sees one vanish.
  void send(Session& s, const std::string& line);
  // Marks a session for closing and queues finish_closes: a read, send or
  // broadcast under way must not see a session or sessions_ change under
  // it. Only finish_closes removes sessions.
  void close_later(Session& s, const std::string& reason, bool graceful = false);
  // Runs only as a queued call from the event loop, when no read, send or
  // broadcast is under way; closes what was marked, and what the leave
  // messages it sends mark in turn.
  void finish_closes();
  // Keeps a connection without a session until its output is out and the
  // peer has seen the end of it (or a while has passed), so that an ERROR
  // sent last reaches the client rather than being cut off by a reset.
  void linger(std::unique_ptr<TcpLink> link, LinkId id);
  void handle_lingering(LinkId id, std::uint32_t events);
  void log_for(const Session& s, const std::string& text) const;

  NetOptions options_;
  Router router_;
  Listener listener_{*this};
  int epoll_ = -1;
  std::unique_ptr<QSocketNotifier> epoll_notifier_;
  std::unordered_map<LinkId, std::unique_ptr<Session>> sessions_;
  std::unordered_map<std::string, int> per_address_;  // sessions by peer IP
  std::unordered_map<ConnectionId, Session*> by_connection_;
  std::unordered_map<LinkId, std::unique_ptr<TcpLink>> lingering_;
  struct PendingClose {
    LinkId id;
    bool graceful;
  };
  std::vector<PendingClose> to_close_;
  bool close_queued_ = false;
  LinkId connection_counter_ = 0;
  bool accept_failing_ = false;
  QTimer lobby_timer_;  // runs while the router holds a lobby back (Router::next_due)
  std::string input_;  // what one read takes from one connection
};

}  // namespace wurlix::server
