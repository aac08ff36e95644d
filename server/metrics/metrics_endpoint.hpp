#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace prometheus {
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
// nullopt for anything else (IPv6 too), or a port beyond 65535.
std::optional<MetricsAddress> parse_metrics_address(std::string_view text);

// GET /metrics in Prometheus's text format, served by a thread of its own, so
// that a scraper never holds up the event loop: a scrape reads the registry's
// atomics while the loop goes on counting.
//
// The thread waits on every connection at once, so a slow one holds up no
// other; what a connection may hold is bounded all the same: its request head
// must be in within kHeadDeadline of its accept, however it trickles in, its
// answer taken within kConnectionDeadline, and beyond kMaxConnections at once a
// newcomer is closed at its accept. One answer per connection, then it closes.
class MetricsEndpoint {
 public:
  static constexpr int kMaxConnections = 8;
  static constexpr std::chrono::milliseconds kHeadDeadline{2000};
  static constexpr std::chrono::milliseconds kConnectionDeadline{10000};
  static constexpr std::size_t kMaxHeadBytes = 8192;
  // Descriptors it holds at most: its connections, the one closed at its
  // accept, the listening socket and the thread's wake-up.
  static constexpr int kDescriptors = kMaxConnections + 3;

  // Listens at once; throws std::runtime_error saying why when it cannot
  // (the port is taken, the address is not this computer's).
  MetricsEndpoint(const MetricsAddress& address, std::shared_ptr<prometheus::Registry> registry);
  // Closes every connection and ends the thread.
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // The address it listens on, its port chosen if it was 0: "127.0.0.1:9100".
  std::string where() const { return where_; }

 private:
  void serve();

  std::shared_ptr<prometheus::Registry> registry_;
  std::string where_;
  int listener_ = -1;
  int wake_ = -1;  // an eventfd: the destructor's stop
  std::thread thread_;
};

}  // namespace wurlix::server
