#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace wurlix {

// A failed connect, with the platform's own description of why.
class ConnectError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One IPv4 TCP stream connection to the game server, blocking throughout.
// The UI thread connects, sends and shuts down; the receiver thread only
// receives. The descriptor is closed by the destructor, that is when the last
// shared owner lets go, so it is never closed under a thread still reading it.
class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Resolves `host` (name or dotted address) to IPv4 and connects, trying each
  // address in turn. Throws ConnectError with the strerror/gai_strerror text.
  void connect_to(const std::string& host, unsigned short port);

  // Sends every byte. Returns the failure's description, or nullopt on success.
  std::optional<std::string> send_all(std::string_view bytes);

  // One receive of at most `size` bytes: >0 bytes read, 0 peer closed, -1 error.
  ssize_t receive(char* buffer, std::size_t size);

  // Ends both directions: the peer sees the close, a blocked receive returns.
  void shutdown();

 private:
  int fd_ = -1;
};

}  // namespace wurlix
