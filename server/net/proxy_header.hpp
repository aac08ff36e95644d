#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wurlix::server {

// The longest PROXY header taken: v1 allows 107 bytes; a v2 header's
// address block and extensions beyond this are refused, not buffered.
inline constexpr std::size_t kMaxProxyHeader = 16 + 1024;

// What a proxy says about a connection it passes on.
struct ProxyHeader {
  // `local`: the proxy's own connection (a health check), without a client.
  enum class Command { local, proxy };
  Command command = Command::local;
  // For `proxy`: the client's address (AF_INET: the first 4 bytes) and port;
  // 0 when the proxy names no IP client (an unspecified or Unix family): then
  // the connection's own endpoints stand, as the protocol asks.
  int family = 0;  // AF_INET, AF_INET6 or 0
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
};

struct ProxyParse {
  enum class Status {
    incomplete,  // what arrived so far may still become a header
    absent,      // the bytes are no PROXY header (a client's own first line)
    malformed,   // a PROXY header that breaks the protocol; `fault` says how
    complete,    // `header`, in the first `length` bytes
  };
  Status status = Status::incomplete;
  ProxyHeader header;
  std::size_t length = 0;
  std::string fault;
};

// Reads a PROXY protocol header, version 2 (binary) or 1 (text), at the start
// of what a connection sent. Only TCP over IPv4 or IPv6 carries a client;
// v2's unspecified and Unix families carry none; v2 extensions (TLVs) are skipped.
ProxyParse parse_proxy_header(std::string_view bytes);

}  // namespace wurlix::server
