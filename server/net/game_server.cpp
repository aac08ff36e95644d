#include "server/net/game_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/wire/wire_json.hpp"
#include "server/net/keepalive.hpp"
#include "server/net/log.hpp"
#include "server/net/table_host.hpp"

namespace wurlix::server {

namespace {

// What one connection may deliver per pass of the loop; the rest stays in
// the kernel for the next pass, so one flood cannot starve the others.
constexpr std::size_t kReadLimit = 64 * 1024;
// Ready connections handled per pass of the loop; more are reported again
// on the next pass, since epoll is level-triggered.
constexpr int kEventsPerPass = 256;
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

// The peer's address and port as Qt would report them.
std::pair<QHostAddress, quint16> peer_of(int descriptor) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return {};
  quint16 port = 0;
  if (storage.ss_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
  if (storage.ss_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6&>(storage).sin6_port);
  return {QHostAddress(reinterpret_cast<const sockaddr*>(&storage)), port};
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
          {options.budget, options.max_tables}, [](const std::string& text) { log_line(text); }),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  epoll_notifier_ = std::make_unique<QSocketNotifier>(epoll_, QSocketNotifier::Read);
  connect(epoll_notifier_.get(), &QSocketNotifier::activated, this, &GameServer::handle_events);
  connect(&listener_, &QTcpServer::acceptError, this, &GameServer::accept_failed);
  lobby_timer_.setSingleShot(true);
  // A coarse timer may fire a few milliseconds early, find nothing due, and go again.
  lobby_timer_.setTimerType(Qt::PreciseTimer);
  connect(&lobby_timer_, &QTimer::timeout, this, &GameServer::flush_lobbies);
}

GameServer::~GameServer() {
  epoll_notifier_.reset();
  sessions_.clear();
  lingering_.clear();
  ::close(epoll_);
}

bool GameServer::listen(const QHostAddress& address, quint16 port) {
  return listener_.listen(address, port);
}

void GameServer::close_all(const std::string& message) {
  listener_.close();
  const std::string line = wire::write_line(error_message(message));
  for (auto& [id, session] : sessions_) {
    TcpLink& link = *session->link;
    link.discard_input(kReadLimit);
    link.write(line);
    link.flush();  // into the kernel, which delivers it after the close
    log_for(*session, "closed: the server stops");
  }
  sessions_.clear();
  lingering_.clear();
  by_connection_.clear();
  per_address_.clear();
  to_close_.clear();
}

void GameServer::log_for(const Session& s, const std::string& text) const {
  log_line(s.peer + " " + text);
}

void GameServer::watch(LinkId id, const TcpLink& link, int operation) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | (link.unsent() > 0 ? EPOLLOUT : 0u);
  event.data.u64 = id;
  if (::epoll_ctl(epoll_, operation, link.descriptor(), &event) != 0 && operation == EPOLL_CTL_ADD)
    log_line("#" + std::to_string(id) + " cannot be watched: " + std::strerror(errno));
}

void GameServer::refuse(std::unique_ptr<TcpLink> link, LinkId id, const std::string& peer, const std::string& reason,
                        const std::string& message) {
  log_line(peer + " refused: " + reason);
  link->write(wire::write_line(error_message(message)));
  // A refusal gives its descriptor back as soon as the ERROR is with the
  // kernel: a burst of them must not hold every descriptor for seconds.
  link->discard_input(kReadLimit);
  if (link->unsent() > 0) linger(std::move(link), id);
}

void GameServer::accept_failed(QAbstractSocket::SocketError) {
  // One line per run of failures: they repeat every retry until descriptors free up.
  if (!accept_failing_)
    log_line("cannot accept connections: " + listener_.errorString().toStdString() + "; retrying every " +
             std::to_string(kAcceptRetry.count()) + " ms");
  accept_failing_ = true;
  QTimer::singleShot(kAcceptRetry, this, [this] { listener_.resumeAccepting(); });
}

void GameServer::accept_connection(int descriptor) {
  if (accept_failing_) {
    accept_failing_ = false;
    log_line("accepting connections again");
  }
  auto link = std::make_unique<TcpLink>(descriptor);
  ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK);
  const LinkId id = ++connection_counter_;
  const auto [address, port] = peer_of(descriptor);
  std::string peer = "[";
  peer.append(address.toString().toStdString()).append(":").append(std::to_string(port));
  peer.append(" #").append(std::to_string(id)).append("]");
  if (static_cast<int>(sessions_.size()) >= options_.max_connections) {
    refuse(std::move(link), id, peer, "the server is full", "Der Server ist voll.");
    return;
  }
  std::string ip = peer_ip(address);
  if (per_address_[ip] >= options_.max_per_address) {
    refuse(std::move(link), id, peer, "too many connections from " + address.toString().toStdString(),
           "Zu viele Verbindungen von deiner Adresse (höchstens " + std::to_string(options_.max_per_address) + ").");
    return;
  }
  if (!enable_dead_peer_detection(descriptor)) log_line(peer + " keepalive not set: " + std::strerror(errno));
  // Many small lines: without this, Nagle's algorithm holds each broadcast
  // back until the previous one is acknowledged (tens of milliseconds).
  const int on = 1;
  ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  auto session = std::make_unique<Session>();
  session->link = std::move(link);
  session->id = id;
  session->connection = router_.open(ip, peer);
  session->peer = peer;
  session->ip = ip;
  ++per_address_[ip];
  session->name_timer = std::make_unique<QTimer>();
  session->name_timer->setSingleShot(true);
  connect(session->name_timer.get(), &QTimer::timeout, this, [this, id] {
    if (auto it = sessions_.find(id); it != sessions_.end()) close_later(*it->second, "no name in time");
  });
  session->name_timer->start(options_.name_timeout);
  watch(id, *session->link, EPOLL_CTL_ADD);
  by_connection_[session->connection] = session.get();
  sessions_.emplace(id, std::move(session));
  log_line(peer + " connected");
}

void GameServer::handle_events() {
  epoll_event events[kEventsPerPass];
  int ready;
  do {
    ready = ::epoll_wait(epoll_, events, kEventsPerPass, 0);
  } while (ready < 0 && errno == EINTR);
  for (int i = 0; i < ready; ++i) {
    const LinkId id = events[i].data.u64;
    const std::uint32_t what = events[i].events;
    auto it = sessions_.find(id);
    if (it == sessions_.end()) {
      handle_lingering(id, what);
      continue;
    }
    Session& s = *it->second;
    if (what & EPOLLOUT) write_kept(s);
    // Errors and hang-ups show themselves to the read, after any input still there.
    if (what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) read(s);
  }
}

void GameServer::read(Session& s) {
  if (s.closing) return;
  input_.resize(kReadLimit);
  std::size_t got = 0;
  const TcpLink::ReadEnd end = s.link->read(input_.data(), input_.size(), got);
  if (got > 0) {
    // All that is there is one batch, so that what it changes goes out once.
    const bool named_before = router_.joined(s.connection);
    Effects effects;
    router_.receive(s.connection, std::string_view(input_.data(), got), Clock::now(), effects);
    if (!named_before && (router_.joined(s.connection) || !effects.closes.empty())) s.name_timer->stop();
    carry_out(effects);
  }
  if (end != TcpLink::ReadEnd::more_later) close_later(s, "disconnected");
}

void GameServer::write_kept(Session& s) {
  if (s.closing) return;
  if (!s.link->flush()) {
    close_later(s, "disconnected");
  } else if (s.link->unsent() == 0) {
    watch(s.id, *s.link, EPOLL_CTL_MOD);
  }
}

void GameServer::apply_bot_action(TableId table, ClientId id, const Json& action) {
  Effects effects;
  router_.act_for(table, id, action, Clock::now(), effects);
  carry_out(effects);
}

void GameServer::deliver(TableId table, const Outcome& outcome) {
  Effects effects;
  router_.deliver(table, outcome, Clock::now(), effects);
  carry_out(effects);
}

void GameServer::flush_lobbies() {
  Effects effects;
  router_.flush_due(Clock::now(), effects);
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
  if (const auto due = router_.next_due()) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
    lobby_timer_.start(std::max(wait, std::chrono::milliseconds(0)));
  } else {
    lobby_timer_.stop();
  }
}

void GameServer::send(Session& s, const std::string& line) {
  if (s.closing) return;
  TcpLink& link = *s.link;
  const bool was_waiting = link.unsent() > 0;
  if (!link.write(line)) {
    close_later(s, "disconnected");
    return;
  }
  // Output piles up only while the kernel's buffer is full; before judging
  // the client slow, give the kernel what it takes now.
  if (link.unsent() > kMaxUnsentBytes && !link.flush()) {
    close_later(s, "disconnected");
    return;
  }
  if (link.unsent() > kMaxUnsentBytes) {
    close_later(s, "more than 1 MiB of output unsent");
    return;
  }
  if (!was_waiting && link.unsent() > 0) watch(s.id, link, EPOLL_CTL_MOD);
}

void GameServer::close_later(Session& s, const std::string& reason, bool graceful) {
  if (s.closing) return;
  s.closing = true;
  log_for(s, reason);
  // Nothing more is read or written until finish_closes, so epoll need not
  // report it; a hang-up would be reported on every pass until then.
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, s.link->descriptor(), nullptr);
  to_close_.push_back({s.id, graceful});
  if (!close_queued_) {
    close_queued_ = true;
    QMetaObject::invokeMethod(this, &GameServer::finish_closes, Qt::QueuedConnection);
  }
}

void GameServer::finish_closes() {
  while (!to_close_.empty()) {
    const PendingClose pending = to_close_.front();
    to_close_.erase(to_close_.begin());
    auto it = sessions_.find(pending.id);
    if (it == sessions_.end()) continue;
    std::unique_ptr<Session> session = std::move(it->second);
    sessions_.erase(it);

    // Otherwise the connection ends with the session, at the end of this round.
    if (pending.graceful) linger(std::move(session->link), session->id);
    by_connection_.erase(session->connection);
    if (auto count = per_address_.find(session->ip); count != per_address_.end() && --count->second == 0)
      per_address_.erase(count);
    Effects effects;
    router_.close(session->connection, Clock::now(), effects);
    carry_out(effects);  // may queue further closes, handled by this loop
    log_line(session->peer + " closed");
  }
  close_queued_ = false;
}

void GameServer::linger(std::unique_ptr<TcpLink> link, LinkId id) {
  if (link->unsent() == 0) link->shut_down_writing();
  watch(id, *link, EPOLL_CTL_ADD);
  lingering_.emplace(id, std::move(link));
  QTimer::singleShot(kGracefulCloseMs, this, [this, id] { lingering_.erase(id); });
}

void GameServer::handle_lingering(LinkId id, std::uint32_t events) {
  auto it = lingering_.find(id);
  if (it == lingering_.end()) return;
  TcpLink& link = *it->second;
  if (events & EPOLLOUT) {
    if (!link.flush()) {
      lingering_.erase(it);
      return;
    }
    if (link.unsent() == 0) {
      link.shut_down_writing();
      watch(id, link, EPOLL_CTL_MOD);
    }
  }
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    // What the peer still sends is dropped; its end of stream ends the wait.
    if (link.discard_input(kReadLimit) != TcpLink::ReadEnd::more_later) lingering_.erase(it);
  }
}

}  // namespace wurlix::server
