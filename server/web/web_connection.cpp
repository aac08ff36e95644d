#include "server/web/web_connection.hpp"

namespace wurlix::server {

WebConnection::WebConnection(const WebFiles& files, const WebPolicy& policy, std::size_t max_line)
    : files_(files), policy_(policy), max_line_(max_line) {}

void WebConnection::receive(std::string_view bytes, Clock::time_point now, Step& step) {
  if (step.end) return;
  if (channel_) {
    WebSocketChannel::Received received;
    channel_->receive(bytes, now, received);
    step.lines += received.lines;
    step.reply += received.to_send;
    if (channel_->ended()) {
      step.end = true;
      step.why = channel_->end_reason();
      step.refused = !channel_->closed_by_client();
    }
    return;
  }
  head_.append(bytes);
  take_requests(now, step);
}

void WebConnection::take_requests(Clock::time_point now, Step& step) {
  while (!head_.empty() && !step.end) {
    if (step.reply.size() >= kMaxReplyBytes) {
      step.end = true;
      step.refused = true;
      step.why = "asked for more than " + std::to_string(kMaxReplyBytes >> 20) + " MiB at once";
      return;
    }
    const HttpHeadParse parse = parse_http_head(head_);
    switch (parse.status) {
      case HttpHeadParse::Status::incomplete:
        return;
      case HttpHeadParse::Status::malformed: {
        const WebAnswer answer = refuse_head(400, parse.fault);
        step.reply += answer.bytes;
        step.end = true;
        step.refused = true;
        step.why = "sent a malformed HTTP request (" + parse.fault + ")";
        return;
      }
      case HttpHeadParse::Status::too_large: {
        const WebAnswer answer = refuse_head(431, parse.fault);
        step.reply += answer.bytes;
        step.end = true;
        step.refused = true;
        step.why = "sent an HTTP request head too large (" + parse.fault + ")";
        return;
      }
      case HttpHeadParse::Status::complete:
        break;
    }
    ++requests_;
    WebAnswer answer = answer_request(parse.head, files_, policy_);
    step.reply += answer.bytes;
    std::string rest = head_.substr(parse.length);
    head_.clear();
    if (!answer.refusal.empty()) {
      step.why = "refused (" + std::to_string(answer.status) + "): " + answer.refusal;
      step.refused = true;
    }
    if (answer.upgrade) {
      channel_ = std::make_unique<WebSocketChannel>(max_line_, now);
      step.upgraded = true;
      // Frames a client sent right behind its request belong to the WebSocket.
      if (!rest.empty()) receive(rest, now, step);
      return;
    }
    if (answer.close_after || requests_ >= kMaxRequests) {
      step.end = true;
      if (step.why.empty()) step.why = "served " + std::to_string(requests_) + " HTTP request(s)";
      return;
    }
    head_ = std::move(rest);
  }
}

}  // namespace wurlix::server
