// Three wurlix-server processes behind HAProxy, run with the shipped
// configuration (packaging/haproxy/wurlix.cfg), keeping their highscores in
// one database of the private PostgreSQL server. Clients come from several
// loopback addresses, as from several computers: everyone who names a table
// lands on its one server, the servers see the players' own addresses, and
// when a server goes away its players' next connect lands on another.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/haproxy_process.hpp"
#include "tests/support/postgres_cluster.hpp"
#include "tests/support/proxy_headers.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/tcp_tap.hpp"

using namespace wurlix::testing;
using wurlix::test::HaproxyProcess;
using wurlix::test::shared_postgres;
using wurlix::test::TcpTap;

namespace {

using Clock = std::chrono::steady_clock;

Json action(const std::string& name) { return Json{{"action", name}}; }

constexpr int kServers = 3;
constexpr int kMaxPerAddress = 3;

class BehindHaproxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaproxyProcess::binary()) GTEST_SKIP() << "haproxy is not installed (scripts/deps.sh test installs it)";
    const std::string uri = shared_postgres().new_database();
    std::vector<int> ports;
    for (int i = 0; i < kServers; ++i) {
      // Every server trusts the proxy on 127.0.0.1; a player
      // may act at full speed; the list is read again every 100 ms.
      servers_.push_back(std::make_unique<ServerProcess>(std::vector<std::string>{
          "--highscores", uri, "--proxy-protocol", "--trusted-proxy", "127.0.0.1", "--highscore-refresh-ms", "100", "--action-burst", "1000",
          "--max-per-address", std::to_string(kMaxPerAddress), "--seed", std::to_string(i + 1)}));
      ports.push_back(servers_.back()->port());
    }
    proxy_ = std::make_unique<HaproxyProcess>(WURLIX_SOURCE_DIR "/packaging/haproxy/wurlix.cfg", ports);
  }

  void TearDown() override {
    for (auto& server : servers_) {
      if (server->running()) {
        EXPECT_FALSE(server->sanitizer_reported()) << server->log();
      }
    }
  }

  // A player at the computer `source` (an address of 127.0.0.0/8).
  std::unique_ptr<LineClient> player(const std::string& source) {
    return std::make_unique<LineClient>(proxy_->port(), 0, source.c_str());
  }

  // The player whose `line` was answered with a WELCOME through the proxy,
  // asking again for up to `patience` while no server takes it, as a person
  // would press "connect" again.
  std::unique_ptr<LineClient> joined(const std::string& source, const std::string& line,
                                     std::chrono::milliseconds patience = 0ms) {
    const auto deadline = Clock::now() + patience;
    for (;;) {
      auto client = player(source);
      client->send_raw(line + "\n");
      if (client->next_of("WELCOME", 5s)) return client;
      if (Clock::now() >= deadline) return nullptr;
      std::this_thread::sleep_for(200ms);
    }
  }

  // How many times each server opened the table `name` (as its opener spelt it).
  std::vector<int> openings(const std::string& name) const {
    std::vector<int> counts;
    const std::string line = "table \"" + name + "\" opened";
    for (const auto& server : servers_) {
      const std::string log = server->log();
      int count = 0;
      for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
      counts.push_back(count);
    }
    return counts;
  }

  // The one server that opened `name`, once it has (bounded); -1 if none or several.
  int server_of(const std::string& name) const {
    const auto deadline = Clock::now() + 5s;
    do {
      const auto counts = openings(name);
      int total = 0, at = -1;
      for (int i = 0; i < kServers; ++i) {
        total += counts[i];
        if (counts[i] > 0) at = i;
      }
      if (total == 1) return at;
      if (total > 1) return -1;
      std::this_thread::sleep_for(20ms);
    } while (Clock::now() < deadline);
    return -1;
  }

  std::vector<std::unique_ptr<ServerProcess>> servers_;
  std::unique_ptr<HaproxyProcess> proxy_;
};

// Name lines the servers read as one table, typed differently: all reach one
// lobby on one server. The default table is one too.
TEST_F(BehindHaproxy, EveryoneWhoNamesATableMeetsAtIt) {
  struct Arrival {
    const char* source;
    const char* line;
    const char* name;
  };
  const std::vector<Arrival> freunde{{"127.0.0.2", "Anna #freunde", "Anna"},
                                     {"127.0.0.3", "Ben #Freunde", "Ben"},
                                     {"127.0.0.4", "  Carl  #  FREUNDE \r", "Carl"},
                                     {"127.0.0.5", "#freunde", "Spieler"},
                                     {"127.0.0.6", "Dora #neu #FreUnde", "Dora #neu"}};
  const std::vector<Arrival> without_table{{"127.0.0.2", "Erik", "Erik"}, {"127.0.0.3", "Fenja", "Fenja"}};
  for (const auto& group : {freunde, without_table}) {
    std::vector<std::unique_ptr<LineClient>> clients;
    Json expected = Json::array();
    for (const Arrival& arrival : group) {
      clients.push_back(player(arrival.source));
      clients.back()->send_raw(std::string(arrival.line) + "\n");
      const auto welcome = clients.back()->next_of("WELCOME");
      ASSERT_TRUE(welcome.has_value()) << arrival.line << "\n" << proxy_->log();
      EXPECT_EQ((*welcome)["assigned_name"], arrival.name);
      expected.push_back(arrival.name);
    }
    const auto lobby = clients.back()->next_of("LOBBY_UPDATE");
    ASSERT_TRUE(lobby.has_value());
    EXPECT_EQ((*lobby)["players"], expected) << group.front().line;
  }
  EXPECT_GE(server_of("freunde"), 0);
}

// Forty tables, each opened from an address of its own, land on every server.
TEST_F(BehindHaproxy, TablesSpreadOverEveryServer) {
  constexpr int kTables = 40;
  std::vector<std::unique_ptr<LineClient>> guests;
  for (int i = 0; i < kTables; ++i) {
    guests.push_back(joined("127.0.1." + std::to_string(i + 1), "Gast #tisch" + std::to_string(i)));
    ASSERT_NE(guests.back(), nullptr) << i;
  }
  std::vector<int> tables_on(kServers, 0);
  for (int i = 0; i < kTables; ++i) {
    const int at = server_of("tisch" + std::to_string(i));
    ASSERT_GE(at, 0) << "tisch" << i;
    ++tables_on[at];
  }
  for (int i = 0; i < kServers; ++i) EXPECT_GT(tables_on[i], 0) << "server " << i;
}

// Every connection reaches a server from the proxy's one address; the limit
// per address still counts each player's own.
TEST_F(BehindHaproxy, LimitsPerAddressCountThePlayersOwnAddresses) {
  std::vector<std::unique_ptr<LineClient>> same_computer;
  for (int i = 0; i < kMaxPerAddress; ++i) {
    same_computer.push_back(joined("127.0.0.2", "Anna" + std::to_string(i) + " #grenze"));
    ASSERT_NE(same_computer.back(), nullptr) << i;
  }
  auto one_too_many = player("127.0.0.2");
  one_too_many->send_raw("Anna9 #grenze\n");
  const auto refused = one_too_many->next_of("ERROR");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ((*refused)["message"],
            "Zu viele Verbindungen von deiner Adresse (höchstens " + std::to_string(kMaxPerAddress) + ").");
  EXPECT_TRUE(one_too_many->closed_within(5s));
  EXPECT_NE(joined("127.0.0.3", "Ben #grenze"), nullptr);
  const int at = server_of("grenze");
  ASSERT_GE(at, 0);
  EXPECT_TRUE(servers_[at]->log_contains("refused: over --max-per-address " + std::to_string(kMaxPerAddress)));
  EXPECT_TRUE(std::regex_search(servers_[at]->log(), std::regex("\\[127\\.0\\.0\\.3:\\d+ #\\d+\\] connected via the proxy 127\\.0\\.0\\.1:")))
      << servers_[at]->log();
}

// Anna's connection died unnoticed; she comes back through the proxy from the
// same computer under the same name and takes her seat over. Someone else
// asking for her name is someone else.
TEST_F(BehindHaproxy, ASeatIsTakenBackByNameAndAddress) {
  auto anna = joined("127.0.0.2", "Anna #revanche");
  auto ben = joined("127.0.0.3", "Ben #revanche");
  ASSERT_TRUE(anna && ben);
  anna->send(action("START_GAME"));
  ASSERT_TRUE(ben->next_of("GAME_UPDATE").has_value());

  auto stranger = player("127.0.0.4");
  EXPECT_EQ(stranger->join("Anna #revanche"), "Anna 2");
  auto back = player("127.0.0.2");
  EXPECT_EQ(back->join("Anna #revanche"), "Anna");
  EXPECT_TRUE(anna->closed_within(5s));
  const auto mine = back->next_of("GAME_UPDATE");
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ((*mine)["current_player"], "Anna");
  const int at = server_of("revanche");
  ASSERT_GE(at, 0);
  EXPECT_TRUE(servers_[at]->log_contains("takes the seat over"));
}

// People sit in a lobby for minutes without a byte either way: HAProxy's
// timeouts for a client that has not yet sent its name line (10 s) do not
// end them.
TEST_F(BehindHaproxy, IdlePlayersStayConnected) {
  auto anna = joined("127.0.0.2", "Anna #warten");
  auto ben = joined("127.0.0.3", "Ben #warten");
  ASSERT_TRUE(anna && ben);
  while (anna->next(500ms)) {
  }
  while (ben->next(500ms)) {
  }
  std::this_thread::sleep_for(13s);
  EXPECT_TRUE(chat_round_trip(*anna, *ben, "noch da?"));
  EXPECT_TRUE(chat_round_trip(*ben, *anna, "ja"));
}

// Anna plays a game on her table's server; someone who joins a table on
// another server finds her score in its lobby.
TEST_F(BehindHaproxy, AGameFinishedOnOneServerShowsInALobbyOnAnother) {
  auto anna = joined("127.0.0.2", "Anna #rekord");
  ASSERT_NE(anna, nullptr);
  const int annas_server = server_of("rekord");
  ASSERT_GE(annas_server, 0);
  std::string elsewhere;
  std::unique_ptr<LineClient> watcher;
  for (int i = 0; i < 30 && elsewhere.empty(); ++i) {
    const std::string table = "zuschauer" + std::to_string(i);
    watcher = joined("127.0.0.3", "Gast #" + table);
    ASSERT_NE(watcher, nullptr);
    const int at = server_of(table);
    if (at >= 0 && at != annas_server) elsewhere = table;
  }
  ASSERT_FALSE(elsewhere.empty());

  const auto over = play_annas_game(*anna);
  ASSERT_TRUE(over.has_value()) << servers_[annas_server]->log();
  const Json score{{"name", "Anna"}, {"score", (*over)["results"]["Anna"]["total"]}};
  Json seen;
  const auto deadline = Clock::now() + 15s;
  do {
    auto visitor = joined("127.0.0.4", "Besuch #" + elsewhere);
    ASSERT_NE(visitor, nullptr);
    if (auto lobby = visitor->next_of("LOBBY_UPDATE")) seen = (*lobby)["highscores"];
  } while (seen != Json::array({score}) && Clock::now() < deadline);
  EXPECT_EQ(seen, Json::array({score}));
}

// The server of a table in play stops (SIGTERM) or dies (SIGKILL): its
// players are sent away, and their next connect seats them together at their
// table on another server, where they play on.
class ServerGoesAway : public BehindHaproxy, public ::testing::WithParamInterface<int> {};

TEST_P(ServerGoesAway, ItsPlayersPlayOnAtAnotherServer) {
  auto anna = joined("127.0.0.2", "Anna #abbruch");
  auto ben = joined("127.0.0.3", "Ben #abbruch");
  ASSERT_TRUE(anna && ben);
  anna->send(action("START_GAME"));
  ASSERT_TRUE(ben->next_of("GAME_UPDATE").has_value());
  const int gone = server_of("abbruch");
  ASSERT_GE(gone, 0);

  servers_[gone]->signal(GetParam());
  for (LineClient* client : {anna.get(), ben.get()}) {
    std::vector<Json> seen;
    EXPECT_TRUE(client->closed_within(10s, &seen));
    if (GetParam() == SIGTERM) {
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back(), (Json{{"type", "ERROR"}, {"message", "Der Server wird beendet."}}));
    }
  }

  anna = joined("127.0.0.2", "Anna #abbruch", 20s);
  ben = joined("127.0.0.3", "Ben #abbruch", 20s);
  ASSERT_TRUE(anna && ben) << proxy_->log();
  const auto counts = openings("abbruch");
  int moved_to = -1;
  for (int i = 0; i < kServers; ++i)
    if (i != gone && counts[i] > 0) moved_to = i;
  ASSERT_GE(moved_to, 0);
  EXPECT_EQ(counts[moved_to], 1);
  for (int i = 0; i < kServers; ++i) {
    if (i != gone && i != moved_to) {
      EXPECT_EQ(counts[i], 0) << "server " << i;
    }
  }
  const auto lobby = ben->next_of("LOBBY_UPDATE");
  ASSERT_TRUE(lobby.has_value());
  EXPECT_EQ((*lobby)["players"], Json::array({"Anna", "Ben"}));
  anna->send(action("START_GAME"));
  const auto update = ben->next_of("GAME_UPDATE");
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ((*update)["current_player"], "Anna");
}

INSTANTIATE_TEST_SUITE_P(Signals, ServerGoesAway, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto& info) { return info.param == SIGTERM ? "stopped" : "killed"; });

// HAProxy checks every server each second (a PROXY v2 LOCAL header, then a
// close): the checks arrive, and nothing of them reaches a server's log. The
// first server is checked through a tap, which shows what each check sent
// once the server has closed it.
TEST_F(BehindHaproxy, HealthChecksLeaveNoLineInTheLog) {
  TcpTap tap(servers_[0]->port());
  proxy_ = std::make_unique<HaproxyProcess>(WURLIX_SOURCE_DIR "/packaging/haproxy/wurlix.cfg",
                                            std::vector<int>{tap.port(), servers_[1]->port(), servers_[2]->port()});
  const auto local_headers = [&] {
    const auto checks = tap.finished();
    return std::count_if(checks.begin(), checks.end(), [](const std::string& first) {
      return first.size() >= 16 && first.starts_with(kProxyV2Signature) && first[12] == '\x20';
    });
  };
  const auto deadline = Clock::now() + 60s;  // a check a second
  while (local_headers() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_GE(local_headers(), 2) << tap.finished().size() << " checks seen\n" << proxy_->log();
  for (const auto& server : servers_) {
    const std::string log = server->log();
    EXPECT_EQ(log.find("connected"), std::string::npos) << log;
    EXPECT_EQ(log.find("refused"), std::string::npos) << log;
  }
  proxy_.reset();  // it checks through the tap until it stops
}

}  // namespace
