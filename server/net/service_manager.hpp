#pragma once

#include <optional>
#include <string>

// What the server takes from systemd and tells it, when systemd runs it as a
// service; nothing at all when it was started by hand.
namespace wurlix::server::service_manager {

// The listening socket systemd passed (socket activation), or nothing when it
// passed none. Throws std::runtime_error, saying why, when systemd passed
// something the server cannot listen on.
std::optional<int> passed_listener();

// Ready for players: listening, with the highscores open.
void notify_ready(const std::string& status);
// Stopping on purpose, so that systemd waits instead of calling it a failure.
void notify_stopping();

}  // namespace wurlix::server::service_manager
