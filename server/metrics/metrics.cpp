#include "server/metrics/metrics.hpp"

#include <string>

namespace wurlix::server {

namespace {

prometheus::Gauge& gauge(prometheus::Registry& registry, const std::string& name, const std::string& help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(registry).Add({});
}

prometheus::Counter& counter(prometheus::Registry& registry, const std::string& name, const std::string& help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(registry).Add({});
}

// From a tenth of a millisecond (a loop at ease) to ten seconds (a loop that
// stood still): a stall shows in the upper buckets, whatever its length.
const prometheus::Histogram::BucketBoundaries kInputWaitBuckets{
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// The label values of wurlix_refusals_total, in the order of RefusalReason.
constexpr const char* kRefusalLabels[kRefusalReasonCount] = {
    "server_full",  "per_address_limit", "new_per_address_rate",    "descriptors_exhausted",
    "name_refused", "tables_limit",      "tables_per_address_limit", "proxy_header"};

constexpr const char* kTransportLabels[kTransportCount] = {"tcp", "web"};

}  // namespace

const char* transport_name(Transport transport) { return kTransportLabels[static_cast<std::size_t>(transport)]; }

Metrics::Metrics()
    : registry_(std::make_shared<prometheus::Registry>()),
      tables_open(gauge(*registry_, "wurlix_tables_open", "Tables open, the default table included")),
      people_seated(gauge(*registry_, "wurlix_people_seated",
                          "People (not bots) in a seat: of the game running or just over, or in a lobby among "
                          "those the next game seats")),
      people_watching(gauge(*registry_, "wurlix_people_watching", "People (not bots) at a table without a seat")),
      games_started(counter(*registry_, "wurlix_games_started_total", "Games started, restarts included")),
      games_finished(counter(*registry_, "wurlix_games_finished_total",
                             "Games played to their end (not ended by the host or by everyone leaving)")),
      actions_over_budget(counter(*registry_, "wurlix_game_actions_over_budget_total",
                                  "Game actions ignored because their connection had spent its action budget")),
      input_lines(counter(*registry_, "wurlix_input_lines_total", "Lines received from clients")),
      input_bytes(counter(*registry_, "wurlix_input_bytes_total", "Bytes received from clients")),
      output_lines(counter(*registry_, "wurlix_output_lines_total", "Lines sent to clients, one per recipient")),
      output_bytes(counter(*registry_, "wurlix_output_bytes_total", "Bytes of the lines sent to clients")),
      input_wait(prometheus::BuildHistogram()
                     .Name("wurlix_input_wait_seconds")
                     .Help("How long input waited in the kernel, from its arrival (the kernel's receive timestamp "
                           "of the oldest unread segment) until the event loop read it; a stalled loop shows here")
                     .Register(*registry_)
                     .Add({}, kInputWaitBuckets)),
      highscore_games_waiting(gauge(*registry_, "wurlix_highscore_games_waiting",
                                    "Finished games not yet written to the highscores")),
      highscore_write_failures(counter(*registry_, "wurlix_highscore_write_failures_total",
                                       "Attempts to write a game to the highscores that failed (the store "
                                       "unavailable, or the game refused)")) {
  auto& open = prometheus::BuildGauge()
                   .Name("wurlix_connections_open")
                   .Help("Connections holding a place under --max-connections, from their accept until their socket "
                         "is closed, by transport (tcp: the game's port, web: the web listener)")
                   .Register(*registry_);
  auto& refusals = prometheus::BuildCounter()
                       .Name("wurlix_refusals_total")
                       .Help("Connections turned away before they sat at a table, by reason and transport")
                       .Register(*registry_);
  // Every series from the start, at zero: a series that appears only with
  // its first refusal hides that first one from rate().
  for (std::size_t t = 0; t < kTransportCount; ++t) {
    connections_open_[t] = &open.Add({{"transport", kTransportLabels[t]}});
    for (std::size_t i = 0; i < kRefusalReasonCount; ++i)
      refused_[t][i] = &refusals.Add({{"reason", kRefusalLabels[i]}, {"transport", kTransportLabels[t]}});
  }
}

}  // namespace wurlix::server
