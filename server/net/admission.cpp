#include "server/net/admission.hpp"

#include <algorithm>

namespace wurlix::server {

Refusal Admission::admit(const std::string& ip, Clock::time_point now) {
  auto& times = recent_[ip];
  while (!times.empty() && now - times.front() >= kNewConnectionWindow) times.pop_front();
  if (static_cast<int>(times.size()) >= limits_.max_new_per_address) return Refusal::over_rate;
  times.push_back(now);
  if (recent_.size() > sweep_at_) sweep(now);
  if (held_ >= limits_.max_connections) return Refusal::server_full;
  int& mine = held_by_[ip];
  if (mine >= limits_.max_per_address) return Refusal::over_per_address;
  ++mine;
  ++held_;
  return Refusal::none;
}

Refusal Admission::admit_from_proxy(const std::string& proxy_ip) {
  if (held_ >= limits_.max_connections) return Refusal::server_full;
  ++held_by_[proxy_ip];
  ++held_;
  return Refusal::none;
}

Refusal Admission::hand_over(const std::string& proxy_ip, const std::string& client_ip, Clock::time_point now) {
  release(proxy_ip);
  const Refusal why = admit(client_ip, now);
  if (why != Refusal::none) {
    ++held_by_[proxy_ip];
    ++held_;
  }
  return why;
}

void Admission::sweep(Clock::time_point now) {
  std::erase_if(recent_, [now](const auto& entry) {
    return entry.second.empty() || now - entry.second.back() >= kNewConnectionWindow;
  });
  sweep_at_ = std::max<std::size_t>(1024, 2 * recent_.size());
}

void Admission::release(const std::string& ip) {
  auto it = held_by_.find(ip);
  if (it == held_by_.end()) return;
  --held_;
  if (--it->second == 0) held_by_.erase(it);
}

void Admission::release_all() {
  held_ = 0;
  held_by_.clear();
}

int Admission::held_by(const std::string& ip) const {
  auto it = held_by_.find(ip);
  return it == held_by_.end() ? 0 : it->second;
}

bool Admission::note_refusal(const std::string& ip, Refusal why) { return note_refusal(ip, describe(why, limits_)); }

bool Admission::note_refusal(const std::string& ip, const std::string& reason) {
  if (logged_alone_.insert(ip).second) return true;
  Refusals& counts = unlogged_[ip];
  auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& entry) { return entry.first == reason; });
  if (it == counts.end()) {
    counts.emplace_back(reason, 1);
  } else {
    ++it->second;
  }
  return false;
}

std::string Admission::describe(Refusal why, const AdmissionLimits& limits) {
  switch (why) {
    case Refusal::over_rate:
      return "over the rate (--max-new-per-address " + std::to_string(limits.max_new_per_address) + " in " +
             std::to_string(kNewConnectionWindow.count()) + " s)";
    case Refusal::server_full:
      return "over --max-connections " + std::to_string(limits.max_connections);
    case Refusal::over_per_address:
      return "over --max-per-address " + std::to_string(limits.max_per_address);
    case Refusal::none:
      break;
  }
  return "admitted";
}

std::vector<std::string> Admission::summaries() {
  std::vector<std::string> lines;
  for (const auto& [ip, counts] : unlogged_) {
    int total = 0;
    std::string reasons;
    for (const auto& [reason, n] : counts) {
      total += n;
      reasons.append(reasons.empty() ? ": " : ", ").append(std::to_string(n)).append(" ").append(reason);
    }
    lines.push_back("refused " + std::to_string(total) + " more connection" + (total == 1 ? "" : "s") + " from " +
                    ip + " in the last second" + reasons);
  }
  unlogged_.clear();
  logged_alone_.clear();
  return lines;
}

}  // namespace wurlix::server
