/*
 * Carries one connection from its first byte to its end and collects in a Step what the caller is
 * to forward, send and log. Bytes gather in `head_` until a whole request head is there, requests
 * are answered in turn, and an upgrade creates the channel that takes over all later input.
 * `ended_` outlives the single step, so calls after the end do nothing.
 */
#include "server/web/web_connection.hpp"

namespace wurlix::server {

WebConnection::WebConnection(const WebFiles& files, const WebPolicy& policy, std::size_t max_line)
    : files_(files), policy_(policy), max_line_(max_line) {}

void WebConnection::receive(std::string_view bytes, Clock::time_point now, Step& step) {
  if (ended_ || step.end) return;
  take(bytes, now, step);
  ended_ = step.end;
}

void WebConnection::take(std::string_view bytes, Clock::time_point now, Step& step) {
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

void WebConnection::refuse_request(int status, std::string why, std::string_view fault, Step& step) {
  step.reply += refuse_head(status, fault).bytes;
  step.end = true;
  step.refused = true;
  step.why = std::move(why);
}

void WebConnection::take_requests(Clock::time_point now, Step& step) {
  while (!head_.empty() && !step.end) {
    // Checked between requests, so the reply may pass the limit by one answer: an answer is not
    // cut short.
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
      case HttpHeadParse::Status::malformed:
        return refuse_request(400, "sent a malformed HTTP request (" + parse.fault + ")", parse.fault, step);
      case HttpHeadParse::Status::too_large:
        return refuse_request(431, "sent an HTTP request head too large (" + parse.fault + ")", parse.fault, step);
      case HttpHeadParse::Status::complete:
        break;
    }
    ++requests_;
    WebAnswer answer = answer_request(parse.head, files_, policy_);
    step.reply += answer.bytes;
    std::string rest = head_.substr(parse.length);
    head_.clear();
    // answer_request closes the connection with each refusal, so the end follows below and keeps
    // this `why`.
    if (!answer.refusal.empty()) {
      step.why = "refused (" + std::to_string(answer.status) + "): " + answer.refusal;
      step.refused = true;
    }
    if (answer.upgrade) {
      // Set before the leftover bytes are taken: take() looks at `channel_` and would otherwise
      // append the frames to `head_` as HTTP.
      channel_ = std::make_unique<WebSocketChannel>(max_line_, now);
      step.upgraded = true;
      // Frames a client sent right behind its request belong to the WebSocket.
      if (!rest.empty()) take(rest, now, step);
      return;
    }
    // The 100th request is still answered; whatever was sent behind it is dropped with `rest`.
    if (answer.close_after || requests_ >= kMaxRequests) {
      step.end = true;
      if (step.why.empty()) step.why = "served " + std::to_string(requests_) + " HTTP request(s)";
      return;
    }
    head_ = std::move(rest);
  }
}

}  // namespace wurlix::server
