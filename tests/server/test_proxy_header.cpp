// The PROXY protocol header reader on its own: what it takes, what it
// waits for, and what it refuses.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "server/net/proxy_header.hpp"
#include "tests/support/proxy_headers.hpp"

using namespace wurlix::server;
using wurlix::testing::kProxyV2Signature;
using wurlix::testing::proxy_v2;
using wurlix::testing::proxy_v2_local;
using Status = ProxyParse::Status;

namespace {

std::string address_text(const ProxyHeader& header) {
  char text[64] = {};
  inet_ntop(header.family, header.address.data(), text, sizeof text);
  return text;
}

}  // namespace

struct Readable {
  const char* label;
  std::string bytes;
  ProxyHeader::Command command;
  std::string address;  // for Command::proxy
  std::uint16_t port;
  std::size_t length;
};

class ReadableHeader : public ::testing::TestWithParam<Readable> {};

TEST_P(ReadableHeader, IsReadWithItsClientAndLength) {
  const Readable& row = GetParam();
  // What follows the header (the client's name line) is not part of it.
  const ProxyParse parse = parse_proxy_header(row.bytes + "Anna\n");
  ASSERT_EQ(parse.status, Status::complete) << parse.fault;
  EXPECT_EQ(parse.length, row.length);
  EXPECT_EQ(parse.header.command, row.command);
  if (row.command == ProxyHeader::Command::proxy) {
    EXPECT_EQ(address_text(parse.header), row.address);
    EXPECT_EQ(parse.header.port, row.port);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Headers, ReadableHeader,
    ::testing::Values(
        Readable{"v2_ipv4", proxy_v2("203.0.113.7", 51234), ProxyHeader::Command::proxy, "203.0.113.7", 51234, 28},
        Readable{"v2_ipv6", proxy_v2("2001:db8::7", 443), ProxyHeader::Command::proxy, "2001:db8::7", 443, 52},
        // Extensions (TLVs) after the addresses are skipped with them.
        Readable{"v2_with_tlvs",
                 kProxyV2Signature + std::string("\x21\x11\x00\x13", 4) +
                     std::string("\xCB\x00\x71\x07\x7F\x00\x00\x01\xC8\x22\xD9\x03", 12) +
                     std::string("\x04\x00\x04" "abcd", 7),
                 ProxyHeader::Command::proxy, "203.0.113.7", 51234, 35},
        Readable{"v2_local", proxy_v2_local(), ProxyHeader::Command::local, "", 0, 16},
        // LOCAL ignores whatever address block the proxy adds.
        Readable{"v2_local_with_addresses",
                 kProxyV2Signature + std::string("\x20\x11\x00\x0C", 4) + std::string(12, '\x01'),
                 ProxyHeader::Command::local, "", 0, 28},
        Readable{"v1_tcp4", "PROXY TCP4 198.51.100.9 127.0.0.1 5555 55555\r\n", ProxyHeader::Command::proxy,
                 "198.51.100.9", 5555, 46},
        Readable{"v1_tcp6", "PROXY TCP6 2001:db8::1 ::1 65535 55555\r\n", ProxyHeader::Command::proxy, "2001:db8::1",
                 65535, 40},
        Readable{"v1_unknown", "PROXY UNKNOWN\r\n", ProxyHeader::Command::local, "", 0, 15},
        // A client the proxy names by no IP address: the connection's own endpoints stand (no family).
        Readable{"v2_unspecified", kProxyV2Signature + std::string("\x21\x00\x00\x00", 4), ProxyHeader::Command::proxy,
                 "", 0, 16},
        Readable{"v2_unix", kProxyV2Signature + std::string("\x21\x31\x00\xD8", 4) + std::string(216, '\0'),
                 ProxyHeader::Command::proxy, "", 0, 232}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ProxyHeader, EveryBeginningOfAHeaderWaitsForTheRest) {
  for (const std::string& whole : {proxy_v2("203.0.113.7", 1), proxy_v2("2001:db8::7", 2),
                                   std::string("PROXY TCP4 198.51.100.9 127.0.0.1 5555 55555\r\n")}) {
    for (std::size_t n = 1; n < whole.size(); ++n) {
      EXPECT_EQ(parse_proxy_header(whole.substr(0, n)).status, Status::incomplete) << n << " bytes of " << whole.size();
    }
    EXPECT_EQ(parse_proxy_header(whole).status, Status::complete);
  }
  EXPECT_EQ(parse_proxy_header("").status, Status::incomplete);
}

struct Unreadable {
  const char* label;
  std::string bytes;
  Status status;
};

class UnreadableHeader : public ::testing::TestWithParam<Unreadable> {};

TEST_P(UnreadableHeader, IsAbsentOrMalformed) {
  const ProxyParse parse = parse_proxy_header(GetParam().bytes);
  EXPECT_EQ(parse.status, GetParam().status);
  if (parse.status == Status::malformed) {
    EXPECT_FALSE(parse.fault.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Headers, UnreadableHeader,
    ::testing::Values(
        Unreadable{"name_line", "Anna #freunde\n", Status::absent},
        Unreadable{"json_first", "{\"action\":\"ROLL\"}\n", Status::absent},
        Unreadable{"almost_the_signature", std::string("\r\n\r\n\0\r\nQUIX\n", 12), Status::absent},
        Unreadable{"v2_version_1", kProxyV2Signature + std::string("\x11\x11\x00\x0C", 4) + std::string(12, '\0'),
                   Status::malformed},
        Unreadable{"v2_unknown_command", kProxyV2Signature + std::string("\x22\x11\x00\x0C", 4) + std::string(12, '\0'),
                   Status::malformed},
        Unreadable{"v2_ipv4_block_too_short", kProxyV2Signature + std::string("\x21\x11\x00\x08", 4) + std::string(8, '\0'),
                   Status::malformed},
        Unreadable{"v2_ipv6_block_too_short", kProxyV2Signature + std::string("\x21\x21\x00\x0C", 4) + std::string(12, '\0'),
                   Status::malformed},
        Unreadable{"v2_udp", kProxyV2Signature + std::string("\x21\x12\x00\x0C", 4) + std::string(12, '\0'),
                   Status::malformed},
        // Refused from its fixed part, before a byte of the rest is buffered.
        Unreadable{"v2_too_long", kProxyV2Signature + std::string("\x21\x11\xFF\xFF", 4), Status::malformed},
        Unreadable{"v1_lf_only", "PROXY TCP4 198.51.100.9 127.0.0.1 5555 55555\n", Status::malformed},
        Unreadable{"v1_name_line", "PROXY Anna\n", Status::malformed},
        Unreadable{"v1_udp", "PROXY UDP4 198.51.100.9 127.0.0.1 5555 55555\r\n", Status::malformed},
        Unreadable{"v1_family_mismatch", "PROXY TCP4 2001:db8::1 127.0.0.1 5555 55555\r\n", Status::malformed},
        Unreadable{"v1_port_too_big", "PROXY TCP4 198.51.100.9 127.0.0.1 65536 55555\r\n", Status::malformed},
        Unreadable{"v1_port_leading_zero", "PROXY TCP4 198.51.100.9 127.0.0.1 05555 55555\r\n", Status::malformed},
        Unreadable{"v1_port_sign", "PROXY TCP4 198.51.100.9 127.0.0.1 +555 55555\r\n", Status::malformed},
        Unreadable{"v1_missing_port", "PROXY TCP4 198.51.100.9 127.0.0.1 5555\r\n", Status::malformed},
        // What stands before the NUL would pass for the address.
        Unreadable{"v1_nul_in_address", std::string("PROXY TCP4 198.51.100.9\0x 127.0.0.1 5555 55555\r\n", 48),
                   Status::malformed},
        Unreadable{"v1_double_space", "PROXY TCP4  198.51.100.9 127.0.0.1 5555 55555\r\n", Status::malformed},
        Unreadable{"v1_without_end", "PROXY TCP4 " + std::string(120, '1'), Status::malformed}),
    [](const auto& info) { return std::string(info.param.label); });

// At each length cap and one past it: a v2 header's address block and
// extensions (up to 1024 bytes after its fixed 16), a v1 line (107 bytes with
// its CR LF, and 107 bytes without an end are refused rather than waited on).
struct AtTheCap {
  const char* label;
  std::string bytes;
  Status status;
  std::size_t length;  // for Status::complete
};

namespace {

// A v2 header of a TCP/IPv4 client whose address block and extensions take `rest` bytes.
std::string v2_of_length(std::size_t rest) {
  std::string header = proxy_v2("203.0.113.7", 51234);
  const std::size_t tlv = rest - 12 - 3;  // after the addresses, one extension of this many bytes
  header[14] = static_cast<char>(rest >> 8);
  header[15] = static_cast<char>(rest & 0xFF);
  header += {'\x04', static_cast<char>(tlv >> 8), static_cast<char>(tlv & 0xFF)};
  return header + std::string(tlv, 'x');
}

// "PROXY UNKNOWN ..." of `total` bytes, its CR LF included when `ended`.
std::string v1_of_length(std::size_t total, bool ended) {
  const std::string start = "PROXY UNKNOWN ";
  return start + std::string(total - start.size() - (ended ? 2 : 0), 'x') + (ended ? "\r\n" : "");
}

}  // namespace

void PrintTo(const AtTheCap& row, std::ostream* out) { *out << row.label; }

class HeaderAtTheCap : public ::testing::TestWithParam<AtTheCap> {};

TEST_P(HeaderAtTheCap, IsTakenUpToItAndRefusedPastIt) {
  const AtTheCap& row = GetParam();
  const ProxyParse parse = parse_proxy_header(row.bytes);
  EXPECT_EQ(parse.status, row.status) << parse.fault;
  if (row.status == Status::complete) {
    EXPECT_EQ(parse.length, row.length);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Headers, HeaderAtTheCap,
    ::testing::Values(AtTheCap{"v2_1024", v2_of_length(1024), Status::complete, 16 + 1024},
                      AtTheCap{"v2_1025", v2_of_length(1025), Status::malformed, 0},
                      // Refused from the fixed part alone, before the rest arrives.
                      AtTheCap{"v2_1025_fixed_part", v2_of_length(1025).substr(0, 16), Status::malformed, 0},
                      AtTheCap{"v1_107", v1_of_length(107, true), Status::complete, 107},
                      AtTheCap{"v1_108", v1_of_length(108, true), Status::malformed, 0},
                      AtTheCap{"v1_106_without_end", v1_of_length(106, false), Status::incomplete, 0},
                      AtTheCap{"v1_107_without_end", v1_of_length(107, false), Status::malformed, 0}),
    [](const auto& info) { return std::string(info.param.label); });
