// The corners of the PROXY protocol at the real server: what it needs to
// start, headers that name no client, a header left unfinished, and a direct
// player whose name begins like a header. The test plays the proxy itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/proxy_headers.hpp"
#include "tests/support/server_process.hpp"

using namespace wurlix::testing;

namespace {

std::vector<std::string> proxied_server_args(std::vector<std::string> more = {}) {
  std::vector<std::string> args{"--highscores", ":memory:", "--proxy-protocol", "--trusted-proxy", "127.0.0.1"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(ServerProxyCorners, ProxyProtocolWithoutATrustedProxyRefusesToStart) {
  std::string log;
  const auto code = run_server({"--highscores", ":memory:", "--proxy-protocol", "--port", "0"}, &log);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0) << log;
  EXPECT_NE(log.find("--trusted-proxy"), std::string::npos) << log;
  EXPECT_EQ(log.find("listening on"), std::string::npos) << log;
}

struct Header {
  const char* label;
  std::string bytes;
};

void PrintTo(const Header& row, std::ostream* out) { *out << row.label; }

// The proxy's own connection carries no player, whatever it sends after its header.
class HealthCheckHeader : public ::testing::TestWithParam<Header> {};

TEST_P(HealthCheckHeader, FollowedByANameIsNotSeated) {
  ServerProcess server(proxied_server_args());
  LineClient check(server.port());
  check.send_raw(GetParam().bytes + "Anna\n");
  std::vector<Json> seen;
  EXPECT_TRUE(check.closed_within(5s, &seen)) << server.log();
  for (const Json& message : seen) EXPECT_NE(message["type"], "WELCOME") << message;
  EXPECT_TRUE(server.log_contains("sent more after the proxy's own header (LOCAL or UNKNOWN)")) << server.log();
  EXPECT_EQ(server.log().find("joined as"), std::string::npos) << server.log();
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

INSTANTIATE_TEST_SUITE_P(Headers, HealthCheckHeader,
                         ::testing::Values(Header{"v2_local", proxy_v2_local()},
                                           Header{"v1_unknown", "PROXY UNKNOWN\r\n"}),
                         [](const auto& info) { return std::string(info.param.label); });

// A header that names no IP client: the connection plays as from the proxy.
class NoClientHeader : public ::testing::TestWithParam<Header> {};

TEST_P(NoClientHeader, SeatsThePlayerAsFromTheProxy) {
  ServerProcess server(proxied_server_args());
  LineClient anna(server.port());
  anna.send_raw(GetParam().bytes);
  EXPECT_EQ(anna.join("Anna"), "Anna") << server.log();
  EXPECT_TRUE(server.log_contains("connected via the proxy, which named no IP client")) << server.log();
  EXPECT_TRUE(server.log_contains("[127.0.0.1:")) << server.log();
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

INSTANTIATE_TEST_SUITE_P(
    Headers, NoClientHeader,
    ::testing::Values(Header{"v2_unspecified", kProxyV2Signature + std::string("\x21\x00\x00\x00", 4)},
                      Header{"v2_unix", kProxyV2Signature + std::string("\x21\x31\x00\xD8", 4) + std::string(216, '\0')}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ServerProxyCorners, AHeaderLeftUnfinishedIsCutLoggedAndCounted) {
  ServerProcess server(proxied_server_args({"--name-timeout-ms", "300", "--metrics", "127.0.0.1:0"}));
  LineClient stalled(server.port());
  const std::string header = proxy_v2("203.0.113.7", 40000);
  stalled.send_raw(header.substr(0, 20));
  EXPECT_TRUE(stalled.closed_within(5s)) << server.log();
  EXPECT_TRUE(server.log_contains("stalled inside its PROXY header (20 bytes, then nothing)")) << server.log();
  // A proxy's silent connection (a port check) stays out of the log.
  LineClient silent(server.port());
  EXPECT_TRUE(silent.closed_within(5s));
  EXPECT_EQ(server.log().find("no name in time"), std::string::npos) << server.log();
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

TEST(ServerProxyCorners, ADirectPlayerWhoseNameBeginsLikeAHeaderIsToldWhy) {
  // The proxy is elsewhere: this client, on 127.0.0.1, comes straight.
  ServerProcess server({"--highscores", ":memory:", "--proxy-protocol", "--trusted-proxy", "127.0.0.2"});
  for (const char* name : {"PROXY Anna\n", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\n"}) {
    LineClient player(server.port());
    player.send_raw(name);
    const auto answer = player.next();
    ASSERT_TRUE(answer.has_value()) << name << server.log();
    EXPECT_EQ(*answer, (Json{{"type", "ERROR"},
                             {"message", "Ein Name darf auf diesem Server nicht mit „PROXY“ beginnen; wähle einen "
                                         "anderen Namen."}}))
        << name;
    EXPECT_TRUE(player.closed_within(5s));
  }
  LineClient anna(server.port());
  EXPECT_EQ(anna.join("PROXYMA"), "PROXYMA");  // only a header's beginning is refused
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

}  // namespace
