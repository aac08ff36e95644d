#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "server/web/web_answer.hpp"
#include "server/web/web_files.hpp"
#include "server/web/websocket_channel.hpp"

namespace wurlix::server {

// What one connection to the web listener is, from its first byte: HTTP
// requests for the web client's files, then, once a request upgrades it, a
// WebSocket whose text messages are the game's lines. Bytes in; lines for the
// router and bytes for the socket out. It owns no socket and no clock.
class WebConnection {
 public:
  using Clock = WebSocketChannel::Clock;

  // Requests one connection may make before it is closed: a page loads a
  // handful of files, a reload as many again.
  static constexpr int kMaxRequests = 100;
  // The most output one batch of requests may make before the connection
  // stops asking: a client that requests a file over and over in one packet
  // gets the first few.
  static constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

  // `files` and `policy` outlive the connection.
  WebConnection(const WebFiles& files, const WebPolicy& policy, std::size_t max_line);

  struct Step {
    std::string lines;   // game lines for the router (only once upgraded)
    std::string reply;   // bytes for the socket, in order
    bool end = false;    // the connection ends once `reply` is out
    std::string why;     // for the log: why it ends, or what was refused
    bool refused = false;  // it ends refused (a bad request, a broken frame), not as a browser ends it
    bool upgraded = false;  // the WebSocket began in this step
  };
  // Takes what the client sent; once a step has ended the connection,
  // whatever follows is ignored.
  void receive(std::string_view bytes, Clock::time_point now, Step& step);

  bool upgraded() const { return channel_ != nullptr; }
  WebSocketChannel* channel() { return channel_.get(); }
  // Requests answered so far; for the log.
  int requests() const { return requests_; }

 private:
  void take(std::string_view bytes, Clock::time_point now, Step& step);
  void take_requests(Clock::time_point now, Step& step);
  // Answers a head that could not be read with `status` and ends the connection.
  void refuse_request(int status, std::string why, std::string_view fault, Step& step);

  const WebFiles& files_;
  const WebPolicy& policy_;
  std::size_t max_line_;
  std::string head_;  // what arrived of the request heads not yet answered
  int requests_ = 0;
  bool ended_ = false;
  std::unique_ptr<WebSocketChannel> channel_;
};

}  // namespace wurlix::server
