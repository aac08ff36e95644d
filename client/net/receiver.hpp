#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

class QObject;

namespace wurlix {

class Connection;

// Measurement hooks for benchmarks, null in the program: called on the
// receiver thread when a line has been cut, and on the UI thread when a
// message's handling has ended. Set them before connecting.
namespace timing {
inline void (*line_cut)() = nullptr;
inline void (*message_handled)() = nullptr;
}  // namespace timing

// Far above any message of the game (a full game update is a few KiB); a
// server that sends more without a newline would otherwise make the client
// hold all of it in memory until it is killed.
inline constexpr std::size_t kMaxReceivedLineBytes = 16 * 1024 * 1024;

// The one thing a receiver thread shares with the UI thread. It carries each
// parsed message onto the event loop of `context` and hands it to `deliver`
// there; after the last one, the receiver's end goes to `ended` the same way.
// close() (UI thread) cuts it off: after it returns nothing more is posted,
// and what is already queued is dropped when it comes up, so a replaced
// connection's late messages, and its end, never reach the controller.
class MessageMailbox : public std::enable_shared_from_this<MessageMailbox> {
 public:
  using Deliver = std::function<void(nlohmann::ordered_json)>;
  using Ended = std::function<void()>;

  MessageMailbox(QObject* context, Deliver deliver, Ended ended = nullptr);

  void post(nlohmann::ordered_json msg);  // any thread
  void post_end();                        // any thread; the receiver's last post
  void close();                           // UI thread
  bool is_open();

 private:
  void queue(std::function<void()> call);        // with mutex_ held
  void deliver_now(nlohmann::ordered_json msg);  // UI thread

  std::mutex mutex_;
  QObject* context_;       // null once closed; guarded by mutex_
  const Deliver deliver_;  // called without the lock: it may open a modal box
  const Ended ended_;      // likewise
};

// The receiver loop: reads `connection` 1024 bytes at a time, cuts lines,
// decodes them and posts every message to `mailbox`. Ends when the peer
// closes, on a receive error, on invalid UTF-8 or invalid JSON, and when more
// than kMaxReceivedLineBytes arrive without a newline; then it posts its end.
void listen_to_server(std::shared_ptr<Connection> connection, std::shared_ptr<MessageMailbox> mailbox);

// Runs listen_to_server on a detached thread: it never holds the program open.
void start_receiver(std::shared_ptr<Connection> connection, std::shared_ptr<MessageMailbox> mailbox);

}  // namespace wurlix
