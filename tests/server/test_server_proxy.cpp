// wurlix-server behind a proxy that sends PROXY protocol headers: the client
// address a header names counts for the limits per address and for seats
// taken back; headers from the wrong side are refused; the proxy's health
// checks pass without a line in the log. The test plays the proxy itself,
// from loopback addresses.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "tests/support/proxy_headers.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/tcp_table.hpp"

using namespace wurlix::testing;

namespace {

Json action(const std::string& name) { return Json{{"action", name}}; }

// A client at `client_ip` as the proxy at 127.0.0.1 passes it on.
std::unique_ptr<LineClient> via_proxy(const ServerProcess& server, const std::string& client_ip,
                                      std::uint16_t client_port = 40000) {
  auto client = std::make_unique<LineClient>(server.port());
  client->send_raw(proxy_v2(client_ip, client_port));
  return client;
}

std::vector<std::string> proxied_server_args(std::vector<std::string> more = {}) {
  std::vector<std::string> args{"--highscores", ":memory:", "--proxy-protocol", "--trusted-proxy", "127.0.0.1"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

}  // namespace

TEST(ServerProxy, LimitsPerAddressCountTheClientsTheHeadersName) {
  ServerProcess server(proxied_server_args({"--max-per-address", "2"}));
  auto first = via_proxy(server, "203.0.113.7", 40001);
  auto second = via_proxy(server, "203.0.113.7", 40002);
  EXPECT_EQ(first->join("Anna"), "Anna");
  EXPECT_EQ(second->join("Ben"), "Ben");
  // A third from the same client is refused, though every connection comes
  // from the proxy's one address.
  auto third = via_proxy(server, "203.0.113.7", 40003);
  const auto refused = third->next_of("ERROR");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ((*refused)["message"], "Zu viele Verbindungen von deiner Adresse (höchstens 2).");
  EXPECT_TRUE(third->closed_within(5s));
  // Another client through the same proxy is not.
  auto other = via_proxy(server, "2001:db8::8", 40004);
  EXPECT_EQ(other->join("Carl"), "Carl");
  EXPECT_TRUE(server.log_contains("[203.0.113.7:40001 #1] connected via the proxy 127.0.0.1:"));
  EXPECT_TRUE(server.log_contains("[2001:db8::8:40004 #4] joined as \"Carl\""));
  EXPECT_TRUE(server.log_contains("[203.0.113.7:40003 #3] refused: over --max-per-address 2"));
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

// Anna's connection through the proxy died unnoticed; she comes back under
// the same name from the same client address, through another connection of
// the proxy. A stranger with her name, from elsewhere, is someone else.
TEST(ServerProxy, ASeatIsTakenBackByNameAndTheAddressTheHeaderNames) {
  ServerProcess server(proxied_server_args({"--seed", "4"}));
  auto anna = via_proxy(server, "203.0.113.7");
  auto ben = via_proxy(server, "203.0.113.8");
  ASSERT_EQ(anna->join("Anna"), "Anna");
  ASSERT_EQ(ben->join("Ben"), "Ben");
  anna->send(action("START_GAME"));
  ASSERT_TRUE(ben->next_of("GAME_UPDATE").has_value());

  auto stranger = via_proxy(server, "203.0.113.9");
  EXPECT_EQ(stranger->join("Anna"), "Anna 2");
  auto back = via_proxy(server, "203.0.113.7", 40999);
  EXPECT_EQ(back->join("Anna"), "Anna");
  EXPECT_TRUE(anna->closed_within(5s));
  const auto mine = back->next_of("GAME_UPDATE");
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ((*mine)["current_player"], "Anna");
  EXPECT_TRUE(server.log_contains("takes the seat over"));
}

struct WrongSide {
  const char* label;
  std::string trusted;  // --trusted-proxy
  const char* source;   // where the connection comes from
  std::string bytes;
  std::string logged;
};

class WrongSideTest : public ::testing::TestWithParam<WrongSide> {};

TEST_P(WrongSideTest, IsClosedWithALogLine) {
  const WrongSide& row = GetParam();
  ServerProcess server({"--highscores", ":memory:", "--proxy-protocol", "--trusted-proxy", row.trusted});
  LineClient client(server.port(), 0, row.source);
  client.send_raw(row.bytes);
  std::vector<Json> seen;
  EXPECT_TRUE(client.closed_within(5s, &seen));
  for (const Json& m : seen) EXPECT_NE(m["type"], "WELCOME") << m.dump();
  EXPECT_TRUE(server.log_contains(row.logged)) << server.log();
  // The server goes on serving.
  LineClient direct(server.port(), 0, "127.0.0.9");
  EXPECT_EQ(direct.join("Dora"), "Dora");
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

INSTANTIATE_TEST_SUITE_P(
    Proxy, WrongSideTest,
    ::testing::Values(
        WrongSide{"header_from_an_untrusted_address", "127.0.0.2", "127.0.0.1",
                  proxy_v2("203.0.113.7", 40000) + "Anna\n", "refused: a PROXY header from an address not in"},
        WrongSide{"v1_header_from_an_untrusted_address", "10.0.0.0/8", "127.0.0.1",
                  "PROXY TCP4 203.0.113.7 127.0.0.1 40000 55555\r\nAnna\n",
                  "refused: a PROXY header from an address not in"},
        WrongSide{"trusted_proxy_without_header", "127.0.0.1", "127.0.0.1", "Anna\n",
                  "refused: no PROXY header from a trusted proxy (--trusted-proxy)"},
        WrongSide{"malformed_header", "127.0.0.1", "127.0.0.1",
                  kProxyV2Signature + std::string("\x21\x11\x00\x04", 4) + "abcd" + "Anna\n",
                  "sent a malformed PROXY header (an IPv4 address block of 4 bytes)"},
        WrongSide{"malformed_v1_from_an_untrusted_address", "127.0.0.2", "127.0.0.1", "PROXY Anna\n",
                  "sent a malformed PROXY header (a version 1 line that does not end in CR LF)"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ServerProxy, HealthChecksPassWithoutALogLine) {
  ServerProcess server(proxied_server_args());
  const std::size_t before = server.log().size();
  for (int i = 0; i < 3; ++i) {
    {
      LineClient check(server.port());  // a LOCAL header, then a close
      check.send_raw(proxy_v2_local());
    }
    {
      LineClient check(server.port());
      check.send_raw("PROXY UNKNOWN\r\n");
    }
    LineClient bare(server.port());  // connect and close, HAProxy's plain check
  }
  // A check reset before the server took it: its address comes from the
  // accept, since the socket no longer has a peer to ask.
  server.signal(SIGSTOP);
  {
    LineClient check(server.port());
    check.reset();
  }
  server.signal(SIGCONT);
  // Clients who come straight, not through the proxy, are still served.
  LineClient direct(server.port(), 0, "127.0.0.2");
  EXPECT_EQ(direct.join("Dora"), "Dora");
  ASSERT_TRUE(server.log_contains("joined as \"Dora\""));
  // The checks came before Dora, so they were taken before her; once their
  // sockets are closed too, whatever they made the server log is written.
  for (const auto deadline = std::chrono::steady_clock::now() + 20s;
       wurlix::test::sockets_from(server.pid(), "127.0.0.1") > 0 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(wurlix::test::sockets_from(server.pid(), "127.0.0.1"), 0) << server.log();
  // Every connection logged since is Dora's.
  std::istringstream after(server.log().substr(before));
  for (std::string line; std::getline(after, line);) {
    if (line.find("connected") != std::string::npos || line.find("closed") != std::string::npos)
      EXPECT_NE(line.find("[127.0.0.2:"), std::string::npos) << line;
  }
}
