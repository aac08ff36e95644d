#pragma once

// PROXY protocol headers as HAProxy sends them, for tests and fuzz seeds.

#include <arpa/inet.h>

#include <cstdint>
#include <string>

namespace wurlix::testing {

inline const std::string kProxyV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};

// A v2 PROXY header for a TCP client at `ip`:`port` (IPv4 or IPv6) reaching
// 127.0.0.1:55555 through the proxy.
inline std::string proxy_v2(const std::string& ip, std::uint16_t port) {
  const bool v6 = ip.find(':') != std::string::npos;
  unsigned char source[16] = {};
  unsigned char destination[16] = {};
  inet_pton(v6 ? AF_INET6 : AF_INET, ip.c_str(), source);
  inet_pton(v6 ? AF_INET6 : AF_INET, v6 ? "::1" : "127.0.0.1", destination);
  const std::size_t size = v6 ? 16 : 4;
  std::string block(reinterpret_cast<const char*>(source), size);
  block.append(reinterpret_cast<const char*>(destination), size);
  block += {static_cast<char>(port >> 8), static_cast<char>(port & 0xFF), static_cast<char>(55555 >> 8),
            static_cast<char>(55555 & 0xFF)};
  std::string header = kProxyV2Signature;
  header += {'\x21', v6 ? '\x21' : '\x11', static_cast<char>(block.size() >> 8), static_cast<char>(block.size() & 0xFF)};
  return header + block;
}

// The v2 header of the proxy's own connection (its health check).
inline std::string proxy_v2_local() { return kProxyV2Signature + std::string("\x20\x00\x00\x00", 4); }

}  // namespace wurlix::testing
