// What one person does costs the others at their table little: a storm of
// joins and leaves, a turn stretched by holds, a name that looks like another.
// Against the real server (AddressSanitizer build).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/server_process.hpp"

namespace {

using namespace wurlix::testing;
using Clock = std::chrono::steady_clock;

Json action(const std::string& name) { return Json{{"action", name}}; }

int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// What a member reads: every message it got so far, and their bytes.
struct Reader {
  std::unique_ptr<LineClient> client;
  std::string name;
  std::size_t bytes = 0;
  int lobbies = 0;
  std::optional<Json> last_lobby;

  // Takes whatever has arrived, waiting at most `quiet` for each next line.
  void drain(std::chrono::milliseconds quiet) {
    while (auto m = client->next(quiet)) take(*m);
  }
  // Reads until a lobby lists `players` (bounded); whether one did.
  bool read_until_lobby_of(const Json& players) {
    const auto deadline = Clock::now() + 20s;
    while (!(last_lobby && (*last_lobby)["players"] == players) && Clock::now() < deadline) {
      if (auto m = client->next(100ms)) take(*m);
    }
    return last_lobby && (*last_lobby)["players"] == players;
  }

 private:
  void take(const Json& m) {
    bytes += m.dump().size() + 1;
    if (m["type"] == "LOBBY_UPDATE") {
      ++lobbies;
      last_lobby = m;
    }
  }
};

// The most lobbies a member may hear in `seconds`: one per 100 ms, and the
// ones held back at either end.
int lobby_bound(double seconds) { return static_cast<int>(seconds * 10) + 3; }

// One address joins and leaves a table as fast as it can, while six members
// (from other addresses, with small receive buffers) read only now and then.
// The storm lasts two seconds, longer on a slow machine: until it has made a
// hundred joins and more changes than the members may hear lobbies. Each
// member hears a lobby per interval at most: a few KiB a second, nobody is
// cut, and the last lobby shows who really sits there.
TEST(ServerFairness, JoinLeaveChurnCostsTheMembersLittleAndCutsNobody) {
  ServerProcess server({"--highscores", ":memory:", "--max-connections", "64", "--max-per-address", "8"});
  std::vector<Reader> members;
  Json roster = Json::array();
  for (int i = 0; i < 6; ++i) {
    const std::string source = "127.0.0." + std::to_string(10 + i);
    Reader r;
    r.client = std::make_unique<LineClient>(server.port(), /*receive_buffer=*/4096, source.c_str());
    r.name = "Mitglied " + std::to_string(i + 1);
    ASSERT_EQ(r.client->join(r.name + " #tisch"), r.name);
    roster.push_back(r.name);
    members.push_back(std::move(r));
  }
  // Every member has the whole table before the storm; counted from the storm on.
  for (auto& m : members) ASSERT_TRUE(m.read_until_lobby_of(roster)) << m.name;
  for (auto& m : members) {
    m.bytes = 0;
    m.lobbies = 0;
  }

  constexpr int kLeastJoins = 100;
  constexpr auto kShortestStorm = 2s;  // twenty lobby intervals
  constexpr auto kLongestStorm = 60s;  // a bound against a stall, far beyond a storm on a loaded machine
  std::atomic<bool> stop{false};
  std::atomic<int> cycles{0};
  const auto start = Clock::now();
  const auto seconds_so_far = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  std::thread churner([&] {
    while (!stop) {
      try {
        // Seated (its WELCOME read), then gone: never more than a few
        // connections at once, so the address limit lets each one in.
        LineClient c(server.port(), 0, "127.0.0.2");
        c.send_raw("Wirbel #tisch\n");
        const auto welcome = c.next(2s);
        c.close();
        if (welcome && (*welcome)["type"] == "WELCOME") ++cycles;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(1ms);  // out of ports for a moment: try again
      }
    }
  });
  // Two changes a cycle, a lobby each without the hold: more of them than
  // the members may hear makes the bound below bite.
  const auto storm_done = [&] {
    return Clock::now() - start >= kShortestStorm && cycles >= kLeastJoins && cycles > lobby_bound(seconds_so_far());
  };
  while (!storm_done() && Clock::now() - start < kLongestStorm) {
    std::this_thread::sleep_for(250ms);  // the members read slowly
    for (auto& m : members) m.drain(1ms);
  }
  stop = true;
  churner.join();
  const double seconds = seconds_so_far();

  // A latecomer from elsewhere: the lobby that lists it is the table's last
  // change, and shows whether the storm left anyone behind.
  Reader late;
  late.client = std::make_unique<LineClient>(server.port(), 0, "127.0.0.20");
  ASSERT_EQ(late.client->join("Nachz\u00fcgler #tisch"), "Nachz\u00fcgler");
  Json everyone = roster;
  everyone.push_back("Nachz\u00fcgler");
  for (auto& m : members)
    EXPECT_TRUE(m.read_until_lobby_of(everyone)) << m.name << ": " << (m.last_lobby ? m.last_lobby->dump() : "no lobby");
  std::cout << "[ churn    ] " << cycles << " join+leave cycles in " << seconds << " s; member 1 read "
            << members.front().bytes << " bytes\n";

  const std::string log = server.log();
  const int joins = occurrences(log, "joined as \"Wirbel");
  EXPECT_GE(joins, kLeastJoins) << cycles << " cycles";
  EXPECT_GT(cycles, lobby_bound(seconds)) << "the storm did not outrun the lobby's pace; the bound shows nothing";
  EXPECT_EQ(occurrences(log, "more than 1 MiB of output unsent"), 0);
  for (auto& m : members) {
    SCOPED_TRACE(m.name);
    EXPECT_LT(static_cast<double>(m.bytes) / seconds, 16 * 1024.0) << m.bytes << " bytes in " << seconds << " s";
    // One lobby per 100 ms at most, and the last ones held back; the
    // latecomer's is one more.
    EXPECT_LE(m.lobbies, lobby_bound(seconds) + 1) << joins << " joins";
    ASSERT_TRUE(m.last_lobby.has_value());
    EXPECT_EQ((*m.last_lobby)["host"], "Mitglied 1");
  }
  // Everyone is still there and hears the others.
  EXPECT_TRUE(chat_round_trip(*members.front().client, *members.back().client, "alle noch da?"));
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

// With --turn-timeout 2, a player who rolls once and then toggles a die every
// 0.7 s is played for once the turn has lasted two seconds: holds do not
// restart the clock.
TEST(ServerFairness, HoldsDoNotStretchATurnBeyondTheTimeout) {
  ServerProcess server({"--highscores", ":memory:", "--seed", "8", "--turn-timeout", "2"});
  LineClient anna(server.port());
  LineClient ben(server.port(), 0, "127.0.0.2");
  ASSERT_EQ(anna.join("Anna"), "Anna");
  ASSERT_EQ(ben.join("Ben"), "Ben");
  anna.send(action("START_GAME"));
  const auto start = Clock::now();
  anna.send(action("ROLL"));

  bool played_for = false;
  bool bens_turn = false;
  int toggles = 0;
  // Far beyond the two seconds; a clock restarted by every hold would never run out.
  while (!bens_turn && Clock::now() - start < 12s) {
    anna.send(Json{{"action", "TOGGLE_HOLD"}, {"index", toggles % 5}});
    ++toggles;
    const auto pause_end = Clock::now() + 700ms;
    while (!bens_turn && Clock::now() < pause_end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pause_end - Clock::now());
      const auto m = anna.next(std::max(left, 1ms));
      if (!m) continue;
      if ((*m)["type"] == "CHAT_MESSAGE" && (*m)["sender"] == "Server" &&
          (*m)["text"].get<std::string>().find("Anna war zu lange still") != std::string::npos)
        played_for = true;
      if ((*m)["type"] == "GAME_UPDATE" && (*m)["current_player"] == "Ben") bens_turn = true;
    }
  }
  const auto waited = Clock::now() - start;
  EXPECT_TRUE(played_for);
  ASSERT_TRUE(bens_turn) << toggles << " toggles";
  EXPECT_GE(toggles, 2);
  EXPECT_GE(waited, 1800ms);
  EXPECT_TRUE(server.log_contains("\"Anna\" has not acted"));
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

// Names and tables that look alike are one name, one table; invisible
// fillers and blanks are refused, real names whose joiners, tags or
// variation selectors do a visible job are not. Each row at a table of its own.
struct LookAlike {
  const char* label;
  std::string first;     // a name line already at the server, or empty
  std::string second;    // the newcomer's name line
  std::string assigned;  // its name, empty when refused
  std::string error;     // a word of the refusal
  Json players;          // the newcomer's first lobby, null: not looked at
};

void PrintTo(const LookAlike& c, std::ostream* out) { *out << c.label; }

class ServerLookAlikeTest : public ::testing::TestWithParam<LookAlike> {
 protected:
  static void SetUpTestSuite() { server = new ServerProcess({"--highscores", ":memory:"}); }
  static void TearDownTestSuite() { delete server; }
  static ServerProcess* server;
};
ServerProcess* ServerLookAlikeTest::server = nullptr;

TEST_P(ServerLookAlikeTest, IsTheSameName) {
  const LookAlike& c = GetParam();
  std::optional<LineClient> first;
  if (!c.first.empty()) {
    first.emplace(server->port(), 0, "127.0.0.2");
    first->join(c.first);
  }
  LineClient second(server->port(), 0, "127.0.0.3");
  if (c.assigned.empty()) {
    second.send_raw(c.second + "\n");
    const auto error = second.next();
    ASSERT_TRUE(error.has_value());
    ASSERT_EQ((*error)["type"], "ERROR") << *error;
    EXPECT_NE((*error)["message"].get<std::string>().find(c.error), std::string::npos) << (*error)["message"];
    EXPECT_TRUE(second.closed_within(5s));
  } else {
    EXPECT_EQ(second.join(c.second), c.assigned);
    if (!c.players.is_null()) {
      const auto lobby = second.next_of("LOBBY_UPDATE");
      ASSERT_TRUE(lobby.has_value());
      EXPECT_EQ((*lobby)["players"], c.players);
    }
  }
  EXPECT_FALSE(server->sanitizer_reported()) << server->log();
}

INSTANTIATE_TEST_SUITE_P(
    Names, ServerLookAlikeTest,
    ::testing::Values(
        LookAlike{"cyrillic_anna", "Anna #a", "\u0410nna #a", "\u0410nna 2", "", Json{"Anna", "\u0410nna 2"}},
        LookAlike{"fullwidth_anna", "Anna #b", "\uFF21\uFF4E\uFF4E\uFF41 #b", "\uFF21\uFF4E\uFF4E\uFF41 2", "",
                  Json{"Anna", "\uFF21\uFF4E\uFF4E\uFF41 2"}},
        LookAlike{"cyrillic_server", "", "\u0405erver #c", "\u0405erver 2", "", nullptr},
        LookAlike{"fullwidth_server", "", "\uFF33\uFF45\uFF52\uFF56\uFF45\uFF52 #d",
                  "\uFF33\uFF45\uFF52\uFF56\uFF45\uFF52 2", "", nullptr},
        LookAlike{"server_and_hangul_filler", "", "Server\u3164 #e", "", "unsichtbare", nullptr},
        LookAlike{"hangul_filler_alone", "", "\u3164 #e", "", "unsichtbare", nullptr},
        LookAlike{"table_with_cyrillic_ie", "Anna #freunde", "Ben #fr\u0435unde", "Ben", "", Json{"Anna", "Ben"}},
        LookAlike{"fullwidth_table", "Anna #freunde2", "Ben #\uFF46\uFF52\uFF45\uFF55\uFF4E\uFF44\uFF45\uFF12", "Ben",
                  "", Json{"Anna", "Ben"}},
        LookAlike{"table_in_capitals", "Anna #freunde3", "Ben #Freunde3", "Ben", "", Json{"Anna", "Ben"}},
        LookAlike{"table_with_hangul_filler", "Anna #freunde4", "Ben #freunde4\u3164", "", "unsichtbare", nullptr},
        LookAlike{"server_and_braille_blank", "", "Server\u2800 #f", "", "unsichtbare", nullptr},
        LookAlike{"anna_and_braille_blank", "Anna #g", "Anna\u2800 #g", "", "unsichtbare", nullptr},
        LookAlike{"private_use", "", "Anna\uE000 #h", "", "nicht vergibt", nullptr},
        LookAlike{"table_with_braille_blank", "Anna #freunde5", "Ben #freunde5\u2800", "", "unsichtbare", nullptr},
        LookAlike{"persian_with_non_joiner", "Anna #i", "\u0639\u0644\u06CC\u200C\u0631\u0636\u0627 #i",
                  "\u0639\u0644\u06CC\u200C\u0631\u0636\u0627", "",
                  Json{"Anna", "\u0639\u0644\u06CC\u200C\u0631\u0636\u0627"}},
        LookAlike{"sinhala_with_joiner", "", "\u0DC1\u0DCA\u200D\u0DBB\u0DD3 #j", "\u0DC1\u0DCA\u200D\u0DBB\u0DD3", "",
                  Json{"\u0DC1\u0DCA\u200D\u0DBB\u0DD3"}},
        LookAlike{"flag_of_england", "",
                  "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F #k",
                  "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F", "", nullptr},
        LookAlike{"ideographic_variation", "", "\u845B\U000E0100\u98FE #l", "\u845B\U000E0100\u98FE", "", nullptr},
        LookAlike{"table_with_non_joiner", "Anna #\u0639\u0644\u06CC\u200C\u0631\u0636\u0627",
                  "Ben #\u0639\u0644\u06CC\u200C\u0631\u0636\u0627", "Ben", "", Json{"Anna", "Ben"}}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
