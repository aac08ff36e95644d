#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

namespace wurlix::server {

// Why a connection was turned away before it sat at a table.
enum class RefusalReason {
  server_full,              // --max-connections
  per_address_limit,        // --max-per-address
  new_per_address_rate,     // --max-new-per-address
  descriptors_exhausted,    // no descriptor left to accept it
  name_refused,             // a bad name line (characters, length, a reserved name)
  tables_limit,             // --max-tables
  tables_per_address_limit,  // --max-tables-per-address
  proxy_header               // a PROXY header missing, from an untrusted address, or malformed
};
inline constexpr std::size_t kRefusalReasonCount = 8;

// How a connection reached the server: the game's own TCP port, or the web
// listener (HTTP and WebSocket).
enum class Transport { tcp, web };
inline constexpr std::size_t kTransportCount = 2;
// "tcp" or "web", as the log and the metrics' label name it.
const char* transport_name(Transport transport);

// Everything wurlix-server counts for Prometheus, resolved once: the event
// loop and the store thread only add or set through these references, which
// are atomics (a histogram's observation takes a mutex held only by a scrape
// for as long as it copies the buckets). Whoever counts holds a Metrics*,
// null when the server runs without --metrics, and then counts nothing.
class Metrics {
 public:
  Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  const std::shared_ptr<prometheus::Registry>& registry() const { return registry_; }

 private:
  std::shared_ptr<prometheus::Registry> registry_;  // first: the references below point into it

 public:
  prometheus::Gauge& connections_open(Transport transport) {
    return *connections_open_[static_cast<std::size_t>(transport)];
  }
  prometheus::Gauge& tables_open;
  prometheus::Gauge& people_seated;
  prometheus::Gauge& people_watching;
  prometheus::Counter& games_started;
  prometheus::Counter& games_finished;
  prometheus::Counter& actions_over_budget;
  prometheus::Counter& input_lines;
  prometheus::Counter& input_bytes;
  prometheus::Counter& output_lines;
  prometheus::Counter& output_bytes;
  prometheus::Histogram& input_wait;  // seconds
  prometheus::Gauge& highscore_games_waiting;
  prometheus::Counter& highscore_write_failures;

  prometheus::Counter& refused(RefusalReason why, Transport transport) {
    return *refused_[static_cast<std::size_t>(transport)][static_cast<std::size_t>(why)];
  }

 private:
  std::array<prometheus::Gauge*, kTransportCount> connections_open_;
  std::array<std::array<prometheus::Counter*, kRefusalReasonCount>, kTransportCount> refused_;
};

}  // namespace wurlix::server
