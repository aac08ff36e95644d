// IPv6 peers against the real server, in a network namespace of the test's own
// whose loopback holds addresses of two /64 networks: what one home (one
// prefix) may hold, open and take back, whichever of its addresses it uses.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/server_process.hpp"

namespace {

using namespace wurlix::testing;

// One home's network and another's; the server listens on the first home's ::1.
constexpr const char* kHome = "2001:db8:1:2::";
constexpr const char* kNeighbour = "2001:db8:1:3::";
constexpr int kAddressesPerNetwork = 12;

std::string in_home(int n) { return kHome + std::to_string(n); }
std::string in_neighbour(int n) { return kNeighbour + std::to_string(n); }

Json action(const std::string& name) { return Json{{"action", name}}; }

bool write_file(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

// Moves this process, and the servers it starts, into a network namespace of
// its own: as root directly, otherwise inside an unprivileged user namespace.
// The reason when neither is allowed.
std::optional<std::string> enter_own_network() {
  if (::unshare(CLONE_NEWNET) == 0) return std::nullopt;
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
    return std::string("no network namespace (unshare: ") + std::strerror(errno) + ")";
  if (!write_file("/proc/self/setgroups", "deny") ||
      !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
    return std::string("cannot map the user into its namespace");
  return std::nullopt;
}

// Brings the namespace's loopback up and gives it kAddressesPerNetwork
// addresses of each network (their /64 on the loopback needs no duplicate check).
std::optional<std::string> set_up_loopback() {
  const int s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::string("no IPv6 socket: ") + std::strerror(errno);
  ifreq up{};
  std::strncpy(up.ifr_name, "lo", IFNAMSIZ - 1);
  up.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
  std::optional<std::string> fault;
  if (::ioctl(s, SIOCSIFFLAGS, &up) != 0) fault = std::string("cannot bring lo up: ") + std::strerror(errno);
  for (const char* network : {kHome, kNeighbour}) {
    for (int n = 1; !fault && n <= kAddressesPerNetwork; ++n) {
      struct {
        in6_addr address;
        uint32_t prefix_length;
        int interface_index;
      } request{};  // the kernel's in6_ifreq
      const std::string text = network + std::to_string(n);
      ::inet_pton(AF_INET6, text.c_str(), &request.address);
      request.prefix_length = 64;
      request.interface_index = static_cast<int>(::if_nametoindex("lo"));
      if (::ioctl(s, SIOCSIFADDR, &request) != 0 && errno != EEXIST)
        fault = "cannot add " + text + " to lo: " + std::strerror(errno);
    }
  }
  ::close(s);
  return fault;
}

class ServerIpv6 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if ((unavailable_ = enter_own_network())) return;
    unavailable_ = set_up_loopback();
  }
  void SetUp() override {
    if (unavailable_) GTEST_SKIP() << "IPv6 tests skipped: " << *unavailable_;
  }

  // A server on the home's ::1 with `args` (limits per address unlimited unless given).
  static std::unique_ptr<ServerProcess> start(std::vector<std::string> args) {
    Launch launch;
    launch.bind = in_home(1);
    args.insert(args.begin(), {"--highscores", ":memory:", "--seed", "3"});
    return std::make_unique<ServerProcess>(std::move(args), launch);
  }
  static std::unique_ptr<LineClient> client(const ServerProcess& server, const std::string& from) {
    return std::make_unique<LineClient>(server.port(), 0, from.c_str(), in_home(1).c_str());
  }

  static inline std::optional<std::string> unavailable_;
};

// Whether the server admits a connection: it answers a name line with a
// WELCOME rather than an ERROR and a close.
bool admitted(LineClient& c, const std::string& name) {
  c.send_raw(name + "\n");
  const auto first = c.next();
  return first && (*first)["type"] == "WELCOME";
}

struct PrefixCase {
  const char* label;
  const char* prefix;         // --ipv6-prefix; nullptr: the default
  bool fourth_from_home_admitted;
  bool neighbour_admitted;  // from the next /64
};

class ServerIpv6Prefix : public ServerIpv6, public ::testing::WithParamInterface<PrefixCase> {};

TEST_P(ServerIpv6Prefix, ConnectionsPerAddressCountAHomeAsOne) {
  std::vector<std::string> args{"--max-per-address", "3"};
  if (GetParam().prefix) args.insert(args.end(), {"--ipv6-prefix", GetParam().prefix});
  const auto server = start(args);
  std::vector<std::unique_ptr<LineClient>> home;
  for (int n = 2; n <= 4; ++n) {
    home.push_back(client(*server, in_home(n)));
    ASSERT_TRUE(admitted(*home.back(), "Gast" + std::to_string(n))) << server->log();
  }
  auto fourth = client(*server, in_home(5));
  EXPECT_EQ(admitted(*fourth, "Gast5"), GetParam().fourth_from_home_admitted) << server->log();
  auto neighbour = client(*server, in_neighbour(2));
  EXPECT_EQ(admitted(*neighbour, "Nachbar"), GetParam().neighbour_admitted) << server->log();
  // The log names each peer by its full address, whatever it counts as.
  EXPECT_TRUE(server->log_contains("[" + in_home(5) + ":")) << server->log();
  EXPECT_FALSE(server->sanitizer_reported()) << server->log();
}

INSTANTIATE_TEST_SUITE_P(Prefixes, ServerIpv6Prefix,
                         ::testing::Values(PrefixCase{"default_64", nullptr, false, true},
                                           PrefixCase{"whole_address", "128", true, true},
                                           PrefixCase{"both_homes_in_one_48", "48", false, false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(ServerIpv6, NewConnectionsOfOneHomeMeetOneRate) {
  const auto server = start({"--max-new-per-address", "4"});
  std::vector<std::unique_ptr<LineClient>> home;
  for (int n = 2; n <= 5; ++n) home.push_back(client(*server, in_home(n)));
  auto over = client(*server, in_home(6));
  std::vector<Json> seen;
  ASSERT_TRUE(over->closed_within(3000ms, &seen)) << server->log();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), (Json{{"type", "ERROR"},
                                {"message", "Zu viele neue Verbindungen von deiner Adresse; versuche es in ein paar "
                                            "Sekunden wieder."}}));
  // More refusals within the second are summed up under the home, not each address.
  for (int n = 7; n <= 9; ++n) client(*server, in_home(n))->closed_within(3000ms);
  EXPECT_TRUE(server->log_contains("more connections from 2001:db8:1:2::/64 in the last second")) << server->log();
  auto neighbour = client(*server, in_neighbour(2));
  EXPECT_TRUE(admitted(*neighbour, "Nachbar")) << server->log();
  EXPECT_FALSE(server->sanitizer_reported()) << server->log();
}

TEST_F(ServerIpv6, TablesOpenedFromOneHomeAreCountedTogether) {
  const auto server = start({"--max-tables-per-address", "2"});
  auto first = client(*server, in_home(2));
  auto second = client(*server, in_home(3));
  ASSERT_TRUE(admitted(*first, "Anna #eins"));
  ASSERT_TRUE(admitted(*second, "Ben #zwei"));
  auto third = client(*server, in_home(4));
  third->send_raw("Cem #drei\n");
  const auto refusal = third->next();
  ASSERT_TRUE(refusal.has_value()) << server->log();
  EXPECT_EQ(*refusal, (Json{{"type", "ERROR"},
                            {"message", "Von deiner Adresse aus sind schon 2 Tische offen; setz dich an einen "
                                        "bestehenden Tisch."}}));
  auto neighbour = client(*server, in_neighbour(2));
  EXPECT_TRUE(admitted(*neighbour, "Dora #drei")) << server->log();
  EXPECT_FALSE(server->sanitizer_reported()) << server->log();
}

TEST_F(ServerIpv6, ASeatIsTakenBackFromAnotherAddressOfTheHome) {
  const auto server = start({});
  auto anna = client(*server, in_home(2));
  auto ben = client(*server, in_neighbour(2));
  ASSERT_EQ(anna->join("Anna"), "Anna");
  ASSERT_EQ(ben->join("Ben"), "Ben");
  anna->send(action("START_GAME"));
  ASSERT_TRUE(ben->next_of("GAME_UPDATE").has_value());
  anna->reset();  // her laptop sleeps; it wakes with a new privacy address
  auto lobby = ben->next_of("LOBBY_UPDATE");
  while (lobby && (*lobby)["players"] != Json{"Ben"}) lobby = ben->next_of("LOBBY_UPDATE");
  ASSERT_TRUE(lobby.has_value());

  auto stranger = client(*server, in_neighbour(3));  // the neighbour's home is not hers
  EXPECT_EQ(stranger->join("Anna"), "Anna 2");
  auto back = client(*server, in_home(7));
  EXPECT_EQ(back->join("Anna"), "Anna");
  EXPECT_TRUE(server->log_contains("\"Anna\" takes back their seat")) << server->log();
  EXPECT_FALSE(server->sanitizer_reported()) << server->log();
}

}  // namespace
