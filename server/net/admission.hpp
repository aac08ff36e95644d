#pragma once

#include <chrono>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace wurlix::server {

using Clock = std::chrono::steady_clock;

// The span over which --max-new-per-address counts new connections.
inline constexpr auto kNewConnectionWindow = std::chrono::seconds(10);

struct AdmissionLimits {
  // Descriptors held by connections at once, whatever state they are in.
  int max_connections = 64;
  // The same from one IP address, so that nobody holds them all.
  int max_per_address = 8;
  // New connections from one IP address within kNewConnectionWindow: far more
  // than a person opens, far fewer than a script that churns them.
  int max_new_per_address = 20;
};

enum class Refusal { none, over_rate, server_full, over_per_address };

// Who may connect, counted by the descriptors connections hold: a connection
// counts against its address and the total from its accept until its
// descriptor is closed, lingering on its way out included. It knows no
// sockets; the transport asks it at every accept and tells it every close.
//
// It also keeps the log of refusals short: the first refusal of an address
// in a second is logged on its own, the rest are summed up per address when
// the second ends.
class Admission {
 public:
  explicit Admission(AdmissionLimits limits) : limits_(limits) {}

  const AdmissionLimits& limits() const { return limits_; }

  // A new connection from `ip` at `now`: Refusal::none admits it, and it then
  // counts until release(ip). Every connection counts against the rate, even
  // one refused for another reason, but not one refused for the rate.
  Refusal admit(const std::string& ip, Clock::time_point now);
  // A connection from a trusted proxy, before its PROXY header names the
  // client: it counts against the total alone, under the proxy's address.
  Refusal admit_from_proxy(const std::string& proxy_ip);
  // The header named the client: the connection counts against `client_ip`,
  // with its rate and limit, instead of the proxy. When refused, it goes on
  // counting under the proxy until released.
  Refusal hand_over(const std::string& proxy_ip, const std::string& client_ip, Clock::time_point now);
  // The descriptor of an admitted connection from `ip` is closed.
  void release(const std::string& ip);
  void release_all();

  int held() const { return held_; }
  int held_by(const std::string& ip) const;
  // Addresses whose new connections are still counted for the rate; those
  // gone quiet for a whole window are dropped now and then.
  std::size_t rate_records() const { return recent_.size(); }

  // Counts a refusal, of admission or of anything else a connection is
  // refused for before it is in (a name line); true when it is the first of
  // its address since the last summary and should be logged on its own.
  bool note_refusal(const std::string& ip, Refusal why);
  bool note_refusal(const std::string& ip, const std::string& reason);
  // A refusal of `ip` that was logged on its own anyway; later ones are summed.
  void note_logged_refusal(const std::string& ip) { logged_alone_.insert(ip); }
  // Whether `ip` was refused since the last summary, so that what it does
  // next may end up in the summary rather than on lines of its own.
  bool refused_lately(const std::string& ip) const { return logged_alone_.contains(ip); }
  // One line per address whose later refusals were counted since the last
  // call ("refused 311 more connections from 10.0.0.7 in the last second:
  // 300 over the rate (--max-new-per-address 20 in 10 s), 11 over
  // --max-per-address 8"), each reason counted in the order first seen, and
  // forgets them.
  std::vector<std::string> summaries();
  bool summary_pending() const { return !logged_alone_.empty(); }

  // What a refusal is called in the log.
  static std::string describe(Refusal why, const AdmissionLimits& limits);

 private:
  // How often each reason was met, in the order first met; a handful at most.
  using Refusals = std::vector<std::pair<std::string, int>>;

  void sweep(Clock::time_point now);

  AdmissionLimits limits_;
  int held_ = 0;
  std::unordered_map<std::string, int> held_by_;
  // Accept times within the window, at most max_new_per_address per address.
  std::unordered_map<std::string, std::deque<Clock::time_point>> recent_;
  // recent_ is swept of addresses gone quiet when it grows past this.
  std::size_t sweep_at_ = 1024;
  std::unordered_set<std::string> logged_alone_;
  std::unordered_map<std::string, Refusals> unlogged_;
};

}  // namespace wurlix::server
