#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace wurlix::server {

// A connected non-blocking TCP socket that it owns and closes, and the output
// the kernel has not taken yet. It knows no event loop: whoever watches the
// descriptor calls flush() when it is writable and read() when it is readable.
class TcpLink {
 public:
  explicit TcpLink(int descriptor);
  TcpLink(const TcpLink&) = delete;
  TcpLink& operator=(const TcpLink&) = delete;
  ~TcpLink();

  int descriptor() const { return descriptor_; }

  // Sends what fits now, straight from `bytes` when nothing waits before it,
  // and keeps only the rest. False when the connection failed.
  bool write(std::string_view bytes);
  // Keeps `bytes` behind what waits, without sending: for output that may go
  // out only once something else is done (flush sends it).
  void keep(std::string_view bytes) { unsent_.append(bytes); }
  // Sends what was kept, as far as the kernel takes it. False when the connection failed.
  bool flush();
  std::size_t unsent() const { return unsent_.size() - unsent_from_; }

  enum class ReadEnd { more_later, peer_closed, failed };
  // Reads at most `capacity` bytes into `into`, stopping early when nothing
  // more is there now; `filled` tells how many came. Says whether the
  // connection can still deliver more: an end of stream that arrives behind
  // input shows on the next read, for whoever watches the descriptor
  // level-triggered, as it stays readable.
  ReadEnd read(char* into, std::size_t capacity, std::size_t& filled);

  // When the oldest input not yet read reached this computer, by the kernel's
  // receive timestamp; nullopt when nothing waits, or the socket does not
  // stamp its input (enable_receive_timestamps). Leaves the input where it is.
  std::optional<std::chrono::system_clock::time_point> oldest_input_arrival() const;

  // Reads and drops up to `limit` bytes of input: a close with input left
  // unread is a reset, which may discard at the peer what it has not read yet.
  ReadEnd discard_input(std::size_t limit);

  // Sends the peer an end of stream; what is already in the kernel still goes out first.
  void shut_down_writing();
  bool shut_down() const { return shut_down_; }

 private:
  // Sends from `bytes` until the kernel's buffer is full; how much went, or -1 on failure.
  long send_some(std::string_view bytes);

  int descriptor_;
  std::string unsent_;  // from unsent_from_ on
  std::size_t unsent_from_ = 0;
  bool shut_down_ = false;
};

// Has the kernel stamp each segment `descriptor` receives with the time it
// arrived (SO_TIMESTAMPNS); a listening socket passes it on to the
// connections it accepts. False when the kernel refused.
bool enable_receive_timestamps(int descriptor);

}  // namespace wurlix::server
