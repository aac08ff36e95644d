#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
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
using wurlix::test::sockets_from;
using Clock = std::chrono::steady_clock;

// The descriptors the process holds open right now.
int open_descriptors(int pid) {
  const auto folder = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
  return static_cast<int>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

// The CPU time the process has used so far (user and system), in seconds.
double cpu_seconds(int pid) {
  const std::string stat = read_text(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  // The fields after the command, which is in parentheses and may hold spaces.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 14; ++i) fields >> field;  // state ... cmajflt
  long user = 0, system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// What a hostile address sends on each of its many connections, and keeps
// them open afterwards instead of closing its end.
struct Flood {
  const char* label;
  std::string bytes;
};

class OneAddressFloodTest : public ::testing::TestWithParam<Flood> {};

// However many connections one address opens, and whatever it sends on them,
// the server holds no more descriptors for it than --max-per-address, lingering
// ones included, and people at other addresses still join and play.
TEST_P(OneAddressFloodTest, HoldsNoMoreDescriptorsThanItsPlaces) {
  constexpr int kPerAddress = 4;
  ServerProcess server({"--highscores", ":memory:", "--max-connections", "32", "--max-per-address",
                        std::to_string(kPerAddress), "--name-timeout-ms", "60000"});
  LineClient anna(server.port());
  anna.join("Anna");
  // The first join loads the bots' table beside the loop, which opens files of
  // its own, and then builds the table of the chances to win, which takes a
  // core for a while: both are done before the descriptors run out.
  ASSERT_TRUE(server.log_contains("bot strategy table ready", 120s)) << server.log();
  ASSERT_TRUE(server.log_contains("bot win-chance table ready", 120s)) << server.log();

  std::vector<std::unique_ptr<LineClient>> flood;
  int most = 0;
  for (int i = 0; i < 150; ++i) {
    flood.push_back(std::make_unique<LineClient>(server.port(), 0, "127.0.0.2"));
    if (!GetParam().bytes.empty()) flood.back()->send_raw(GetParam().bytes);
    if (i % 10 == 9) most = std::max(most, sockets_from(server.pid(), "127.0.0.2"));
  }
  // The last of them taken from the kernel's queue, and dealt with in the same pass.
  for (const auto deadline = Clock::now() + 20s;
       wurlix::test::waiting_to_be_accepted(server.port()) != 0 && Clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(wurlix::test::waiting_to_be_accepted(server.port()), 0);
  most = std::max(most, sockets_from(server.pid(), "127.0.0.2"));
  // Two more: a connection caught between its accept and its refusal, and
  // one a listing of /proc may catch as it is closed and its number taken
  // again. Only the flooding address's sockets count: a count of all
  // descriptors once caught one more that was not the flood's. 146 refused
  // connections held 146 descriptors before.
  EXPECT_GE(most, kPerAddress) << "the count sees none of the flood's sockets";
  EXPECT_LE(most, kPerAddress + 2) << server.log();

  LineClient ben(server.port(), 0, "127.0.0.3");
  EXPECT_EQ(ben.join("Ben"), "Ben");
  LineClient cleo(server.port(), 0, "127.0.0.4");
  EXPECT_EQ(cleo.join("Cleo"), "Cleo");
  EXPECT_TRUE(chat_round_trip(ben, anna, "trotzdem da"));
  EXPECT_TRUE(chat_round_trip(anna, cleo, "wir auch"));
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

INSTANTIATE_TEST_SUITE_P(
    Admission, OneAddressFloodTest,
    ::testing::Values(Flood{"bad_name_line", "An\x07na\n"}, Flood{"name_line_too_long", std::string(40, 'x') + "\n"},
                      Flood{"nothing", ""}),
    [](const auto& info) { return std::string(info.param.label); });

// More new connections from one address than --max-new-per-address in ten
// seconds: the one over is closed at once, with its places not even full;
// another address is not affected.
TEST(ServerAdmission, ConnectionOverTheRateIsRefusedAtOnce) {
  ServerProcess server({"--highscores", ":memory:", "--max-connections", "100", "--max-per-address", "100",
                        "--max-new-per-address", "20"});
  std::vector<std::unique_ptr<LineClient>> players;
  for (int i = 0; i < 20; ++i) {
    players.push_back(std::make_unique<LineClient>(server.port(), 0, "127.0.0.2"));
    ASSERT_EQ(players.back()->join("P"), i == 0 ? "P" : "P " + std::to_string(i + 1));
  }
  players.resize(10);  // places come free; the rate does not
  // It sends nothing: input left unread at the close would reset the connection, ERROR and all.
  LineClient over(server.port(), 0, "127.0.0.2");
  const auto answer = over.next();
  ASSERT_TRUE(answer.has_value()) << server.log();
  EXPECT_EQ(*answer, (Json{{"type", "ERROR"},
                           {"message", "Zu viele neue Verbindungen von deiner Adresse; versuche es in ein paar "
                                       "Sekunden wieder."}}));
  EXPECT_TRUE(over.closed_within(2s));
  EXPECT_TRUE(server.log_contains("refused: over the rate (--max-new-per-address 20 in 10 s)"));

  LineClient elsewhere(server.port(), 0, "127.0.0.3");
  EXPECT_EQ(elsewhere.join("Q"), "Q");
  EXPECT_TRUE(chat_round_trip(elsewhere, *players.front(), "hallo"));
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

// Reads the log until the refusals of 127.0.0.2 add up to `expected`, each
// logged alone or counted in a sum; true when they do in at most a line alone
// (`lines_alone` lines long) and a sum for each second since `start`.
void expect_refusals_summed(const ServerProcess& server, const std::regex& alone, int lines_alone, int expected,
                            Clock::time_point start) {
  const std::regex summary("refused (\\d+) more connections? from 127\\.0\\.0\\.2 in the last second: (.*)");
  const std::regex reason_count("(?:: |, )(\\d+) ");
  int singles = 0, summed = 0, lines = 0;
  for (const auto deadline = Clock::now() + 20s; Clock::now() < deadline && singles + summed < expected;) {
    std::this_thread::sleep_for(200ms);
    singles = summed = lines = 0;
    std::istringstream log(server.log());
    for (std::string line; std::getline(log, line);) {
      if (line.find("127.0.0.2") == std::string::npos) continue;
      ++lines;
      singles += std::regex_search(line, alone);
      std::smatch m;
      if (!std::regex_search(line, m, summary)) continue;
      summed += std::stoi(m[1]);
      // The reasons' counts make up the sum.
      int by_reason = 0;
      const std::string reasons = ": " + m[2].str();
      for (std::sregex_iterator it(reasons.begin(), reasons.end(), reason_count), end; it != end; ++it)
        by_reason += std::stoi((*it)[1]);
      EXPECT_EQ(by_reason, std::stoi(m[1])) << line;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(singles + summed, expected) << server.log();
  EXPECT_LE(static_cast<double>(lines), (lines_alone + 1) * (seconds + 1)) << server.log();
}

// The refusals of a burst from one address are one line for the first and a
// sum per second for the rest, with the reasons counted.
TEST(ServerAdmission, RefusalsAreLoggedAsASummaryPerAddressAndSecond) {
  ServerProcess server({"--highscores", ":memory:", "--max-per-address", "1", "--max-new-per-address", "20"});
  LineClient held(server.port(), 0, "127.0.0.2");
  held.join("Anna");
  constexpr int kBurst = 200;
  const auto start = Clock::now();
  {
    std::vector<std::unique_ptr<LineClient>> burst;
    for (int i = 0; i < kBurst; ++i) burst.push_back(std::make_unique<LineClient>(server.port(), 0, "127.0.0.2"));
  }
  // Anna's "connected" and "joined" lines count as one refusal's line alone.
  expect_refusals_summed(server, std::regex("127\\.0\\.0\\.2:\\d+ #\\d+\\] refused: "), 2, kBurst, start);
  EXPECT_TRUE(server.log_contains("over the rate (--max-new-per-address 20 in 10 s)")) << server.log();
  EXPECT_TRUE(server.log_contains("over --max-per-address 1")) << server.log();
  EXPECT_TRUE(chat_round_trip(held, held, "noch da"));
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

// Refused name lines, each on a connection of its own within every limit of
// admission, are logged the same way: the first of a second with its
// connection and close, the rest summed per kind of refusal.
TEST(ServerAdmission, RefusedNamesAreLoggedAsASummaryPerAddressAndSecond) {
  ServerProcess server({"--highscores", ":memory:", "--max-connections", "1000", "--max-per-address", "1000"});
  const std::vector<std::string> bad_names = {"An\x07na\n", std::string(40, 'x') + "\n", "An\u200Bna\n"};
  constexpr int kBurst = 150;
  const auto start = Clock::now();
  for (int i = 0; i < kBurst; ++i) {
    LineClient client(server.port(), 0, "127.0.0.2");
    client.send_raw(bad_names[i % bad_names.size()]);
    const auto error = client.next();
    ASSERT_TRUE(error.has_value()) << server.log();
    ASSERT_EQ((*error)["type"], "ERROR");
  }
  expect_refusals_summed(server, std::regex("127\\.0\\.0\\.2:\\d+ #\\d+\\] name refused: "), 3, kBurst, start);
  const std::string log = server.log();
  // Each kind is counted under its own reason.
  const std::regex kinds("\\d+ name refused: [^,]+, \\d+ name refused: [^,]+, \\d+ name refused: ");
  EXPECT_TRUE(std::regex_search(log, kinds)) << log;
  LineClient anna(server.port(), 0, "127.0.0.2");
  EXPECT_EQ(anna.join("Anna"), "Anna");
  EXPECT_FALSE(server.sanitizer_reported()) << log;
}

// Out of descriptors, the server waits for some to come free instead of
// spinning on the connection it cannot take, says so once, and serves the
// players it has. Newcomers it has no descriptor for are told at once that
// it is full (through the one it keeps in reserve) instead of waiting in the
// kernel's queue; once there are descriptors again, newcomers get in.
TEST(ServerAdmission, OutOfDescriptorsItPausesAcceptingAndResumes) {
  ServerProcess server({"--highscores", ":memory:", "--max-connections", "200", "--max-per-address", "200",
                        "--name-timeout-ms", "60000"});
  LineClient anna(server.port());
  anna.join("Anna");
  ASSERT_TRUE(chat_round_trip(anna, anna, "vorher"));
  // The first join loads the bots' table beside the loop, which opens files of
  // its own, and then builds the table of the chances to win, which takes a
  // core for a while: both are done before the descriptors run out.
  ASSERT_TRUE(server.log_contains("bot strategy table ready", 120s)) << server.log();
  ASSERT_TRUE(server.log_contains("bot win-chance table ready", 120s)) << server.log();

  // The server's own limit of open files, lowered to just above what it holds.
  rlimit before{};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  constexpr int kRoomLeft = 3;
  const rlimit tight{static_cast<rlim_t>(open_descriptors(server.pid()) + kRoomLeft), before.rlim_max};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

  // They send nothing: input left unread at the close would reset the connection, ERROR and all.
  constexpr int kWaiting = 12;
  std::vector<std::unique_ptr<LineClient>> waiting;
  for (int i = 0; i < kWaiting; ++i) waiting.push_back(std::make_unique<LineClient>(server.port(), 0, "127.0.0.2"));
  EXPECT_TRUE(server.log_contains("cannot accept connections: Too many open files", 5s)) << server.log();
  const Json full{{"type", "ERROR"}, {"message", "Der Server ist voll."}};
  // Those that found no descriptor are told so; those that took the last ones are sessions and hear nothing.
  std::vector<bool> answered(kWaiting, false);
  int told = 0;
  const auto ask_around = [&](std::chrono::milliseconds each) {
    for (int i = 0; i < kWaiting; ++i) {
      if (answered[i]) continue;
      const auto answer = waiting[i]->next(each);
      if (!answer) continue;
      answered[i] = true;
      EXPECT_EQ(*answer, full) << server.log();
      EXPECT_TRUE(waiting[i]->closed_within(2s));
      ++told;
    }
  };
  // The rest took the last descriptors and became sessions: the log has each of them.
  const auto sessions = [&] {
    const std::string log = server.log();
    const std::regex connected("\\[127\\.0\\.0\\.2:\\d+ #\\d+\\] connected");
    return static_cast<int>(std::distance(std::sregex_iterator(log.begin(), log.end(), connected), {}));
  };
  for (const auto deadline = Clock::now() + 5s; told + sessions() < kWaiting && Clock::now() < deadline;)
    ask_around(50ms);
  EXPECT_EQ(told + sessions(), kWaiting) << server.log();
  EXPECT_GE(told, kWaiting - kRoomLeft - 2) << server.log();

  const double cpu_before = cpu_seconds(server.pid());
  const auto wall_before = Clock::now();
  std::this_thread::sleep_for(2s);
  const double cpu = cpu_seconds(server.pid()) - cpu_before;
  const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
  // Spinning on the listening socket took a whole core.
  EXPECT_LT(cpu, 0.25 * wall) << cpu << " s of CPU in " << wall << " s";
  EXPECT_TRUE(chat_round_trip(anna, anna, "mittendrin")) << server.log();

  // A newcomer well into the episode is told at once too, not left to time out.
  LineClient late(server.port(), 0, "127.0.0.3");
  const auto answer = late.next(3s);
  ASSERT_TRUE(answer.has_value()) << server.log();
  EXPECT_EQ(*answer, full);
  EXPECT_TRUE(late.closed_within(2s));
  ++told;
  EXPECT_EQ(count_of(server.log(), "cannot accept connections"), 1) << server.log();

  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &before, nullptr), 0);
  // A newcomer that came while the server was still turning the last one away
  // is turned away too; the first one taken ends the episode with its line.
  // Each is told or taken, whatever the time it takes to hear which.
  const auto episode_over = [&] { return server.log().find("accepting connections again") != std::string::npos; };
  std::unique_ptr<LineClient> ben;
  std::optional<Json> welcome;
  for (const auto deadline = Clock::now() + 30s; !welcome && Clock::now() < deadline;) {
    ben = std::make_unique<LineClient>(server.port(), 0, "127.0.0.3");
    std::optional<Json> answer;
    while (!answer && !episode_over() && Clock::now() < deadline) answer = ben->next(50ms);
    if (answer) {
      EXPECT_EQ(*answer, full);
      ++told;
      continue;
    }
    ben->send_raw("Ben\n");
    welcome = ben->next_of("WELCOME", 5s);
  }
  ASSERT_TRUE(welcome.has_value()) << server.log();
  EXPECT_EQ((*welcome)["assigned_name"], "Ben");
  EXPECT_TRUE(chat_round_trip(*ben, anna, "wieder offen"));
  // The one line that ends the episode counts every newcomer turned away in it.
  const std::regex again("accepting connections again after \\d+ ms; turned away (\\d+) connections? meanwhile");
  std::smatch m;
  const std::string log = server.log();
  ASSERT_TRUE(std::regex_search(log, m, again)) << log;
  EXPECT_EQ(std::stoi(m[1]), told) << log;
  EXPECT_FALSE(server.sanitizer_reported()) << log;
}

// Named tables fill every place but the default table's; one address opens
// at most --max-tables-per-address of them; joining open tables stays free.
TEST(ServerAdmission, TablesCannotLockAnyoneOut) {
  ServerProcess server({"--highscores", ":memory:", "--max-tables", "3", "--max-tables-per-address", "2"});
  LineClient anna(server.port(), 0, "127.0.0.2");
  ASSERT_EQ(anna.join("Anna #eins"), "Anna");
  LineClient ben(server.port(), 0, "127.0.0.2");
  ASSERT_EQ(ben.join("Ben #zwei"), "Ben");

  LineClient cleo(server.port(), 0, "127.0.0.2");
  cleo.send_raw("Cleo #drei\n");
  auto error = cleo.next();
  ASSERT_TRUE(error.has_value()) << server.log();
  EXPECT_EQ(*error, (Json{{"type", "ERROR"},
                          {"message", "Von deiner Adresse aus sind schon 2 Tische offen; setz dich an einen "
                                      "bestehenden Tisch."}}));
  EXPECT_TRUE(cleo.closed_within(5s));

  LineClient dora(server.port(), 0, "127.0.0.3");
  dora.send_raw("Dora #drei\n");
  error = dora.next();
  ASSERT_TRUE(error.has_value()) << server.log();
  EXPECT_EQ((*error)["message"], "Auf diesem Server sind schon 3 Tische offen; versuche es sp\u00E4ter oder setz dich "
                                 "an einen bestehenden Tisch.");
  EXPECT_TRUE(dora.closed_within(5s));

  LineClient emil(server.port(), 0, "127.0.0.3");
  EXPECT_EQ(emil.join("Emil"), "Emil");
  EXPECT_TRUE(chat_round_trip(emil, emil, "Standardtisch"));
  LineClient finn(server.port(), 0, "127.0.0.3");
  EXPECT_EQ(finn.join("Finn #EINS"), "Finn");
  EXPECT_TRUE(chat_round_trip(finn, anna, "dazugesetzt"));
  LineClient gina(server.port(), 0, "127.0.0.2");
  EXPECT_EQ(gina.join("Gina #zwei"), "Gina");
  EXPECT_TRUE(chat_round_trip(gina, ben, "auch ich"));
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

}  // namespace
