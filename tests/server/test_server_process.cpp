#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/tcp_table.hpp"

namespace {

using namespace wurlix::testing;
using wurlix::test::read_text;
using wurlix::test::TempDir;

Json action(const std::string& name) { return Json{{"action", name}}; }

// The ERROR a refused name gets, then the server closes the connection.
struct RefusedName {
  const char* label;
  std::string line;
  std::string message_part;
};

class RefusedNameTest : public ::testing::TestWithParam<RefusedName> {
 protected:
  static void SetUpTestSuite() { server = new ServerProcess({"--highscores", ":memory:"}); }
  static void TearDownTestSuite() { delete server; }
  static ServerProcess* server;
};
ServerProcess* RefusedNameTest::server = nullptr;

TEST_P(RefusedNameTest, GetsGermanErrorAndIsClosed) {
  LineClient watcher(server->port());
  watcher.join("Wache");
  LineClient client(server->port());
  client.send_raw(GetParam().line + "\n");
  auto error = client.next();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ((*error)["type"], "ERROR");
  EXPECT_NE((*error)["message"].get<std::string>().find(GetParam().message_part), std::string::npos);
  EXPECT_TRUE(client.closed_within(5s));
  EXPECT_TRUE(chat_round_trip(watcher, watcher, "noch da"));
}

INSTANTIATE_TEST_SUITE_P(
    Handshake, RefusedNameTest,
    ::testing::Values(RefusedName{"invalid_utf8", "Anna\xff\xfe", "UTF-8"},
                      RefusedName{"control_character", "An\x07na", "Steuerzeichen"},
                      RefusedName{"too_long", std::string(33, 'x'), "zu lang"},
                      RefusedName{"right_to_left_override", "Anna\u202Enib", "unsichtbare"},
                      RefusedName{"huge_name_line", std::string(70000, 'x'), "zu lang"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ServerHandshake, NamesDefaultAndStayUnique) {
  ServerProcess server({"--highscores", ":memory:", "--bots", "1"});
  LineClient a(server.port()), b(server.port()), c(server.port()), d(server.port());
  EXPECT_EQ(a.join("  Anna\r"), "Anna");
  EXPECT_EQ(b.join("Anna"), "Anna 2");
  EXPECT_EQ(c.join(""), "Spieler");
  EXPECT_EQ(d.join("Bot 1"), "Bot 1 2");
  auto lobby = a.next_of("LOBBY_UPDATE");
  while (lobby && (*lobby)["players"].size() < 5) lobby = a.next_of("LOBBY_UPDATE");
  ASSERT_TRUE(lobby.has_value());
  EXPECT_EQ((*lobby)["players"], (Json{"Bot 1", "Anna", "Anna 2", "Spieler", "Bot 1 2"}));
  EXPECT_EQ((*lobby)["host"], "Anna");
}

TEST(ServerLimits, SilentClientIsClosedAfterTheNameTimeout) {
  ServerProcess server({"--highscores", ":memory:", "--name-timeout-ms", "300"});
  LineClient silent(server.port());
  LineClient partial(server.port());
  partial.send_raw("Ann");  // no newline: still no name
  LineClient player(server.port());
  player.join("Anna");
  EXPECT_TRUE(silent.closed_within(5s));
  EXPECT_TRUE(partial.closed_within(5s));
  std::this_thread::sleep_for(500ms);  // longer than the timeout: a joined player stays
  EXPECT_TRUE(chat_round_trip(player, player, "hallo"));
}

// Whether every established connection that the server accepted on `port`
// runs the kernel's keepalive timer ("tr" 2 in /proc/net/tcp), once one is there.
bool accepted_connections_run_keepalive(int port) {
  char local_port[8];
  std::snprintf(local_port, sizeof local_port, ":%04X", port);
  int seen = 0;
  for (const auto& socket : wurlix::test::tcp_sockets()) {
    if (socket.state != "01" || !socket.local.ends_with(local_port)) continue;
    ++seen;
    if (!socket.timer.starts_with("02:")) return false;
  }
  return seen > 0;
}

TEST(ServerLimits, AcceptedConnectionsProbeForDeadPeers) {
  ServerProcess server({"--highscores", ":memory:"});
  LineClient anna(server.port());
  anna.join("Anna");
  ASSERT_TRUE(chat_round_trip(anna, anna, "hallo"));
  // Once the last output is acknowledged the connection is idle: its timer is keepalive's.
  bool probing = false;
  for (auto deadline = std::chrono::steady_clock::now() + 3s; !probing && std::chrono::steady_clock::now() < deadline;) {
    probing = accepted_connections_run_keepalive(server.port());
    if (!probing) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(probing) << read_text("/proc/net/tcp");
}

TEST(ServerLimits, ConnectionsBeyondTheLimitAreTurnedAway) {
  ServerProcess server({"--highscores", ":memory:", "--max-connections", "2"});
  LineClient a(server.port()), b(server.port());
  a.join("A");
  b.join("B");
  LineClient c(server.port());
  auto error = c.next();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, (Json{{"type", "ERROR"}, {"message", "Der Server ist voll."}}));
  EXPECT_TRUE(c.closed_within(5s));
  b.close();
  ASSERT_TRUE(server.log_contains("closed", 3s));
  std::this_thread::sleep_for(100ms);
  LineClient d(server.port());
  EXPECT_EQ(d.join("D"), "D");
}

TEST(ServerLimits, ConnectionsBeyondThePerAddressLimitAreTurnedAway) {
  ServerProcess server({"--highscores", ":memory:", "--max-per-address", "2"});
  LineClient a(server.port()), b(server.port());
  a.join("A");
  b.join("B");
  LineClient c(server.port());
  auto error = c.next();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ((*error)["type"], "ERROR");
  EXPECT_EQ((*error)["message"], "Zu viele Verbindungen von deiner Adresse (h\u00f6chstens 2).");
  EXPECT_TRUE(c.closed_within(5s));
  // Another address is still welcome, and the first two play on.
  LineClient elsewhere(server.port(), 0, "127.0.0.2");
  EXPECT_EQ(elsewhere.join("D"), "D");
  EXPECT_TRUE(chat_round_trip(a, b, "weiter"));
  b.close();
  ASSERT_TRUE(server.log_contains("closed", 3s));
  std::this_thread::sleep_for(100ms);
  LineClient again(server.port());
  EXPECT_EQ(again.join("E"), "E");
}

// Run under a small limit of open files, the server fits --max-connections
// into it, after raising its own soft limit as far as the hard limit allows.
struct FileLimit {
  const char* label;
  const char* nofile;  // prlimit's soft:hard
  int expected_connections;
  bool warned;
};

void PrintTo(const FileLimit& limit, std::ostream* out) { *out << limit.label; }

class FileLimitTest : public ::testing::TestWithParam<FileLimit> {};

TEST_P(FileLimitTest, MaxConnectionsFitTheLimit) {
  ServerProcess server({"--highscores", ":memory:", "--max-connections", "20", "--max-per-address", "100"},
                       Launch{{"prlimit", std::string("--nofile=") + GetParam().nofile}, {}});
  EXPECT_EQ(server.log().find("warning: --max-connections 20 lowered to 8") != std::string::npos,
            GetParam().warned) << server.log();
  std::vector<std::unique_ptr<LineClient>> clients;
  for (int i = 0; i < GetParam().expected_connections; ++i) {
    clients.push_back(std::make_unique<LineClient>(server.port()));
    ASSERT_EQ(clients.back()->join("P"), i == 0 ? "P" : "P " + std::to_string(i + 1));
  }
  LineClient one_more(server.port());
  auto error = one_more.next();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, (Json{{"type", "ERROR"}, {"message", "Der Server ist voll."}}));
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, FileLimitTest,
    ::testing::Values(FileLimit{"hard_limit_too_small", "40:40", 8, true},
                      FileLimit{"soft_limit_raised", "40:4096", 20, false}),
    [](const auto& info) { return std::string(info.param.label); });

// Joins as `name` once the server has room again (it may still be closing
// earlier connections); nullopt when it never lets the client in.
std::unique_ptr<LineClient> join_when_admitted(int port, const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto client = std::make_unique<LineClient>(port);
    client->send_raw(name + "\n");
    auto answer = client->next(5s);
    if (answer && (*answer)["type"] == "WELCOME") return client;
    std::this_thread::sleep_for(100ms);
  }
  return nullptr;
}

TEST(ServerLimits, ServesAgainAfterRunningOutOfDescriptors) {
  // 40 files leave room for 8 connections (--max-connections is lowered).
  ServerProcess server({"--highscores", ":memory:"}, Launch{{"prlimit", "--nofile=40:40"}, {}});
  LineClient anna(server.port());
  anna.join("Anna");
  std::vector<std::unique_ptr<LineClient>> held;
  for (int i = 0; i < 7; ++i) held.push_back(std::make_unique<LineClient>(server.port()));
  // One refusal before the burst: UBSan's vptr check probes memory through a
  // pipe, so with no descriptor left it takes a type it has not met yet for a
  // broken object and stops the server; here it meets the refusal's types.
  LineClient refused(server.port());
  ASSERT_TRUE(refused.next_of("ERROR").has_value()) << server.log();
  // Stopped, the server leaves a burst of connections in the kernel's queue; on
  // waking it takes them in one go, more than it has descriptors for, had it
  // kept the refused ones open. (Running out for good: test_server_admission.)
  server.signal(SIGSTOP);
  std::vector<std::unique_ptr<LineClient>> burst;
  for (int i = 0; i < 45; ++i) burst.push_back(std::make_unique<LineClient>(server.port()));
  server.signal(SIGCONT);
  for (auto& client : burst) EXPECT_TRUE(client->closed_within(10s));
  burst.clear();
  held.clear();
  auto late = join_when_admitted(server.port(), "Ben");
  ASSERT_TRUE(late) << server.log();
  EXPECT_TRUE(chat_round_trip(anna, *late, "wieder da"));
  EXPECT_TRUE(server.running());
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

TEST(ServerSignals, ClosedStandardErrorDoesNotStopTheServer) {
  Launch launch;
  launch.log_to_pipe = true;
  ServerProcess server({"--highscores", ":memory:"}, launch);
  server.close_log_pipe();
  // Every connection is logged: each line now meets the closed pipe.
  LineClient anna(server.port()), ben(server.port());
  EXPECT_EQ(anna.join("Anna"), "Anna");
  EXPECT_EQ(ben.join("Ben"), "Ben");
  EXPECT_TRUE(chat_round_trip(anna, ben, "noch da"));
  EXPECT_TRUE(server.running());
}

// Lines after the handshake that must be ignored without an answer: the
// client stays connected and both clients keep playing.
struct BadLine {
  const char* label;
  std::string bytes;
};

class BadInputTest : public ::testing::TestWithParam<BadLine> {
 protected:
  static void SetUpTestSuite() {
    server = new ServerProcess({"--highscores", ":memory:", "--seed", "5"});
    anna = new LineClient(server->port());
    ben = new LineClient(server->port());
    anna->join("Anna");
    ben->join("Ben");
    anna->send(action("START_GAME"));
    anna->send(action("ROLL"));
    anna->send(Json{{"action", "CHAT_MESSAGE"}, {"text", "los"}});
    drain(*anna, "los");
    drain(*ben, "los");
  }
  static void TearDownTestSuite() {
    delete anna, delete ben, delete server;
  }
  // Reads until `marker` arrives as a chat message.
  static void drain(LineClient& client, const std::string& marker) {
    while (auto m = client.next(5s))
      if ((*m)["type"] == "CHAT_MESSAGE" && (*m)["text"] == marker) return;
    FAIL() << "no " << marker;
  }
  static ServerProcess* server;
  static LineClient* anna;
  static LineClient* ben;
};
ServerProcess* BadInputTest::server = nullptr;
LineClient* BadInputTest::anna = nullptr;
LineClient* BadInputTest::ben = nullptr;

TEST_P(BadInputTest, IsIgnoredAndNeverAnsweredWithError) {
  // Ben is not the current player; every row is sent by both players.
  for (LineClient* sender : {ben, anna}) {
    // Keeps each sender under five chat messages a second.
    std::this_thread::sleep_for(250ms);
    ASSERT_TRUE(sender->send_raw(GetParam().bytes));
    const std::string marker = std::string("nach ") + GetParam().label;
    ASSERT_TRUE(sender->send(Json{{"action", "CHAT_MESSAGE"}, {"text", marker}}));
    for (LineClient* reader : {sender, sender == anna ? ben : anna}) {
      for (;;) {
        auto m = reader->next(5s);
        ASSERT_TRUE(m.has_value()) << "connection lost after " << GetParam().label;
        ASSERT_NE((*m)["type"], "ERROR");
        ASSERT_NE((*m)["type"], "GAME_UPDATE") << m->dump();  // the state never changed
        if ((*m)["type"] == "CHAT_MESSAGE" && (*m)["text"] == marker) break;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    AfterHandshake, BadInputTest,
    ::testing::Values(
        BadLine{"invalid_utf8", "{\"action\": \"ROLL\xff\"}\n"},
        BadLine{"lone_continuation", "\x80\x80\n"},
        BadLine{"invalid_json", "{\"action\": \"ROLL\"\n"},
        BadLine{"plain_text", "hallo\n"},
        BadLine{"json_array", "[\"ROLL\"]\n"},
        BadLine{"json_number", "17\n"},
        BadLine{"action_number", "{\"action\": 5}\n"},
        BadLine{"unknown_action", "{\"action\": \"WIN_GAME\"}\n"},
        BadLine{"hold_index_text", "{\"action\": \"TOGGLE_HOLD\", \"index\": \"1\"}\n"},
        BadLine{"hold_index_7", "{\"action\": \"TOGGLE_HOLD\", \"index\": 7}\n"},
        BadLine{"score_unknown_category", "{\"action\": \"SELECT_SCORE\", \"category\": \"Alles\"}\n"},
        BadLine{"score_null_category", "{\"action\": \"SELECT_SCORE\", \"category\": null}\n"},
        BadLine{"start_while_playing", "{\"action\": \"START_GAME\"}\n"},
        BadLine{"return_while_playing", "{\"action\": \"RETURN_TO_LOBBY\"}\n"},
        BadLine{"chat_too_long", "{\"action\": \"CHAT_MESSAGE\", \"text\": \"" + std::string(501, 'x') + "\"}\n"},
        BadLine{"chat_blank", "{\"action\": \"CHAT_MESSAGE\", \"text\": \" \\t \"}\n"},
        BadLine{"nul_bytes", std::string("\0\0\0\n", 4)},
        BadLine{"blank_lines", "\n\r\n   \n"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ServerLimits, HugeLineWithoutNewlineDisconnectsOnlyItsSender) {
  ServerProcess server({"--highscores", ":memory:"});
  LineClient anna(server.port()), flood(server.port());
  anna.join("Anna");
  flood.join("Flut");
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 10; ++i)
    if (!flood.send_raw(chunk)) break;  // refused once the server has closed it
  EXPECT_TRUE(flood.closed_within(10s));
  EXPECT_TRUE(server.log_contains("line longer than 64 KiB"));
  auto lobby = anna.next_of("LOBBY_UPDATE");
  while (lobby && (*lobby)["players"].size() != 1) lobby = anna.next_of("LOBBY_UPDATE");
  ASSERT_TRUE(lobby.has_value());
  EXPECT_TRUE(chat_round_trip(anna, anna, "weiter"));
}

TEST(ServerLimits, ClientThatNeverReadsIsDisconnected) {
  // A budget no person reaches, so that Anna's toggles alone fill the queue.
  ServerProcess server({"--highscores", ":memory:", "--action-burst", "1000000", "--actions-per-second", "1000000"});
  LineClient anna(server.port());
  anna.join("Anna");
  LineClient mute(server.port(), /*receive_buffer=*/4096);
  mute.send_raw("Stumm\n");  // and never reads again
  auto lobby = anna.next_of("LOBBY_UPDATE");
  while (lobby && (*lobby)["players"].size() != 2) lobby = anna.next_of("LOBBY_UPDATE");
  ASSERT_TRUE(lobby.has_value());
  anna.send(action("START_GAME"));
  anna.send(action("ROLL"));
  // One toggle at a time: toggles that arrive together are answered by one update.
  bool gone = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!gone && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(anna.send(Json{{"action", "TOGGLE_HOLD"}, {"index", 0}}));
    for (bool updated = false; !updated;) {
      auto m = anna.next(10s);
      ASSERT_TRUE(m.has_value());
      if ((*m)["type"] == "GAME_UPDATE") updated = true;
      if ((*m)["type"] == "LOBBY_UPDATE" && (*m)["players"] == Json{"Anna"}) gone = true;
    }
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE(server.log_contains("more than 1 MiB of output unsent"));
  EXPECT_TRUE(chat_round_trip(anna, anna, "weiter"));
}

TEST(ServerLimits, HundredClientsVanishingAtRandomMomentsChangeNothingElse) {
  // Every client comes from 127.0.0.1 here, where they stand for many computers.
  ServerProcess server({"--highscores", ":memory:", "--max-connections", "128", "--max-per-address", "128"});
  LineClient host(server.port());
  host.join("Gastgeber");
  std::mt19937 rng(2024);
  std::vector<std::unique_ptr<LineClient>> open;
  for (int i = 0; i < 100; ++i) {
    auto c = std::make_unique<LineClient>(server.port());
    switch (rng() % 7) {
      case 0: break;                                       // connects only
      case 1: c->send_raw("Hal"); break;                   // half a name
      case 2: c->send_raw("Gast\n"); break;                // joins
      case 3: c->send_raw("Gast\n{\"action\": \"CH"); break;  // half an action
      case 4: c->send_raw("Gast\n{\"action\": \"START_GAME\"}\n{\"action\": \"ROLL\"}\n"); break;
      case 5: c->send_raw("Gast\n{\"action\": \"CHAT_MESSAGE\", \"text\": \"hi\"}\n"); break;
      case 6: c->send_raw(std::string(3000, 'y')); break;  // part of a long line
    }
    if (rng() % 2) c->reset(); else c->close();
    if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
  }
  // Everyone but the host is gone: the lobby says so, and the host still plays.
  bool alone = false;
  for (int i = 0; i < 2000 && !alone; ++i) {
    auto m = host.next(5s);
    if (!m) break;
    alone = (*m)["type"] == "LOBBY_UPDATE" && (*m)["players"] == Json{"Gastgeber"};
  }
  // The last LOBBY_UPDATE may still be on its way after an earlier lone one.
  std::this_thread::sleep_for(300ms);
  while (auto m = host.next(100ms))
    if ((*m)["type"] == "LOBBY_UPDATE") alone = (*m)["players"] == Json{"Gastgeber"};
  EXPECT_TRUE(alone);
  host.send(action("START_GAME"));
  auto update = host.next_of("GAME_UPDATE");
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ((*update)["current_player"], "Gastgeber");
  EXPECT_EQ((*update)["scores"].size(), 1u);
  EXPECT_TRUE(chat_round_trip(host, host, "allein"));
}

// One round: the player whose turn it is sends `holds` holds in one burst and
// never reads; spectators that never read either reset their connections one
// after another, `spacing` apart, while the server still works through the
// burst and writes to them; then the player resets too. A reset seen by the
// server in the middle of a send must not free the session it is writing to.
struct FloodAndReset {
  const char* label;
  int spectators;
  int holds;
  std::chrono::milliseconds spacing;
};

class FloodAndResetTest : public ::testing::TestWithParam<FloodAndReset> {
 protected:
  // One seat, so that everyone but the round's player watches.
  static void SetUpTestSuite() {
    // A budget no person reaches, so that every hold of the flood is played;
    // up to ten connections at once, all from 127.0.0.1.
    server = new ServerProcess({"--highscores", ":memory:", "--seed", "7", "--max-players", "1", "--action-burst",
                                "1000000", "--actions-per-second", "1000000", "--max-per-address", "16"});
  }
  static void TearDownTestSuite() { delete server; }
  static ServerProcess* server;
};
ServerProcess* FloodAndResetTest::server = nullptr;

TEST_P(FloodAndResetTest, ServerStaysUpAndServesTheNextClient) {
  const FloodAndReset& round = GetParam();
  ASSERT_TRUE(server->running()) << server->log();
  constexpr int kSmallReceiveBuffer = 4096;  // the server's output to them piles up at once
  LineClient player(server->port(), kSmallReceiveBuffer);
  ASSERT_EQ(player.join("Flut"), "Flut");
  // The previous round's last client may still be on its way out.
  auto lobby = player.next_of("LOBBY_UPDATE", 10s);
  while (lobby && (*lobby)["host"] != "Flut") lobby = player.next_of("LOBBY_UPDATE", 10s);
  ASSERT_TRUE(lobby.has_value());
  std::vector<std::unique_ptr<LineClient>> spectators;
  for (int i = 0; i < round.spectators; ++i) {
    spectators.push_back(std::make_unique<LineClient>(server->port(), kSmallReceiveBuffer));
    spectators.back()->join("Zuschauer");
  }
  player.send(action("START_GAME"));
  player.send(action("ROLL"));
  auto update = player.next_of("GAME_UPDATE", 10s);
  while (update && (*update)["rolls_left"] != 2) update = player.next_of("GAME_UPDATE", 10s);
  ASSERT_TRUE(update.has_value());

  std::string holds;
  for (int i = 0; i < round.holds; ++i) holds += Json{{"action", "TOGGLE_HOLD"}, {"index", i % 5}}.dump() + "\n";
  const auto start = std::chrono::steady_clock::now();
  player.send_raw(holds);  // false once the server has dropped the player: the resets still follow
  for (auto& spectator : spectators) {
    std::this_thread::sleep_for(round.spacing);
    spectator->reset();
  }
  player.reset();

  // The server is up and serves a newcomer, who is alone in the lobby.
  LineClient next(server->port());
  ASSERT_TRUE(next.send_raw("Danach\n"));
  EXPECT_TRUE(next.next_of("WELCOME", 20s).has_value());
  lobby = next.next_of("LOBBY_UPDATE", 20s);
  while (lobby && (*lobby)["players"] != Json{"Danach"}) lobby = next.next_of("LOBBY_UPDATE", 20s);
  EXPECT_TRUE(lobby.has_value());
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_TRUE(server->running());
  EXPECT_FALSE(server->sanitizer_reported()) << server->log();
  std::cout << "[ round    ] " << round.label << ": newcomer checked after " << elapsed.count() << " ms\n";
}

INSTANTIATE_TEST_SUITE_P(
    Rounds, FloodAndResetTest,
    ::testing::Values(FloodAndReset{"one_spectator", 1, 4000, 5ms},
                      FloodAndReset{"four_spectators", 4, 6000, 10ms},
                      FloodAndReset{"eight_spectators_quick", 8, 8000, 2ms},
                      FloodAndReset{"eight_spectators_slow", 8, 8000, 25ms}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace

namespace {

// 64 KiB of holds from the player whose turn it is: the others receive a few
// updates, not one per hold, and the log says so once, not per line.
TEST(ServerLimits, FloodOfActionsCostsTheOthersLittle) {
  ServerProcess server({"--highscores", ":memory:", "--seed", "5"});
  LineClient anna(server.port()), ben(server.port()), cleo(server.port());
  anna.join("Anna");
  ben.join("Ben");
  anna.send(action("START_GAME"));
  ASSERT_TRUE(anna.next_of("GAME_UPDATE").has_value());
  cleo.join("Cleo");  // watches
  anna.send(action("ROLL"));
  auto update = cleo.next_of("GAME_UPDATE");
  while (update && (*update)["rolls_left"] != 2) update = cleo.next_of("GAME_UPDATE");
  ASSERT_TRUE(update.has_value());

  std::string holds;
  for (int i = 0; holds.size() < 64 * 1024; ++i) holds += Json{{"action", "TOGGLE_HOLD"}, {"index", i % 5}}.dump() + "\n";
  ASSERT_TRUE(anna.send_raw(holds));
  ASSERT_TRUE(anna.send(Json{{"action", "CHAT_MESSAGE"}, {"text", "fertig"}}));
  for (LineClient* other : {&ben, &cleo}) {
    std::size_t bytes = 0;
    int updates = 0;
    for (auto m = other->next(10s); m; m = other->next(10s)) {
      bytes += m->dump().size() + 1;
      updates += (*m)["type"] == "GAME_UPDATE";
      if ((*m)["type"] == "CHAT_MESSAGE" && (*m)["text"] == "fertig") break;
    }
    // One update per hold would be about 2,500 updates and 1.5 MiB.
    EXPECT_LE(updates, 50);
    EXPECT_LT(bytes, 64u * 1024);
  }
  EXPECT_TRUE(server.log_contains("ignored a game action"));
  const std::string log = server.log();
  int logged = 0;
  for (std::size_t at = log.find("ignored a game action"); at != std::string::npos;
       at = log.find("ignored a game action", at + 1))
    ++logged;
  EXPECT_LE(logged, 3) << log;
  EXPECT_TRUE(chat_round_trip(ben, cleo, "alles ruhig"));
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

// One client writes actions without pause, faster than the server can work
// through them; meanwhile a hundred others at ten tables chat, and each of
// them hears every greeting of its table before the flood ends.
TEST(ServerLimits, EndlessFloodDoesNotHoldUpTheOthers) {
  constexpr int kTables = 10;
  constexpr int kPerTable = 10;
  ServerProcess server({"--highscores", ":memory:", "--max-connections", "128", "--max-per-address", "128"});
  std::vector<std::unique_ptr<LineClient>> others;
  for (int i = 0; i < kTables * kPerTable; ++i) {
    others.push_back(std::make_unique<LineClient>(server.port()));
    ASSERT_FALSE(others.back()->join("Gast #t" + std::to_string(i % kTables)).empty());
  }
  LineClient flood(server.port());
  flood.join("Flut #flut");

  std::atomic<bool> stop = false;
  std::atomic<bool> flood_failed = false;
  std::atomic<std::size_t> flooded = 0;
  std::string holds;
  while (holds.size() < 64 * 1024) holds += Json{{"action", "TOGGLE_HOLD"}, {"index", 0}}.dump() + "\n";
  // Bounded by the flag, which the test sets however it ends.
  std::jthread flooder([&] {
    while (!stop) {
      if (!flood.send_raw(holds)) {
        flood_failed = true;
        return;
      }
      flooded += holds.size();
    }
  });
  struct StopFlood {
    std::atomic<bool>& stop;
    ~StopFlood() { stop = true; }
  } stop_flood{stop};
  // Twice what the kernel buffers for a peer that does not read (the send
  // buffer grows to 4 MiB at most): the server is working through the flood.
  constexpr std::size_t kUnderWay = 8 << 20;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       flooded < kUnderWay && !flood_failed && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(flooded, kUnderWay) << server.log();

  for (int i = 0; i < kTables * kPerTable; ++i)
    ASSERT_TRUE(others[i]->send(Json{{"action", "CHAT_MESSAGE"}, {"text", "gruss " + std::to_string(i)}}));
  for (int i = 0; i < kTables * kPerTable; ++i) {
    int greetings = 0;
    while (greetings < kPerTable) {
      auto m = others[i]->next_of("CHAT_MESSAGE", 10s);
      ASSERT_TRUE(m.has_value()) << "client " << i << " heard " << greetings << " greetings";
      greetings += (*m)["text"].get<std::string>().starts_with("gruss ");
    }
  }
  EXPECT_FALSE(flood_failed);  // the flood went on all the while
  stop = true;
  flooder.join();
  EXPECT_TRUE(server.running());
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

// What a client writes reaches the log quoted, escaped and cut, and a stream
// of junk becomes a line and a count, not a line per junk.
TEST(ServerLog, ClientTextCannotForgeOrFloodIt) {
  ServerProcess server({"--highscores", ":memory:"});
  LineClient mallory(server.port());
  mallory.join("Mallory");
  const std::string forged = "2026-12-15T00:00:00.000Z [10.0.0.1:4000 #99] connected";
  mallory.send(Json{{"action", "X\n" + forged + std::string(5000, 'y')}});
  std::string junk;
  for (int i = 0; i < 1000; ++i) junk += "kein json " + std::to_string(i) + "\n";
  mallory.send_raw(junk);
  ASSERT_TRUE(chat_round_trip(mallory, mallory, "fertig"));
  mallory.close();
  ASSERT_TRUE(server.log_contains("closed"));

  std::istringstream log(server.log());
  int junk_lines = 0;
  for (std::string line; std::getline(log, line);) {
    EXPECT_NE(line.rfind(forged, 0), 0u) << "a forged line: " << line;
    EXPECT_LT(line.size(), 400u) << line.substr(0, 200);
    junk_lines += line.find("not valid JSON") != std::string::npos;
  }
  // The unknown action was the first ignored input: logged, escaped and cut.
  EXPECT_TRUE(server.log_contains("unknown action \"X\\n2026-12-15T")) << server.log();
  EXPECT_TRUE(server.log_contains("yyy\xe2\x80\xa6\"")) << server.log();
  // The junk that followed within the second was counted, not logged.
  EXPECT_EQ(junk_lines, 0) << server.log();
  EXPECT_TRUE(server.log_contains("ignored 1000 more inputs")) << server.log();
}

// scripts/play.sh starts its local server with the arguments that
// scripts/play_server_args.sh prints for its own arguments.
std::vector<std::string> play_server_args(const std::string& play_args) {
  const std::string command = "bash " WURLIX_SOURCE_DIR "/scripts/play_server_args.sh " + play_args;
  std::vector<std::string> args;
  FILE* out = popen(command.c_str(), "r");
  if (!out) return args;
  std::string line;
  for (int c; (c = std::fgetc(out)) != EOF;) {
    if (c != '\n') {
      line += static_cast<char>(c);
    } else {
      args.push_back(line);
      line.clear();
    }
  }
  pclose(out);
  return args;
}

struct PlayScriptCase {
  const char* label;
  std::string play_args;
  Json players;             // the lobby Anna finds
  std::string bots_logged;  // how the server logs its bots; empty: none
};

class PlayScriptTest : public ::testing::TestWithParam<PlayScriptCase> {};

TEST_P(PlayScriptTest, LocalServerSeatsComputerPlayersUnlessToldOtherwise) {
  std::vector<std::string> args = play_server_args(GetParam().play_args);
  ASSERT_FALSE(args.empty());
  // The port and bind that ServerProcess adds come last and win, as the
  // player's own arguments do.
  args.insert(args.end(), {"--highscores", ":memory:"});
  ServerProcess server(args);
  LineClient anna(server.port());
  ASSERT_EQ(anna.join("Anna"), "Anna");
  auto lobby = anna.next_of("LOBBY_UPDATE");
  ASSERT_TRUE(lobby.has_value());
  EXPECT_EQ((*lobby)["players"], GetParam().players);
  if (GetParam().bots_logged.empty()) {
    EXPECT_FALSE(server.log_contains(" bots (", 200ms)) << server.log();
  } else {
    EXPECT_TRUE(server.log_contains(GetParam().bots_logged)) << server.log();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Play, PlayScriptTest,
    ::testing::Values(
        PlayScriptCase{"two_medium_bots_by_default", "", Json{"Bot 1", "Bot 2", "Anna"}, "2 bots (medium"},
        PlayScriptCase{"no_bots", "--bots 0", Json{"Anna"}, ""},
        PlayScriptCase{"level_of_choice", "--bot-level hard", Json{"Bot 1", "Bot 2", "Anna"}, "2 bots (hard"},
        PlayScriptCase{"both", "--bots 1 --bot-level easy", Json{"Bot 1", "Anna"}, "1 bots (easy"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ServerHighscores, SurviveARestart) {
  const TempDir dir("wurlix-hs");
  const std::string path = dir.file("data/highscores.sqlite3");  // the directory is created
  const std::vector<std::string> args{"--highscores", path, "--bots", "1", "--bot-delay-ms", "0",
                                      "--bot-level", "easy", "--seed", "3"};
  Json first_highscores;
  {
    ServerProcess server(args);
    LineClient anna(server.port());
    anna.join("Anna");
    auto over = play_annas_game(anna);
    ASSERT_TRUE(over.has_value());
    ASSERT_EQ((*over)["results"].size(), 2u);
    first_highscores = (*over)["highscores"];
    ASSERT_EQ(first_highscores.size(), 2u);
    EXPECT_TRUE(server.log_contains("highscores queued"));
  }
  ServerProcess again(args);
  LineClient ben(again.port());
  ben.join("Ben");
  auto lobby = ben.next_of("LOBBY_UPDATE");
  ASSERT_TRUE(lobby.has_value());
  EXPECT_EQ((*lobby)["highscores"], first_highscores);
}

// SIGTERM and SIGINT stop the server cleanly.
struct StopSignal {
  const char* label;
  int number;
};

void PrintTo(const StopSignal& stop, std::ostream* out) { *out << stop.label; }

class StopSignalTest : public ::testing::TestWithParam<StopSignal> {};

// A stop is prompt: the server exits within this.
constexpr auto kPromptExit = 1s;

TEST_P(StopSignalTest, EveryClientIsToldAndTheServerExitsWithZero) {
  ServerProcess server({"--highscores", ":memory:"});
  LineClient anna(server.port()), ben(server.port());
  anna.join("Anna");
  ben.join("Ben");
  anna.send(action("START_GAME"));
  ASSERT_TRUE(ben.next_of("GAME_UPDATE").has_value());
  LineClient nameless(server.port());  // connected, no name yet
  ASSERT_TRUE(server.log_contains("#3] connected"));
  server.signal(GetParam().number);
  EXPECT_EQ(server.wait_exit(kPromptExit), 0) << server.log();
  for (LineClient* client : {&anna, &ben, &nameless}) {
    auto error = client->next_of("ERROR");
    ASSERT_TRUE(error.has_value()) << server.log();
    EXPECT_EQ(*error, (Json{{"type", "ERROR"}, {"message", "Der Server wird beendet."}}));
    EXPECT_TRUE(client->closed_within(3s));
  }
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest,
                         ::testing::Values(StopSignal{"SIGTERM", SIGTERM}, StopSignal{"SIGINT", SIGINT}),
                         [](const auto& info) { return std::string(info.param.label); });

// A one-seat game ends, then SIGTERM; the restarted server shows its score.
// With the file locked by another program when the game ends, the score shows
// at once all the same, waits, and is written before the server exits.
struct StoppedAfterGame {
  const char* label;
  bool locked_at_game_end;
};

void PrintTo(const StoppedAfterGame& row, std::ostream* out) { *out << row.label; }

class StoppedAfterGameTest : public ::testing::TestWithParam<StoppedAfterGame> {};

TEST_P(StoppedAfterGameTest, FinishedGameIsKeptThroughTheStop) {
  const TempDir dir("wurlix-hs");
  const std::string path = dir.file("highscores.sqlite3");
  const std::vector<std::string> args{"--highscores", path, "--max-players", "1", "--seed", "11"};
  Json expected;
  {
    ServerProcess server(args);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    if (GetParam().locked_at_game_end) {
      ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    LineClient anna(server.port());
    anna.join("Anna");
    auto over = play_annas_game(anna);
    ASSERT_TRUE(over.has_value());
    expected = Json::array({Json{{"name", "Anna"}, {"score", (*over)["results"]["Anna"]["total"]}}});
    EXPECT_EQ((*over)["highscores"], expected);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(kPromptExit), 0) << server.log();
    EXPECT_FALSE(server.sanitizer_reported()) << server.log();
  }
  ServerProcess again(args);
  LineClient ben(again.port());
  ben.join("Ben");
  auto lobby = ben.next_of("LOBBY_UPDATE");
  ASSERT_TRUE(lobby.has_value());
  EXPECT_EQ((*lobby)["highscores"], expected);
}

INSTANTIATE_TEST_SUITE_P(Stop, StoppedAfterGameTest,
                         ::testing::Values(StoppedAfterGame{"written_at_game_end", false},
                                           StoppedAfterGame{"locked_at_game_end", true}),
                         [](const auto& info) { return std::string(info.param.label); });

// Permission bits do not stop root from writing: run as nobody then.
Launch as_ordinary_user() {
  Launch launch;
  if (geteuid() == 0) launch.prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  return launch;
}

// A highscore file the server could read but never write stops it at start.
struct UnwritableStore {
  const char* label;
  std::filesystem::perms file;
  std::filesystem::perms folder;
  const char* reason;
};

void PrintTo(const UnwritableStore& row, std::ostream* out) { *out << row.label; }

class UnwritableStoreTest : public ::testing::TestWithParam<UnwritableStore> {};

TEST_P(UnwritableStoreTest, StopsTheServerAtStart) {
  namespace fs = std::filesystem;
  const TempDir dir("wurlix-hs");
  const std::string folder = dir.file("scores");
  const std::string path = folder + "/highscores.sqlite3";
  { ServerProcess create({"--highscores", path}); }  // one of ours, closed cleanly
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(path, GetParam().file);
  fs::permissions(folder, GetParam().folder);
  std::string log;
  const auto code = run_server({"--highscores", path, "--port", "0", "--bind", "127.0.0.1"}, &log, as_ordinary_user());
  fs::permissions(folder, fs::perms::owner_all);  // so that the folder can be removed
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_EQ(log.find("listening"), std::string::npos) << log;
  EXPECT_NE(log.find(path), std::string::npos) << log;
  EXPECT_NE(log.find(GetParam().reason), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Start, UnwritableStoreTest,
    ::testing::Values(UnwritableStore{"read_only_file", std::filesystem::perms(0444), std::filesystem::perms(0777),
                                      "it is read-only"},
                      UnwritableStore{"folder_without_write_permission", std::filesystem::perms(0666),
                                      std::filesystem::perms(0555), "cannot be written"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ServerBots, StopsPromptlyWhileTheHardBotsTableIsBuilt) {
  const TempDir cache("wurlix-cache");  // empty: the table must be built
  Launch launch;
  launch.env["XDG_CACHE_HOME"] = cache.path().string();
  ServerProcess server({"--highscores", ":memory:", "--bots", "1", "--bot-level", "hard"}, launch);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(kPromptExit), 0) << server.log();
  EXPECT_EQ(server.log().find("bot strategy table ready"), std::string::npos) << "stopped before the build ended";
  EXPECT_FALSE(std::filesystem::exists(cache.path() / "wurlix" / "bot_values.bin")) << "a partial table was kept";
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

// Two meister bots play a whole game with a person through the real server,
// once their table of chances is there: the game ends, so every move they
// sent was taken and every sheet is full.
TEST(ServerBots, MeisterBotsPlayAWholeGame) {
  ServerProcess server(
      {"--highscores", ":memory:", "--bots", "2", "--bot-level", "meister", "--bot-delay-ms", "0", "--seed", "5"});
  ASSERT_TRUE(server.log_contains("bot win-chance table ready", 180s)) << server.log();
  EXPECT_TRUE(server.log_contains("2 bots (meister")) << server.log();
  LineClient anna(server.port());
  anna.join("Anna");
  const auto over = play_annas_game(anna);
  ASSERT_TRUE(over.has_value()) << server.log();
  const Json& results = (*over)["results"];
  ASSERT_EQ(results.size(), 3u) << over->dump();
  for (const char* bot : {"Bot 1", "Bot 2"}) {
    ASSERT_TRUE(results.contains(bot)) << over->dump();
    // Entering the first open category each turn, as Anna does, rarely
    // reaches 150; a bot that plays at all does.
    EXPECT_GT(results[bot]["total"].get<int>(), 150) << over->dump();
  }
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

TEST(ServerBots, UnwritableTableCacheIsLoggedAndTheServerServes) {
  const TempDir dir("wurlix-cache");
  const std::string not_a_folder = dir.file("cache");
  std::ofstream(not_a_folder) << "a file where the cache folder would be\n";
  Launch launch;
  launch.env["XDG_CACHE_HOME"] = not_a_folder;
  ServerProcess server({"--highscores", ":memory:", "--bots", "1", "--bot-level", "hard", "--bot-delay-ms", "0"},
                       launch);
  EXPECT_TRUE(server.log_contains("cannot create the folder of the bot table cache " + not_a_folder));
  LineClient anna(server.port());
  anna.join("Anna");
  EXPECT_TRUE(chat_round_trip(anna, anna, "hallo"));
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(kPromptExit), 0) << server.log();
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

TEST(ServerHighscores, ForeignFileStopsTheServerAndStaysUntouched) {
  const TempDir dir("wurlix-hs");
  const std::string path = dir.file("notes.txt");
  const std::string content = "Das ist keine Highscore-Datei.\n";
  std::ofstream(path) << content;
  std::string log;
  const auto code = run_server({"--highscores", path, "--port", "0", "--bind", "127.0.0.1"}, &log);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_NE(log.find(path), std::string::npos) << log;
  EXPECT_EQ(log.find("listening"), std::string::npos) << log;
  EXPECT_EQ(read_text(path), content);
}

TEST(ServerOptions, RejectsBadValuesWithoutStarting) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--bots", "8"}, {"--bots", "3", "--max-players", "3"}, {"--bot-level", "genius"},
           {"--port", "70000"}, {"--bind", "nirgendwo"}, {"--max-players", "0"}, {"--turn-timeout", "-1"}}) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--highscores", ":memory:"});
    std::string log;
    const auto code = run_server(all, &log);
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0) << args[0];
    EXPECT_EQ(log.find("listening"), std::string::npos) << log;
  }
}

}  // namespace

namespace {

// The categories filled on a sheet of a GAME_UPDATE.
int filled(const Json& sheet) {
  int n = 0;
  for (const auto& [category, value] : sheet.items()) n += !value.is_null();
  return n;
}

// Reads `client` until a GAME_UPDATE that `match` accepts; nullopt after 10 s of nothing.
template <typename Match>
std::optional<Json> update_where(LineClient& client, Match match) {
  while (auto m = client.next_of("GAME_UPDATE", 10s))
    if (match(*m)) return m;
  return std::nullopt;
}

// Anna's laptop slept: the server still holds her old connection when she
// comes back under the same name from the same address.
TEST(ServerSeats, ReturningPlayerTakesTheSeatOverAndTheOldConnectionCloses) {
  ServerProcess server({"--highscores", ":memory:", "--seed", "4"});
  LineClient anna(server.port());
  LineClient ben(server.port(), 0, "127.0.0.2");
  ASSERT_EQ(anna.join("Anna"), "Anna");
  ASSERT_EQ(ben.join("Ben"), "Ben");
  anna.send(action("START_GAME"));
  anna.send(action("ROLL"));
  ASSERT_TRUE(update_where(ben, [](const Json& u) { return u["rolls_left"] == 2; }));

  LineClient back(server.port());
  EXPECT_EQ(back.join("Anna"), "Anna");
  EXPECT_TRUE(anna.closed_within(5s));
  const auto mine = back.next_of("GAME_UPDATE");
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ((*mine)["current_player"], "Anna");  // her turn goes on where it was
  EXPECT_EQ((*mine)["rolls_left"], 2);
  back.send(action("ROLL"));
  EXPECT_TRUE(update_where(back, [](const Json& u) { return u["rolls_left"] == 1; }));

  // Ben never sees a second Anna, nor Anna leaving.
  ASSERT_TRUE(back.send(Json{{"action", "CHAT_MESSAGE"}, {"text", "wieder da"}}));
  for (;;) {
    auto m = ben.next(5s);
    ASSERT_TRUE(m.has_value());
    if ((*m)["type"] == "LOBBY_UPDATE") {
      EXPECT_EQ((*m)["players"], (Json{"Anna", "Ben"}));
    }
    if ((*m)["type"] == "GAME_UPDATE") {
      EXPECT_EQ((*m)["host"], "Anna");
    }
    if ((*m)["type"] == "CHAT_MESSAGE") {
      EXPECT_EQ(*m, (Json{{"type", "CHAT_MESSAGE"}, {"sender", "Anna"}, {"text", "wieder da"}}));
      break;
    }
  }
  EXPECT_TRUE(server.log_contains("takes the seat over"));
  EXPECT_TRUE(server.log_contains("replaced by a new connection"));
  std::this_thread::sleep_for(200ms);  // the old connection's close is logged last
  EXPECT_EQ(server.log().find("\"Anna\" left"), std::string::npos) << server.log();
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

TEST(ServerSeats, AnEmptySeatWaitsForItsOwnAddress) {
  ServerProcess server({"--highscores", ":memory:", "--seed", "4"});
  auto anna = std::make_unique<LineClient>(server.port());
  LineClient ben(server.port(), 0, "127.0.0.2");
  ASSERT_EQ(anna->join("Anna"), "Anna");
  ASSERT_EQ(ben.join("Ben"), "Ben");
  anna->send(action("START_GAME"));
  ASSERT_TRUE(ben.next_of("GAME_UPDATE").has_value());
  anna.reset();  // gone: her seat stays, empty
  auto lobby = ben.next_of("LOBBY_UPDATE");
  while (lobby && (*lobby)["players"] != Json{"Ben"}) lobby = ben.next_of("LOBBY_UPDATE");
  ASSERT_TRUE(lobby.has_value());

  LineClient stranger(server.port(), 0, "127.0.0.3");
  EXPECT_EQ(stranger.join("Anna"), "Anna 2");
  const auto seen = stranger.next_of("GAME_UPDATE");
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE((*seen)["scores"].contains("Anna"));
  EXPECT_FALSE((*seen)["scores"].contains("Anna 2"));  // watches

  LineClient back(server.port());
  EXPECT_EQ(back.join("Anna"), "Anna");
  EXPECT_TRUE(server.log_contains("\"Anna\" takes back their seat"));
  EXPECT_FALSE(stranger.closed_within(300ms));
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

TEST(ServerTurnTimeout, SilentPlayersTurnIsPlayedByTheServerAndTheGameGoesOn) {
  ServerProcess server({"--highscores", ":memory:", "--seed", "8", "--turn-timeout", "1"});
  LineClient anna(server.port());
  LineClient ben(server.port(), 0, "127.0.0.2");
  ASSERT_EQ(anna.join("Anna"), "Anna");
  ASSERT_EQ(ben.join("Ben"), "Ben");
  anna.send(action("START_GAME"));
  const auto start = std::chrono::steady_clock::now();

  // Anna stays silent. Ben sees the server's chat line, then his own turn with
  // one of Anna's categories filled.
  std::optional<Json> notice;
  std::optional<Json> ben_turn;
  while (auto m = ben.next(10s)) {
    if ((*m)["type"] == "CHAT_MESSAGE") notice = m;
    if ((*m)["type"] == "GAME_UPDATE" && (*m)["current_player"] == "Ben") {
      ben_turn = m;
      break;
    }
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(*notice, (Json{{"type", "CHAT_MESSAGE"},
                           {"sender", "Server"},
                           {"text", "Anna war zu lange still; der Server spielt diesen Zug f\u00fcr Anna."}}));
  ASSERT_TRUE(ben_turn.has_value());
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 8s);
  EXPECT_EQ(filled((*ben_turn)["scores"]["Anna"]), 1);
  EXPECT_EQ(filled((*ben_turn)["scores"]["Ben"]), 0);

  // The game goes on: Ben plays his turn himself, and it is Anna's again.
  ben.send(action("ROLL"));
  ben.send(Json{{"action", "SELECT_SCORE"}, {"category", "Chance"}});
  const auto next = update_where(ben, [](const Json& u) { return u["current_player"] == "Anna"; });
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE((*next)["scores"]["Ben"]["Chance"].is_null());
  EXPECT_TRUE(server.log_contains("\"Anna\" has not acted"));
  EXPECT_FALSE(server.log_contains("\"Ben\" has not acted", 0ms));

  // Nobody speaks as the server.
  LineClient impostor(server.port(), 0, "127.0.0.3");
  EXPECT_EQ(impostor.join("Server"), "Server 2");
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

// Chat commands through the real server: the host adds a bot from the chat,
// everyone's lobby shows it, and every answer reaches its sender alone.
TEST(ServerCommands, WorkFromTheChatAndReachOnlyTheSender) {
  ServerProcess server({"--highscores", ":memory:", "--seed", "4", "--bot-delay-ms", "0"});
  LineClient anna(server.port());
  LineClient ben(server.port(), 0, "127.0.0.2");
  ASSERT_EQ(anna.join("Anna"), "Anna");
  ASSERT_EQ(ben.join("Ben"), "Ben");
  const auto server_line = [](LineClient& client) -> std::string {
    const auto m = client.next_of("CHAT_MESSAGE");
    if (!m || (*m)["sender"] != "Server") return "(none)";
    return (*m)["text"].get<std::string>();
  };
  EXPECT_NE(server_line(anna).find("Du bist Host"), std::string::npos);
  EXPECT_EQ(server_line(ben), "Willkommen, Ben! /hilfe zeigt die Befehle.");

  anna.send(Json{{"action", "CHAT_MESSAGE"}, {"text", "/bot schwer"}});
  EXPECT_EQ(server_line(anna), "Bot 1 (schwer) sitzt jetzt mit am Tisch.");
  const auto lobby = ben.next_of("LOBBY_UPDATE");
  ASSERT_TRUE(lobby.has_value());
  EXPECT_EQ((*lobby)["players"], (Json{"Anna", "Ben", "Bot 1"}));

  ben.send(Json{{"action", "CHAT_MESSAGE"}, {"text", "/bot leicht"}});
  EXPECT_EQ(server_line(ben), "Nur der Host (Anna) holt Computerspieler dazu.");

  // The hard bot asked for the exact table; the tips need it too.
  ASSERT_TRUE(server.log_contains("bot strategy table ready", 60s)) << server.log();
  anna.send(action("START_GAME"));
  anna.send(Json{{"action", "CHAT_MESSAGE"}, {"text", "/tipp"}});
  EXPECT_EQ(server_line(anna).rfind("W\u00fcrfle zuerst. Erwartetes Endergebnis: ", 0), 0u);
  ben.send(Json{{"action", "CHAT_MESSAGE"}, {"text", "bis gleich"}});

  // Ben heard nobody's command and no answer meant for someone else.
  std::vector<std::string> ben_heard;
  while (auto m = ben.next_of("CHAT_MESSAGE")) {
    ben_heard.push_back((*m)["sender"].get<std::string>() + ": " + (*m)["text"].get<std::string>());
    if ((*m)["text"] == "bis gleich") break;
  }
  EXPECT_EQ(ben_heard, std::vector<std::string>{"Ben: bis gleich"});
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

}  // namespace

namespace {

Json chat(const std::string& text) { return Json{{"action", "CHAT_MESSAGE"}, {"text", text}}; }

// Reads `client` until a LOBBY_UPDATE listing `players`; nullopt after 5 s of nothing.
std::optional<Json> lobby_listing(LineClient& client, const Json& players) {
  while (auto m = client.next_of("LOBBY_UPDATE", 5s))
    if ((*m)["players"] == players) return m;
  return std::nullopt;
}

// What `listener` receives until the chat line `marker` that `speaker` (at
// the same table) sends now; nullopt when the marker does not come. Whatever
// another table caused before the marker would be among it.
std::optional<std::vector<Json>> received_until_marker(LineClient& speaker, LineClient& listener,
                                                       const std::string& marker) {
  if (!speaker.send(chat(marker))) return std::nullopt;
  std::vector<Json> seen;
  while (auto m = listener.next(5s)) {
    if ((*m)["type"] == "CHAT_MESSAGE" && (*m)["text"] == marker) return seen;
    seen.push_back(*m);
  }
  return std::nullopt;
}

// Two tables on one server, each with its own bot, lobby, chat, game and
// seats; the same name sits at both, from the same address.
TEST(ServerTables, TwoTablesSideBySideShareNothing) {
  ServerProcess server({"--highscores", ":memory:", "--bots", "1", "--bot-delay-ms", "0", "--seed", "6"});
  auto anna = std::make_unique<LineClient>(server.port());
  LineClient ben(server.port(), 0, "127.0.0.2");
  LineClient cleo(server.port(), 0, "127.0.0.3");
  LineClient other_anna(server.port());
  ASSERT_EQ(anna->join("Anna #freunde"), "Anna");
  const auto where = anna->next();
  ASSERT_TRUE(where.has_value());
  EXPECT_EQ(*where, (Json{{"type", "CHAT_MESSAGE"}, {"sender", "Server"},
                          {"text", "Du sitzt am Tisch \u201Efreunde\u201C."}}));
  ASSERT_EQ(ben.join("Ben #freunde"), "Ben");
  ASSERT_EQ(cleo.join("Cleo #feinde"), "Cleo");
  ASSERT_EQ(other_anna.join("Anna #feinde"), "Anna");
  EXPECT_TRUE(lobby_listing(*anna, Json{"Bot 1", "Anna", "Ben"}));
  EXPECT_TRUE(lobby_listing(cleo, Json{"Bot 1", "Cleo", "Anna"}));

  // Chat and the game of one table stay there, bot moves included.
  ASSERT_TRUE(anna->send(chat("nur unter Freunden")));
  anna->send(action("START_GAME"));
  const auto annas_turn = update_where(ben, [](const Json& u) { return u["current_player"] == "Anna"; });
  ASSERT_TRUE(annas_turn.has_value());
  EXPECT_EQ(filled((*annas_turn)["scores"]["Bot 1"]), 1);  // the bot of this table played its turn
  const auto at_feinde = received_until_marker(other_anna, cleo, "hier nur Feinde");
  ASSERT_TRUE(at_feinde.has_value());
  for (const Json& m : *at_feinde) {
    EXPECT_NE(m["type"], "GAME_UPDATE") << m;
    EXPECT_NE(m.value("text", ""), "nur unter Freunden") << m;
  }

  // Anna drops out of the game at "freunde": only she takes that seat back,
  // and the other Anna, from the same address at "feinde", stays where she is.
  anna.reset();
  ASSERT_TRUE(lobby_listing(ben, Json{"Bot 1", "Ben"}));
  LineClient back(server.port());
  EXPECT_EQ(back.join("Anna #freunde"), "Anna");
  const auto seat = back.next_of("GAME_UPDATE");
  ASSERT_TRUE(seat.has_value());
  EXPECT_EQ((*seat)["scores"].size(), 3u);
  EXPECT_TRUE((*seat)["scores"].contains("Anna"));
  EXPECT_TRUE(server.log_contains("[table \"freunde\"] [127.0.0.1:"));
  EXPECT_TRUE(server.log_contains("\"Anna\" takes back their seat"));
  const auto still_at_feinde = received_until_marker(cleo, other_anna, "noch da?");
  ASSERT_TRUE(still_at_feinde.has_value());
  for (const Json& m : *still_at_feinde) EXPECT_NE(m["type"], "GAME_UPDATE") << m;
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

// The table ends with its last person; its name then opens an empty one, in
// any case of its letters, whose first player hosts.
TEST(ServerTables, TableEndsWithItsLastPersonAndComesBackEmpty) {
  ServerProcess server({"--highscores", ":memory:"});
  LineClient watcher(server.port());
  ASSERT_EQ(watcher.join("Wache"), "Wache");
  const auto first = watcher.next();  // at the default table nobody is told where they sit
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["type"], "LOBBY_UPDATE");
  {
    LineClient anna(server.port());
    LineClient ben(server.port(), 0, "127.0.0.2");
    ASSERT_EQ(anna.join("Anna #freunde"), "Anna");
    ASSERT_EQ(ben.join("Ben #FREUNDE"), "Ben");
    ASSERT_TRUE(lobby_listing(anna, Json{"Anna", "Ben"}));
    anna.send(action("START_GAME"));
    ASSERT_TRUE(ben.next_of("GAME_UPDATE").has_value());
  }
  ASSERT_TRUE(server.log_contains("table \"freunde\" closed"));

  LineClient cleo(server.port(), 0, "127.0.0.3");
  ASSERT_EQ(cleo.join("Cleo #Freunde"), "Cleo");
  const auto where = cleo.next();
  ASSERT_TRUE(where.has_value());
  EXPECT_EQ((*where)["text"], "Du sitzt am Tisch \u201EFreunde\u201C.");  // spelt as its new opener wrote it
  const auto lobby = cleo.next();
  ASSERT_TRUE(lobby.has_value());
  EXPECT_EQ((*lobby)["type"], "LOBBY_UPDATE");
  EXPECT_EQ((*lobby)["players"], Json{"Cleo"});
  EXPECT_EQ((*lobby)["host"], "Cleo");
  LineClient dora(server.port());
  ASSERT_EQ(dora.join("Dora #fREUNDE"), "Dora");
  EXPECT_TRUE(lobby_listing(cleo, Json{"Cleo", "Dora"}));
  EXPECT_TRUE(chat_round_trip(dora, cleo, "wieder offen"));
  EXPECT_TRUE(chat_round_trip(watcher, watcher, "die Wache blieb"));
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

// --max-tables 2: a name line that would open a third table is refused and
// closed; an open table still seats newcomers, and a closed one makes room.
TEST(ServerTables, OneTableTooManyIsRefused) {
  ServerProcess server({"--highscores", ":memory:", "--max-tables", "2"});
  auto anna = std::make_unique<LineClient>(server.port());
  LineClient ben(server.port());
  ASSERT_EQ(anna->join("Anna #eins"), "Anna");
  ASSERT_EQ(ben.join("Ben"), "Ben");
  LineClient cleo(server.port());
  cleo.send_raw("Cleo #drei\n");
  const auto error = cleo.next();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, (Json{{"type", "ERROR"},
                          {"message", "Auf diesem Server sind schon 2 Tische offen; versuche es sp\u00E4ter oder "
                                      "setz dich an einen bestehenden Tisch."}}));
  EXPECT_TRUE(cleo.closed_within(5s));

  LineClient dora(server.port());
  ASSERT_EQ(dora.join("Dora #EINS"), "Dora");
  EXPECT_TRUE(chat_round_trip(dora, *anna, "Platz genug"));
  anna.reset();
  dora.close();
  ASSERT_TRUE(server.log_contains("table \"eins\" closed"));
  LineClient emil(server.port());
  EXPECT_EQ(emil.join("Emil #drei"), "Emil");
  EXPECT_TRUE(chat_round_trip(emil, emil, "endlich"));
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

}  // namespace
