#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct wslay_event_context;

namespace wurlix::server {

// One WebSocket connection's framing on the server's side, after the
// handshake: wslay reads the client's frames (masking required, fragments
// joined, text checked for UTF-8, pings answered, the close handshake) and
// this class turns each text message into one line, and lines into text
// messages. No I/O: bytes in, lines and bytes out.
class WebSocketChannel {
 public:
  using Clock = std::chrono::steady_clock;

  // Frames a client may send in a burst, and how many a second come back:
  // a person's page sends a few messages a second; a ping storm or endless
  // empty fragments spend it and end the connection.
  static constexpr int kFrameBurst = 100;
  static constexpr int kFramesPerSecond = 20;

  // `max_message`: the longest text message taken, a line's limit; a longer
  // one is refused with a close frame (1009) as its header announces it.
  WebSocketChannel(std::size_t max_message, Clock::time_point now);
  WebSocketChannel(const WebSocketChannel&) = delete;
  WebSocketChannel& operator=(const WebSocketChannel&) = delete;
  ~WebSocketChannel();

  struct Received {
    std::string lines;    // each text message with a newline after it
    std::string to_send;  // control frames to write now (pongs, a close)
  };
  // Takes what the client sent. Once the channel has ended (ended()), what
  // follows is ignored.
  void receive(std::string_view bytes, Clock::time_point now, Received& out);

  // Appends each newline-ended line of `lines` to `out` as one text message
  // (a line without its newline); nothing once a close frame is out.
  void frame_lines(std::string_view lines, std::string& out) const;

  // A ping when the client was silent since `idle_after`; true when one went
  // out, or one sent before is still unanswered (then `unanswered` is set).
  bool ping_if_idle(Clock::time_point now, std::chrono::milliseconds idle_after, std::string& out,
                    bool& unanswered);

  // Starts the close handshake with `code`, unless a close frame is out already.
  void close(std::uint16_t code, std::string_view reason, std::string& out);

  // A close frame went out: the connection ends once it is delivered.
  bool ended() const;
  // Why, for the log: who closed and with what code.
  std::string end_reason() const;
  // The client ended it with a close frame of its own, as a page does when it
  // leaves; otherwise it was refused for what it sent.
  bool closed_by_client() const;

 private:
  friend struct WebSocketCallbacks;
  void flush_control(std::string& out);
  void refuse(std::uint16_t code, std::string why);

  wslay_event_context* context_ = nullptr;
  // The bytes of the current receive, which wslay's read callback hands out.
  std::string_view input_;
  Received* received_ = nullptr;
  std::string* sending_ = nullptr;
  Clock::time_point now_;
  double frame_allowance_ = kFrameBurst;
  Clock::time_point allowance_at_;
  Clock::time_point last_heard_;
  bool ping_unanswered_ = false;
  std::string refusal_;  // our own reason for a close we started, for the log
};

}  // namespace wurlix::server
