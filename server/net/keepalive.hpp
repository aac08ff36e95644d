#pragma once

#include <chrono>

namespace wurlix::server {

// A peer that vanished without closing (a laptop put to sleep, a cable
// pulled) is noticed within about a minute: keepalive probes start after
// kKeepAliveIdle of silence, repeat every kKeepAliveInterval and give up after
// kKeepAliveProbes; data left unacknowledged for kUserTimeout ends it too.
inline constexpr std::chrono::seconds kKeepAliveIdle{20};
inline constexpr std::chrono::seconds kKeepAliveInterval{10};
inline constexpr int kKeepAliveProbes = 3;
inline constexpr std::chrono::milliseconds kUserTimeout{60000};

// Sets those options on a connected TCP socket; false (with errno) when the
// kernel refused one of them.
bool enable_dead_peer_detection(int descriptor);

}  // namespace wurlix::server
