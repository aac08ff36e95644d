#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace prometheus {
class Exposer;
class Registry;
}  // namespace prometheus

namespace wurlix::server {

// Where --metrics serves: an IPv4 address and a port.
struct MetricsAddress {
  std::string host;  // "127.0.0.1"
  int port = 0;      // 0: a free one, chosen when it listens
  // "127.0.0.1:9100"
  std::string with_port(int actual_port) const;
};

// Reads "ADDRESS:PORT", ":PORT" or "PORT" (the last two on loopback only, so
// that nobody exposes the metrics by accident); "localhost" is 127.0.0.1.
// nullopt for anything else (IPv6 too, which the HTTP server underneath is
// built without), or a port beyond 65535.
std::optional<MetricsAddress> parse_metrics_address(std::string_view text);

// GET /metrics in Prometheus's text format, served from threads of its own,
// so that a slow scraper never holds up the event loop: a scrape reads the
// registry's atomics while the loop goes on counting.
class MetricsEndpoint {
 public:
  // Listens at once; throws std::runtime_error saying why when it cannot
  // (the port is taken, the address is not this computer's).
  MetricsEndpoint(const MetricsAddress& address, const std::shared_ptr<prometheus::Registry>& registry);
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // The address it listens on, its port chosen if it was 0: "127.0.0.1:9100".
  std::string where() const { return where_; }

 private:
  std::unique_ptr<prometheus::Exposer> exposer_;
  std::string where_;
};

}  // namespace wurlix::server
