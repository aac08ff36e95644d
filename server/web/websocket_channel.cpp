/*
 * Runs one WebSocket connection's framing in memory, on top of a wslay event context. receive
 * lends the incoming bytes to that context, whose callbacks meter the frames, collect text
 * messages as lines and refuse what is not allowed; what wslay then has to send goes out through
 * flush_control. Outgoing lines bypass wslay and are framed by hand into the caller's buffer. The
 * pointers to the caller's input, result and output are set only for the length of one call, and a
 * sent close frame ends the traffic in both directions.
 */
#include "server/web/websocket_channel.hpp"

#include <wslay/wslay.h>

#include <algorithm>
#include <new>

namespace wurlix::server {

namespace {

WebSocketChannel& channel_of(void* user_data) { return *static_cast<WebSocketChannel*>(user_data); }

// A server frame carries no mask: FIN, the opcode, the length in 1, 3 or 9 bytes.
void append_frame_header(std::string& out, std::uint8_t opcode, std::size_t length) {
  // FIN is set in every header, so each message is a single frame; a text frame starts with 0x81.
  out += static_cast<char>(0x80 | opcode);
  if (length < 126) {
    out += static_cast<char>(length);
  } else if (length <= 0xffff) {
    // 126 announces a 16-bit length, high byte first: 300 is sent as 126, 1, 44. A length of 125
    // still fits the single byte above.
    out += static_cast<char>(126);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xff);
  } else {
    // The cast to 64 bits keeps the shift by 56 defined where size_t is only 32 bits wide.
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((static_cast<std::uint64_t>(length) >> shift) & 0xff);
  }
}

std::string code_text(std::uint16_t code) {
  switch (code) {
    case WSLAY_CODE_NORMAL_CLOSURE: return "1000";
    case WSLAY_CODE_GOING_AWAY: return "1001, going away";
    case WSLAY_CODE_PROTOCOL_ERROR: return "1002, a protocol error";
    case WSLAY_CODE_UNSUPPORTED_DATA: return "1003, unsupported data";
    case WSLAY_CODE_NO_STATUS_RCVD: return "no status";
    case WSLAY_CODE_INVALID_FRAME_PAYLOAD_DATA: return "1007, text not in UTF-8";
    case WSLAY_CODE_POLICY_VIOLATION: return "1008, a policy violation";
    case WSLAY_CODE_MESSAGE_TOO_BIG: return "1009, a message too long";
    default: return std::to_string(code);
  }
}

}  // namespace

// wslay's callbacks, reaching the channel through its user data.
struct WebSocketCallbacks {
  // Copies out as much of input_ as fits and drops it from the view. Once input_ is empty,
  // WSLAY_ERR_WOULDBLOCK tells wslay to stop without failing; a frame cut off there goes on with
  // the next receive.
  static ssize_t receive(wslay_event_context_ptr context, std::uint8_t* buffer, std::size_t length, int,
                         void* user_data) {
    WebSocketChannel& c = channel_of(user_data);
    if (c.input_.empty()) {
      wslay_event_set_error(context, WSLAY_ERR_WOULDBLOCK);
      return -1;
    }
    const std::size_t taken = std::min(length, c.input_.size());
    std::copy_n(c.input_.data(), taken, buffer);
    c.input_.remove_prefix(taken);
    return static_cast<ssize_t>(taken);
  }

  // Needs sending_, which only flush_control sets. Reporting the full length means wslay has no
  // partly sent frame to resume later.
  static ssize_t send(wslay_event_context_ptr, const std::uint8_t* data, std::size_t length, int, void* user_data) {
    WebSocketChannel& c = channel_of(user_data);
    c.sending_->append(reinterpret_cast<const char*>(data), length);
    return static_cast<ssize_t>(length);
  }

  static void frame_start(wslay_event_context_ptr, const wslay_event_on_frame_recv_start_arg*, void* user_data) {
    WebSocketChannel& c = channel_of(user_data);
    // Any frame shows the client alive, whether or not it answers a ping.
    c.last_heard_ = c.now_;
    c.ping_unanswered_ = false;
    const std::chrono::duration<double> passed = c.now_ - c.allowance_at_;
    c.allowance_at_ = c.now_;
    // The refill is capped before this frame is paid for: 100 frames at one instant bring a full
    // allowance to 0, and the 101st makes it -1 and is refused. From 0, half a second earns 10
    // frames. Frames within one receive share now_, so they earn nothing between them.
    c.frame_allowance_ = std::min<double>(WebSocketChannel::kFrameBurst,
                                          c.frame_allowance_ + passed.count() * WebSocketChannel::kFramesPerSecond);
    c.frame_allowance_ -= 1;
    if (c.frame_allowance_ < 0) c.refuse(WSLAY_CODE_POLICY_VIOLATION, "sent frames faster than a page does");
  }

  static void message(wslay_event_context_ptr, const wslay_event_on_msg_recv_arg* arg, void* user_data) {
    WebSocketChannel& c = channel_of(user_data);
    // A frame refused in frame_start can still arrive here as a message; its text must not reach
    // the lines.
    if (!c.refusal_.empty()) return;
    switch (arg->opcode) {
      case WSLAY_TEXT_FRAME: {
        const std::string_view text(reinterpret_cast<const char*>(arg->msg), arg->msg_length);
        // One message is one line: a newline inside would make it two.
        if (text.find_first_of("\r\n") != std::string_view::npos)
          return c.refuse(WSLAY_CODE_POLICY_VIOLATION, "sent a message of more than one line");
        c.received_->lines.append(text);
        c.received_->lines += '\n';
        break;
      }
      case WSLAY_BINARY_FRAME:
        return c.refuse(WSLAY_CODE_UNSUPPORTED_DATA, "sent a binary message");
      default:
        break;  // pings and closes: wslay answers them; a pong counted as it began
    }
  }
};

// wslay keeps `this` as its user data, so the channel must stay at one address and cannot be
// copied. If the context cannot be made the constructor throws, so the other methods can count on
// having one.
WebSocketChannel::WebSocketChannel(std::size_t max_message, Clock::time_point now)
    : now_(now), allowance_at_(now), last_heard_(now) {
  wslay_event_callbacks callbacks{};
  callbacks.recv_callback = &WebSocketCallbacks::receive;
  callbacks.send_callback = &WebSocketCallbacks::send;
  callbacks.on_frame_recv_start_callback = &WebSocketCallbacks::frame_start;
  callbacks.on_msg_recv_callback = &WebSocketCallbacks::message;
  if (wslay_event_context_server_init(&context_, &callbacks, this) != 0) throw std::bad_alloc();
  wslay_event_config_set_max_recv_msg_length(context_, max_message);
}

WebSocketChannel::~WebSocketChannel() { wslay_event_context_free(context_); }

// The first refusal wins, so the logged reason and the close code belong together. This runs
// inside wslay's callbacks: the close is only queued here and goes out when receive flushes.
void WebSocketChannel::refuse(std::uint16_t code, std::string why) {
  if (!refusal_.empty()) return;
  refusal_ = std::move(why);
  wslay_event_queue_close(context_, code, nullptr, 0);
  wslay_event_shutdown_read(context_);
}

void WebSocketChannel::flush_control(std::string& out) {
  sending_ = &out;
  // The send callback takes everything, so whole frames go out or none.
  if (wslay_event_want_write(context_)) wslay_event_send(context_);
  sending_ = nullptr;
}

void WebSocketChannel::receive(std::string_view bytes, Clock::time_point now, Received& out) {
  if (ended() || !wslay_event_want_read(context_)) return;
  input_ = bytes;
  received_ = &out;
  now_ = now;
  // wslay answers malformed input itself by queueing a close and returning 0, which leaves
  // refusal_ empty; end_reason then goes by the code sent.
  if (wslay_event_recv(context_) != 0 && refusal_.empty()) {
    refusal_ = "broke the WebSocket protocol";
    wslay_event_shutdown_read(context_);
  }
  // The view and the pointer refer to the caller's objects, so neither may outlive this call.
  input_ = {};
  received_ = nullptr;
  flush_control(out.to_send);
}

// Each frame is complete in `out` before the next begins, so control frames from flush_control
// fall between messages, not inside one. "a\n\nb" becomes three messages, the second empty; a last
// line without a newline is sent too.
void WebSocketChannel::frame_lines(std::string_view lines, std::string& out) const {
  if (ended()) return;
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    const std::string_view line = lines.substr(0, end);
    append_frame_header(out, WSLAY_TEXT_FRAME, line.size());
    out.append(line);
    if (end == std::string_view::npos) break;
    lines.remove_prefix(end + 1);
  }
}

// With idle_after at 30 s, a client silent since 0 is pinged at 30 and, if still silent, reported
// as unanswered at 60. Any frame in between resets both the clock and the flag in frame_start.
bool WebSocketChannel::ping_if_idle(Clock::time_point now, std::chrono::milliseconds idle_after, std::string& out,
                                    bool& unanswered) {
  unanswered = false;
  if (ended() || now - last_heard_ < idle_after) return false;
  if (ping_unanswered_) {
    unanswered = true;
    return true;
  }
  const wslay_event_msg ping{WSLAY_PING, nullptr, 0};
  if (wslay_event_queue_msg(context_, &ping) != 0) return false;
  ping_unanswered_ = true;
  last_heard_ = now;  // the answer has as long again
  flush_control(out);
  return true;
}

void WebSocketChannel::close(std::uint16_t code, std::string_view reason, std::string& out) {
  if (ended()) return;
  // A control frame carries at most 125 bytes and the code takes two of them, which leaves 123 for
  // the reason.
  wslay_event_queue_close(context_, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                          std::min<std::size_t>(reason.size(), 123));
  flush_control(out);
}

// Once close() has sent its frame, receive ignores the client's answer, so a close begun on this
// side does not count as the client's.
bool WebSocketChannel::closed_by_client() const {
  return refusal_.empty() && wslay_event_get_close_received(context_) != 0;
}

bool WebSocketChannel::ended() const { return wslay_event_get_close_sent(context_) != 0; }

// The order matters: a refusal comes first, then the client's close frame, since the reply to it
// sets a sent code as well. What remains is known only by the code sent, whether wslay chose it
// for bad input or it was passed to close().
std::string WebSocketChannel::end_reason() const {
  if (!refusal_.empty()) return refusal_ + " (closed with " + code_text(wslay_event_get_status_code_sent(context_)) + ")";
  if (wslay_event_get_close_received(context_))
    return "closed the WebSocket (" + code_text(wslay_event_get_status_code_received(context_)) + ")";
  const std::uint16_t sent = wslay_event_get_status_code_sent(context_);
  switch (sent) {
    case WSLAY_CODE_PROTOCOL_ERROR:
      return "broke the WebSocket protocol: an unmasked or malformed frame (closed with 1002)";
    case WSLAY_CODE_INVALID_FRAME_PAYLOAD_DATA:
      return "sent text that is not UTF-8 (closed with 1007)";
    case WSLAY_CODE_MESSAGE_TOO_BIG:
      return "sent a message longer than a line may be (closed with 1009)";
    default:
      return "the WebSocket ended (" + code_text(sent) + ")";
  }
}

}  // namespace wurlix::server
