#include "server/net/proxy_header.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <vector>

namespace wurlix::server {

namespace {

using Status = ProxyParse::Status;

constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
constexpr std::string_view kV1Start = "PROXY ";
constexpr std::size_t kV1MaxLength = 107;
constexpr std::size_t kV2FixedLength = 16;

ProxyParse fault(std::string text) {
  ProxyParse parse;
  parse.status = Status::malformed;
  parse.fault = std::move(text);
  return parse;
}

// Whether `bytes` begin `whole`, or are a beginning of it.
bool starts_like(std::string_view bytes, std::string_view whole) {
  const std::size_t n = std::min(bytes.size(), whole.size());
  return bytes.substr(0, n) == whole.substr(0, n);
}

std::uint16_t big_endian16(const char* p) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(p[0]) << 8) | static_cast<std::uint8_t>(p[1]));
}

ProxyParse parse_v2(std::string_view bytes) {
  if (bytes.size() < kV2FixedLength) return {};
  const auto version_command = static_cast<std::uint8_t>(bytes[12]);
  const auto family_transport = static_cast<std::uint8_t>(bytes[13]);
  const std::size_t rest = big_endian16(bytes.data() + 14);
  if ((version_command >> 4) != 2) return fault("version " + std::to_string(version_command >> 4) + " instead of 2");
  const int command = version_command & 0x0F;
  if (command > 1) return fault("unknown command " + std::to_string(command));
  if (kV2FixedLength + rest > kMaxProxyHeader) return fault("longer than " + std::to_string(kMaxProxyHeader) + " bytes");
  if (bytes.size() < kV2FixedLength + rest) return {};
  ProxyParse parse;
  parse.status = Status::complete;
  parse.length = kV2FixedLength + rest;
  // LOCAL: whatever address block follows is the proxy's business.
  if (command == 0) return parse;
  const char* block = bytes.data() + kV2FixedLength;
  ProxyHeader& header = parse.header;
  header.command = ProxyHeader::Command::proxy;
  if (family_transport == 0x11) {  // TCP over IPv4
    if (rest < 12) return fault("an IPv4 address block of " + std::to_string(rest) + " bytes");
    header.family = AF_INET;
    std::memcpy(header.address.data(), block, 4);
    header.port = big_endian16(block + 8);
  } else if (family_transport == 0x21) {  // TCP over IPv6
    if (rest < 36) return fault("an IPv6 address block of " + std::to_string(rest) + " bytes");
    header.family = AF_INET6;
    std::memcpy(header.address.data(), block, 16);
    header.port = big_endian16(block + 32);
  } else if ((family_transport >> 4) == 0 || (family_transport >> 4) == 3) {
    // Unspecified, or a Unix socket: no address of ours to take; the
    // connection's own endpoints stand (family 0).
  } else {
    return fault("no TCP client address (family and transport " + std::to_string(family_transport) + ")");
  }
  return parse;
}

// "PROXY TCP4 203.0.113.7 192.0.2.1 51234 55555\r\n", or "PROXY UNKNOWN...\r\n".
ProxyParse parse_v1(std::string_view bytes) {
  const std::size_t newline = bytes.find('\n');
  if (newline == std::string_view::npos) {
    if (bytes.size() >= kV1MaxLength) return fault("a version 1 line without its end in " + std::to_string(kV1MaxLength) + " bytes");
    return {};
  }
  if (bytes[newline - 1] != '\r') return fault("a version 1 line that does not end in CR LF");
  const std::size_t end = newline - 1;
  // inet_pton would stop at a NUL and take what stands before it.
  if (bytes.substr(0, end).find('\0') != std::string_view::npos) return fault("a version 1 line with a NUL byte");
  if (end + 2 > kV1MaxLength) return fault("a version 1 line longer than " + std::to_string(kV1MaxLength) + " bytes");
  std::vector<std::string_view> words;
  for (std::string_view line = bytes.substr(kV1Start.size(), end - kV1Start.size()); !line.empty();) {
    const std::size_t space = line.find(' ');
    words.push_back(line.substr(0, space));
    line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  }
  ProxyParse parse;
  parse.status = Status::complete;
  parse.length = end + 2;
  if (!words.empty() && words[0] == "UNKNOWN") return parse;  // the proxy's own, like v2's LOCAL
  if (words.size() != 5 || (words[0] != "TCP4" && words[0] != "TCP6"))
    return fault("a version 1 line that is not \"PROXY TCP4|TCP6 SOURCE DESTINATION SPORT DPORT\"");
  ProxyHeader& header = parse.header;
  header.command = ProxyHeader::Command::proxy;
  header.family = words[0] == "TCP4" ? AF_INET : AF_INET6;
  const std::string source(words[1]);
  std::array<std::uint8_t, 16> destination{};
  if (inet_pton(header.family, source.c_str(), header.address.data()) != 1 ||
      inet_pton(header.family, std::string(words[2]).c_str(), destination.data()) != 1)
    return fault("a version 1 address that is not " + std::string(words[0] == "TCP4" ? "IPv4" : "IPv6"));
  for (const std::string_view port : {words[3], words[4]}) {
    unsigned value = 0;
    const auto [rest, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (error != std::errc() || rest != port.data() + port.size() || port.size() > 5 || value > 65535 ||
        (port.size() > 1 && port[0] == '0'))
      return fault("a version 1 port that is not a number from 0 to 65535");
    if (port.data() == words[3].data()) header.port = static_cast<std::uint16_t>(value);
  }
  return parse;
}

}  // namespace

ProxyParse parse_proxy_header(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (starts_like(bytes, kV2Signature)) return bytes.size() < kV2Signature.size() ? ProxyParse{} : parse_v2(bytes);
  if (starts_like(bytes, kV1Start)) return bytes.size() < kV1Start.size() ? ProxyParse{} : parse_v1(bytes);
  ProxyParse parse;
  parse.status = Status::absent;
  return parse;
}

}  // namespace wurlix::server
