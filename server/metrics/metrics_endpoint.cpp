#include "server/metrics/metrics_endpoint.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <stdexcept>

#include <CivetServer.h>
#include <prometheus/exposer.h>
#include <prometheus/registry.h>

namespace wurlix::server {

namespace {

// Two are plenty for a scraper or two; a third would only idle.
constexpr std::size_t kServingThreads = 2;

std::optional<int> parse_port(std::string_view text) {
  int port = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || port < 0 || port > 65535)
    return std::nullopt;
  return port;
}

// What civetweb says while it starts; it starts on the thread that constructs
// the endpoint, and says nothing anyone reads otherwise.
thread_local std::string* start_messages = nullptr;

int keep_start_message(const mg_connection*, const char* message) {
  if (start_messages) {
    if (!start_messages->empty()) start_messages->append("; ");
    start_messages->append(message);
  }
  return 1;  // handled: nothing goes to standard error behind the log's back
}

}  // namespace

std::string MetricsAddress::with_port(int actual_port) const { return host + ":" + std::to_string(actual_port); }

std::optional<MetricsAddress> parse_metrics_address(std::string_view text) {
  const auto colon = text.rfind(':');
  std::string_view host = colon == std::string_view::npos ? std::string_view() : text.substr(0, colon);
  const std::optional<int> port = parse_port(colon == std::string_view::npos ? text : text.substr(colon + 1));
  if (!port) return std::nullopt;
  if (host.empty() || host == "localhost") return MetricsAddress{"127.0.0.1", *port};
  // IPv4 alone: Debian's civetweb is built without IPv6.
  in_addr bytes{};
  const std::string v4(host);
  if (inet_pton(AF_INET, v4.c_str(), &bytes) == 1) return MetricsAddress{v4, *port};
  return std::nullopt;
}

MetricsEndpoint::MetricsEndpoint(const MetricsAddress& address,
                                 const std::shared_ptr<prometheus::Registry>& registry) {
  CivetCallbacks callbacks;
  callbacks.log_message = keep_start_message;
  std::string messages;
  start_messages = &messages;
  try {
    exposer_ = std::make_unique<prometheus::Exposer>(address.with_port(address.port), kServingThreads, &callbacks);
  } catch (const std::exception& e) {
    start_messages = nullptr;
    throw std::runtime_error(messages.empty() ? e.what() : messages);
  }
  start_messages = nullptr;
  exposer_->RegisterCollectable(registry);
  const std::vector<int> ports = exposer_->GetListeningPorts();
  where_ = address.with_port(ports.empty() ? address.port : ports.front());
}

MetricsEndpoint::~MetricsEndpoint() = default;

}  // namespace wurlix::server
