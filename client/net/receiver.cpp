#include "client/net/receiver.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <QMetaObject>
#include <QObject>

#include "client/net/connection.hpp"
#include "core/wire/framing.hpp"

namespace wurlix {

namespace {

// Qt hands a queued call from the receiver thread to the UI thread under a
// lock of its own that ThreadSanitizer cannot see, so the call's captures,
// written on one thread and read on the other, would look like a race. This
// lock is held while the call is made and posted, and taken once more before
// it runs: that makes the order visible. One uncontended lock per message.
std::mutex& handoff_mutex() {
  static std::mutex mutex;
  return mutex;
}

struct HandedOver {
  std::function<void()> call;
  void operator()() {
    { std::lock_guard lock(handoff_mutex()); }
    call();
  }
};

}  // namespace

MessageMailbox::MessageMailbox(QObject* context, Deliver deliver, Ended ended)
    : context_(context), deliver_(std::move(deliver)), ended_(std::move(ended)) {}

void MessageMailbox::queue(std::function<void()> call) {
  if (context_ == nullptr) return;
  std::lock_guard lock(handoff_mutex());
  QMetaObject::invokeMethod(context_, HandedOver{std::move(call)}, Qt::QueuedConnection);
}

void MessageMailbox::post(nlohmann::ordered_json msg) {
  // The lock is held while posting so that close() cannot return, and the
  // context be destroyed, in the middle of a post.
  std::lock_guard lock(mutex_);
  queue([self = shared_from_this(), msg = std::move(msg)]() mutable { self->deliver_now(std::move(msg)); });
}

void MessageMailbox::post_end() {
  std::lock_guard lock(mutex_);
  queue([self = shared_from_this()] {
    if (self->is_open() && self->ended_) self->ended_();
  });
}

void MessageMailbox::close() {
  std::lock_guard lock(mutex_);
  context_ = nullptr;
}

bool MessageMailbox::is_open() {
  std::lock_guard lock(mutex_);
  return context_ != nullptr;
}

void MessageMailbox::deliver_now(nlohmann::ordered_json msg) {
  if (is_open()) deliver_(std::move(msg));
  if (timing::message_handled != nullptr) timing::message_handled();
}

namespace {

// Returns when the peer closes, a receive fails or a line is refused.
void receive_lines(Connection& connection, MessageMailbox& mailbox) {
  wire::LineSplitter splitter;
  char buffer[1024];
  for (;;) {
    const ssize_t n = connection.receive(buffer, sizeof buffer);
    if (n <= 0) return;
    splitter.append(std::string_view(buffer, static_cast<std::size_t>(n)));
    while (std::optional<std::string> line = splitter.take_line()) {
      if (line->size() > kMaxReceivedLineBytes) return;
      if (timing::line_cut != nullptr) timing::line_cut();
      wire::DecodedLine decoded = wire::decode_line(*line);
      if (decoded.status == wire::LineStatus::blank) continue;
      if (decoded.status != wire::LineStatus::message) return;
      mailbox.post(std::move(decoded.value));
    }
    if (splitter.pending_bytes() > kMaxReceivedLineBytes) return;
  }
}

}  // namespace

void listen_to_server(std::shared_ptr<Connection> connection, std::shared_ptr<MessageMailbox> mailbox) {
  try {
    receive_lines(*connection, *mailbox);
  } catch (...) {
    // Out of memory or a failed post: the receiver ends as on any failure.
  }
  try {
    mailbox->post_end();
  } catch (...) {
    // Out of memory: the end goes untold.
  }
}

void start_receiver(std::shared_ptr<Connection> connection, std::shared_ptr<MessageMailbox> mailbox) {
  std::thread(listen_to_server, std::move(connection), std::move(mailbox)).detach();
}

}  // namespace wurlix
