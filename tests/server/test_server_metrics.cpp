// What wurlix-server serves at /metrics, scraped over a real socket from the
// real server, and the address --metrics takes.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/metrics/metrics.hpp"
#include "server/metrics/metrics_endpoint.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/server_process.hpp"

namespace {

using namespace wurlix::testing;
using wurlix::server::MetricsAddress;
using wurlix::server::MetricsEndpoint;
using wurlix::server::parse_metrics_address;
using wurlix::test::read_text;
using wurlix::test::TempDir;

// The port of the metrics endpoint the server's log names.
int metrics_port(const ServerProcess& server) {
  std::smatch m;
  const std::string log = server.log();
  if (!std::regex_search(log, m, std::regex("metrics for Prometheus at http://127\\.0\\.0\\.1:(\\d+)/metrics")))
    return 0;
  return std::stoi(m[1]);
}

// A connection to 127.0.0.1:port (connected, or -1), closed when it goes.
class Connection {
 public:
  explicit Connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool send(std::string_view bytes) {
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Whether the server has closed it (an end or a reset), not waiting.
  bool closed_by_server() {
    char scratch[4096];
    const ssize_t n = ::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  // Everything the server sends until it closes the connection; nullopt when
  // it has not closed it within `timeout`.
  std::optional<std::string> read_until_closed(std::chrono::milliseconds timeout) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd p{fd_, POLLIN, 0};
    char buffer[8192];
    while (fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return received;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

 private:
  int fd_;
};

const std::string kScrapeRequest = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";

// The body of an answer when it is a 200, else empty.
std::string body_of_ok(const std::string& answer) {
  const auto body = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.1 200", 0) != 0 && answer.rfind("HTTP/1.0 200", 0) != 0) return {};
  return body == std::string::npos ? std::string() : answer.substr(body + 4);
}

// The body of GET /metrics (HTTP/1.0: the server closes after it, unchunked);
// empty when the answer is not a 200 within a few seconds.
std::string scrape(int port) {
  Connection connection(port);
  if (!connection.send(kScrapeRequest)) return {};
  return body_of_ok(connection.read_until_closed(10s).value_or(""));
}

// Every sample of a scrape by its name and labels as written:
// "wurlix_refusals_total{reason=\"server_full\",transport=\"tcp\"}".
using Samples = std::map<std::string, double>;

Samples samples_of(const std::string& text) {
  Samples samples;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.rfind(' ');
    if (space == std::string::npos) continue;
    samples[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return samples;
}

// The value of a sample, or -1 when the scrape lacks it.
double value(const Samples& samples, const std::string& name) {
  const auto it = samples.find(name);
  return it == samples.end() ? -1 : it->second;
}

Samples scrape_samples(int port) { return samples_of(scrape(port)); }

// Scrapes until `done` holds, for a few seconds at most; the last scrape.
Samples scrape_until(int port, const std::function<bool(const Samples&)>& done) {
  Samples last;
  for (const auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;) {
    last = scrape_samples(port);
    if (done(last)) break;
    std::this_thread::sleep_for(50ms);
  }
  return last;
}

// Observations of the input wait above `bound` seconds, a bucket boundary.
double waits_above(const Samples& samples, const std::string& bound) {
  return value(samples, "wurlix_input_wait_seconds_bucket{le=\"+Inf\"}") -
         value(samples, "wurlix_input_wait_seconds_bucket{le=\"" + bound + "\"}");
}

// What `promtool check metrics` says about `text`, and whether it passed;
// nullopt when there is no promtool.
struct PromtoolVerdict {
  bool passed;
  std::string output;
};

std::optional<PromtoolVerdict> promtool_check(const std::string& text) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) return std::nullopt;
  const TempDir dir("wurlix-metrics");
  const std::string input = dir.file("scrape.txt");
  const std::string output = dir.file("promtool.txt");
  std::ofstream(input, std::ios::binary) << text;
  wurlix::test::Process::Options options;
  options.stdout_file = output;
  options.stderr_to_stdout = true;
  wurlix::test::Process promtool({"sh", "-c", "exec promtool check metrics < \"$0\"", input}, options);
  const std::optional<int> code = promtool.wait(30s);
  return PromtoolVerdict{code == 0, read_text(output)};
}

std::vector<std::string> with_metrics(std::vector<std::string> args) {
  args.insert(args.end(), {"--highscores", ":memory:", "--metrics", "127.0.0.1:0"});
  return args;
}

// A game played to its end moves the counters, and the gauges follow the
// people in and out; every scrape passes promtool.
TEST(ServerMetrics, AGamePlayedToTheEndMovesTheCounters) {
  ServerProcess server(with_metrics({"--bots", "1", "--bot-delay-ms", "0", "--max-players", "2"}));
  const int port = metrics_port(server);
  ASSERT_GT(port, 0) << server.log();

  const std::string first = scrape(port);
  ASSERT_FALSE(first.empty()) << server.log();
  const Samples before = samples_of(first);
  EXPECT_EQ(value(before, "wurlix_games_started_total"), 0);
  EXPECT_EQ(value(before, "wurlix_connections_open{transport=\"tcp\"}"), 0);
  EXPECT_EQ(value(before, "wurlix_tables_open"), 0);

  LineClient anna(server.port());
  ASSERT_EQ(anna.join("Anna"), "Anna");
  LineClient ben(server.port());
  ASSERT_EQ(ben.join("Ben"), "Ben");
  // Anna and the bot take both seats; Ben watches.
  const Samples lobby = scrape_until(port, [](const Samples& s) { return value(s, "wurlix_people_watching") == 1; });
  EXPECT_EQ(value(lobby, "wurlix_connections_open{transport=\"tcp\"}"), 2);
  EXPECT_EQ(value(lobby, "wurlix_tables_open"), 1);
  EXPECT_EQ(value(lobby, "wurlix_people_seated"), 1);
  EXPECT_EQ(value(lobby, "wurlix_people_watching"), 1);

  const auto over = play_annas_game(anna);
  ASSERT_TRUE(over.has_value()) << server.log();
  const std::string text = scrape(port);
  const Samples after = samples_of(text);
  EXPECT_EQ(value(after, "wurlix_games_started_total"), 1);
  EXPECT_EQ(value(after, "wurlix_games_finished_total"), 1);
  EXPECT_EQ(value(after, "wurlix_people_seated"), 1);
  EXPECT_EQ(value(after, "wurlix_people_watching"), 1);
  // Two names, START_GAME, and a roll and a choice for each of Anna's 13 turns.
  EXPECT_GE(value(after, "wurlix_input_lines_total") - value(before, "wurlix_input_lines_total"), 2 + 1 + 26);
  EXPECT_GT(value(after, "wurlix_input_bytes_total"), value(after, "wurlix_input_lines_total"));
  // Each of the game's updates reached both; one per turn of either at least.
  EXPECT_GE(value(after, "wurlix_output_lines_total") - value(before, "wurlix_output_lines_total"), 2 * 26);
  EXPECT_GT(value(after, "wurlix_output_bytes_total"), value(after, "wurlix_output_lines_total"));
  EXPECT_GE(value(after, "wurlix_input_wait_seconds_count"), 29);
  EXPECT_EQ(value(after, "wurlix_highscore_write_failures_total"), 0);

  anna.close();
  ben.close();
  // Each gauge follows at its own moment of the close (a scrape is no snapshot of them all).
  const Samples empty = scrape_until(port, [](const Samples& s) {
    return value(s, "wurlix_connections_open{transport=\"tcp\"}") == 0 && value(s, "wurlix_tables_open") == 0 &&
           value(s, "wurlix_people_seated") == 0 && value(s, "wurlix_people_watching") == 0;
  });
  EXPECT_EQ(value(empty, "wurlix_connections_open{transport=\"tcp\"}"), 0);
  EXPECT_EQ(value(empty, "wurlix_tables_open"), 0);
  EXPECT_EQ(value(empty, "wurlix_people_seated"), 0);
  EXPECT_EQ(value(empty, "wurlix_people_watching"), 0);
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();

  // The scrape after the game, with every kind of metric in use.
  const auto verdict = promtool_check(text);
  if (!verdict) GTEST_SKIP() << "promtool is not installed (Debian package prometheus): the format is not checked";
  EXPECT_TRUE(verdict->passed) << verdict->output << "\n" << text;
  EXPECT_EQ(verdict->output, "") << text;
}

// Input that came while the loop stood still (the server stopped by
// SIGSTOP) is counted with the time it waited, by its arrival in the kernel,
// not by when the loop woke up; the same input without a stall is not.
TEST(ServerMetrics, AStalledLoopShowsInTheInputWait) {
  ServerProcess server(with_metrics({}));
  const int port = metrics_port(server);
  ASSERT_GT(port, 0) << server.log();
  LineClient anna(server.port());
  anna.join("Anna");
  // Whether Anna's chat line `text` comes back to her (the server's greeting may come first).
  const auto echoed = [&](const std::string& text) {
    while (const auto echo = anna.next_of("CHAT_MESSAGE", 10s))
      if ((*echo)["text"] == text) return true;
    return false;
  };
  const auto chat = [&](const std::string& text) {
    anna.send(Json{{"action", "CHAT_MESSAGE"}, {"text", text}});
    return echoed(text);
  };

  ASSERT_TRUE(chat("ohne Pause"));
  const Samples calm = scrape_samples(port);
  ASSERT_GE(value(calm, "wurlix_input_wait_seconds_count"), 2);
  EXPECT_EQ(waits_above(calm, "2.5"), 0);

  server.signal(SIGSTOP);
  anna.send(Json{{"action", "CHAT_MESSAGE"}, {"text", "während der Pause"}});
  std::this_thread::sleep_for(3s);
  server.signal(SIGCONT);
  ASSERT_TRUE(echoed("während der Pause")) << server.log();

  const Samples stalled = scrape_samples(port);
  EXPECT_EQ(waits_above(stalled, "2.5"), 1);
  EXPECT_GE(value(stalled, "wurlix_input_wait_seconds_sum") - value(calm, "wurlix_input_wait_seconds_sum"), 2.9);
}

// Scrapers that connect and then say nothing or half a request hold up no
// game: chat goes round as ever.
TEST(ServerMetrics, StalledScrapersHoldUpNoGame) {
  ServerProcess server(with_metrics({}));
  const int port = metrics_port(server);
  ASSERT_GT(port, 0) << server.log();
  std::vector<std::unique_ptr<LineClient>> scrapers;
  for (int i = 0; i < 4; ++i) {
    scrapers.push_back(std::make_unique<LineClient>(port));
    scrapers.back()->send_raw(i % 2 == 0 ? "GET /metr" : "");
  }
  LineClient anna(server.port());
  LineClient ben(server.port());
  anna.join("Anna");
  ben.join("Ben");
  EXPECT_TRUE(chat_round_trip(anna, ben, "trotz der Schaber")) << server.log();
  EXPECT_TRUE(chat_round_trip(ben, anna, "und zurück")) << server.log();
  // Nor do they hold up a stop.
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(5s), 0) << server.log();
}

// A request head sent a byte at a time that never ends.
class Trickler {
 public:
  explicit Trickler(int port) : connection_(port) {}
  // Sends the next byte; false once the server has closed the connection.
  bool trickle() {
    static const std::string kStart = "GET /metrics HTTP/1.1\r\nX-Slow: ";
    if (connection_.closed_by_server()) return false;
    const char byte = sent_ < kStart.size() ? kStart[sent_] : 'a';
    ++sent_;
    return connection_.send(std::string_view(&byte, 1));
  }

 private:
  Connection connection_;
  std::size_t sent_ = 0;
};

// Slow sockets, one short of the cap, each sending its request head a byte
// every 250 ms and coming back when cut, blind no scrape: every scrape is
// answered while they keep at it, for longer than a head may take.
TEST(ServerMetrics, SlowSocketsBlindNoScrape) {
  ServerProcess server(with_metrics({}));
  const int port = metrics_port(server);
  ASSERT_GT(port, 0) << server.log();
  constexpr int kSlow = MetricsEndpoint::kMaxConnections - 1;
  std::atomic<int> cut = 0;
  std::jthread slow([&](std::stop_token stop) {
    std::vector<std::unique_ptr<Trickler>> sockets;
    for (int i = 0; i < kSlow; ++i) sockets.push_back(std::make_unique<Trickler>(port));
    while (!stop.stop_requested()) {
      for (auto& socket : sockets) {
        if (socket->trickle()) continue;
        ++cut;
        socket = std::make_unique<Trickler>(port);
      }
      std::this_thread::sleep_for(250ms);
    }
  });
  int scrapes = 0;
  for (const auto deadline = std::chrono::steady_clock::now() + 60s;
       cut < 2 * kSlow && std::chrono::steady_clock::now() < deadline; ++scrapes) {
    ASSERT_FALSE(scrape(port).empty()) << "scrape " << scrapes << " failed, " << cut << " slow sockets cut so far";
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(cut, 2 * kSlow);
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

// A request head that trickles in, a byte every 200 ms, is cut at its
// deadline counted from the accept: the bytes that keep coming do not extend it.
TEST(ServerMetrics, ATricklingRequestIsCutAtItsDeadline) {
  ServerProcess server(with_metrics({}));
  const int port = metrics_port(server);
  ASSERT_GT(port, 0) << server.log();
  const auto start = std::chrono::steady_clock::now();
  Trickler slow(port);
  bool open = true;
  while (open && std::chrono::steady_clock::now() - start < 20s) {
    std::this_thread::sleep_for(200ms);
    open = slow.trickle();
  }
  const auto lasted = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(open) << "still open after 20 s";
  EXPECT_GE(lasted, MetricsEndpoint::kHeadDeadline);
  EXPECT_FALSE(scrape(port).empty()) << server.log();
}

// Beyond the cap a newcomer is closed at once, its request unanswered, while
// the connections within the cap are served.
TEST(ServerMetrics, ConnectionsBeyondTheCapAreClosedAtOnce) {
  ServerProcess server(with_metrics({}));
  const int port = metrics_port(server);
  ASSERT_GT(port, 0) << server.log();
  // A round in which the head deadline overtook the connections held (a
  // stalled machine) proves nothing: another one.
  bool held_served = false;
  for (int round = 0; round < 3 && !held_served; ++round) {
    std::vector<std::unique_ptr<Connection>> held;
    for (int i = 0; i < MetricsEndpoint::kMaxConnections; ++i) held.push_back(std::make_unique<Connection>(port));
    Connection newcomer(port);
    newcomer.send(kScrapeRequest);
    const std::optional<std::string> refused = newcomer.read_until_closed(5s);
    held.back()->send(kScrapeRequest);
    held_served = !body_of_ok(held.back()->read_until_closed(10s).value_or("")).empty();
    if (!held_served) continue;
    ASSERT_TRUE(refused.has_value()) << "a connection over the cap was left open";
    EXPECT_EQ(refused->substr(0, refused->find('\r')), "") << "a connection over the cap was answered";
  }
  EXPECT_TRUE(held_served) << server.log();
}

// The places --max-connections is lowered to in the log, or -1.
int lowered_places(const std::string& log) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex("--max-connections \\d+ lowered to (\\d+)"))) return -1;
  return std::stoi(m[1]);
}

// Under a small limit of open files, the game's connections leave room for
// the metrics endpoint's, which the server keeps beside its own: with both
// full, a scrape is served, a newcomer to the game is told the server is
// full, and descriptors never run out.
TEST(ServerMetrics, TheGamesLimitLeavesRoomForTheMetrics) {
  const Launch small_limit{{"prlimit", "--nofile=60:60"}, {}};
  const std::vector<std::string> args{"--max-connections", "60", "--max-per-address", "100"};
  std::string bare_log;
  {
    std::vector<std::string> without_metrics = args;
    without_metrics.insert(without_metrics.end(), {"--highscores", ":memory:"});
    bare_log = ServerProcess(without_metrics, small_limit).log();
  }
  ServerProcess server(with_metrics(args), small_limit);
  const int port = metrics_port(server);
  ASSERT_GT(port, 0) << server.log();
  const int places = lowered_places(server.log());
  ASSERT_GT(places, 0) << server.log();
  EXPECT_LE(places, lowered_places(bare_log) - MetricsEndpoint::kDescriptors) << bare_log << server.log();

  std::vector<std::unique_ptr<LineClient>> players;
  for (int i = 0; i < places; ++i) {
    players.push_back(std::make_unique<LineClient>(server.port()));
    ASSERT_EQ(players.back()->join("P"), i == 0 ? "P" : "P " + std::to_string(i + 1)) << server.log();
  }
  std::vector<std::unique_ptr<Connection>> scrapers;
  for (int i = 0; i < MetricsEndpoint::kMaxConnections - 1; ++i)
    scrapers.push_back(std::make_unique<Connection>(port));
  Connection over_the_cap(port);
  EXPECT_TRUE(over_the_cap.read_until_closed(5s).has_value());
  EXPECT_FALSE(scrape(port).empty()) << server.log();
  LineClient one_more(server.port());
  const auto error = one_more.next();
  ASSERT_TRUE(error.has_value()) << server.log();
  EXPECT_EQ(*error, (Json{{"type", "ERROR"}, {"message", "Der Server ist voll."}}));
  EXPECT_FALSE(server.log_contains("Too many open files", 0ms)) << server.log();
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

// A game that cannot be written (another program holds the highscore file)
// waits and counts its failed writes; once the file is free it is written.
TEST(ServerMetrics, HighscoreGamesWaitingAndWriteFailures) {
  const TempDir dir("wurlix-hs");
  const std::string path = dir.file("highscores.sqlite3");
  ServerProcess server({"--highscores", path, "--max-players", "1", "--metrics", "127.0.0.1:0"});
  const int port = metrics_port(server);
  ASSERT_GT(port, 0) << server.log();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  LineClient anna(server.port());
  anna.join("Anna");
  ASSERT_TRUE(play_annas_game(anna).has_value()) << server.log();
  const Samples locked = scrape_until(
      port, [](const Samples& s) { return value(s, "wurlix_highscore_write_failures_total") >= 1; });
  EXPECT_EQ(value(locked, "wurlix_highscore_games_waiting"), 1);
  EXPECT_GE(value(locked, "wurlix_highscore_write_failures_total"), 1);

  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  const Samples written =
      scrape_until(port, [](const Samples& s) { return value(s, "wurlix_highscore_games_waiting") == 0; });
  EXPECT_EQ(value(written, "wurlix_highscore_games_waiting"), 0);
  EXPECT_EQ(value(written, "wurlix_games_finished_total"), 1);
}

// Each way of turning a connection away counts under its own reason, and
// under no other.
struct RefusalCase {
  const char* reason;
  std::vector<std::string> args;
  // Connects from loopback addresses of its own until it was refused once.
  std::function<void(int port)> provoke;
};

void PrintTo(const RefusalCase& row, std::ostream* out) { *out << row.reason; }

class RefusalMetricsTest : public ::testing::TestWithParam<RefusalCase> {};

// Connects from `source` and sends `line`, if any; true when the server
// answers with an ERROR. A connection refused at its accept sends nothing:
// a line it sent might be left unread, and the close that follows, a reset,
// could cut the ERROR off.
bool refused(int port, const char* source, const std::string& line = {}) {
  LineClient client(port, 0, source);
  if (!line.empty()) client.send_raw(line);
  const auto answer = client.next(10s);
  return answer && (*answer)["type"] == "ERROR";
}

TEST_P(RefusalMetricsTest, CountsUnderItsReason) {
  ServerProcess server(with_metrics(GetParam().args));
  const int port = metrics_port(server);
  ASSERT_GT(port, 0) << server.log();
  GetParam().provoke(server.port());
  // Its clients come over TCP: counted there, and nothing for the web.
  const std::string counted =
      std::string("wurlix_refusals_total{reason=\"") + GetParam().reason + "\",transport=\"tcp\"}";
  const Samples after = scrape_until(port, [&](const Samples& s) { return value(s, counted) >= 1; });
  int reasons = 0;
  for (const auto& [name, count] : after) {
    if (name.rfind("wurlix_refusals_total{", 0) != 0) continue;
    ++reasons;
    EXPECT_EQ(count, name == counted ? 1 : 0) << name;
  }
  EXPECT_EQ(reasons, static_cast<int>(wurlix::server::kRefusalReasonCount * wurlix::server::kTransportCount));
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusalMetricsTest,
    ::testing::Values(
        RefusalCase{"name_refused", {}, [](int port) { EXPECT_TRUE(refused(port, "127.0.0.2", "An\x01na\n")); }},
        RefusalCase{"server_full", {"--max-connections", "1"},
                    [](int port) {
                      LineClient anna(port, 0, "127.0.0.2");
                      anna.join("Anna");
                      EXPECT_TRUE(refused(port, "127.0.0.3"));
                    }},
        RefusalCase{"per_address_limit", {"--max-per-address", "1"},
                    [](int port) {
                      LineClient anna(port, 0, "127.0.0.2");
                      anna.join("Anna");
                      EXPECT_TRUE(refused(port, "127.0.0.2"));
                    }},
        RefusalCase{"new_per_address_rate", {"--max-new-per-address", "1"},
                    [](int port) {
                      LineClient anna(port, 0, "127.0.0.2");
                      anna.join("Anna");
                      EXPECT_TRUE(refused(port, "127.0.0.2"));
                    }},
        RefusalCase{"tables_limit", {"--max-tables", "2"},
                    [](int port) {
                      LineClient anna(port, 0, "127.0.0.2");
                      anna.join("Anna #eins");
                      EXPECT_TRUE(refused(port, "127.0.0.3", "Ben #zwei\n"));
                    }},
        RefusalCase{"tables_per_address_limit", {"--max-tables-per-address", "1"},
                    [](int port) {
                      LineClient anna(port, 0, "127.0.0.2");
                      anna.join("Anna #eins");
                      EXPECT_TRUE(refused(port, "127.0.0.2", "Ben #zwei\n"));
                    }},
        // A trusted proxy's connection without its header.
        RefusalCase{"proxy_header", {"--proxy-protocol", "--trusted-proxy", "127.0.0.2"},
                    [](int port) {
                      LineClient anna(port, 0, "127.0.0.2");
                      anna.send_raw("Anna\n");
                      EXPECT_TRUE(anna.closed_within(5s));
                    }}),
    [](const auto& info) { return std::string(info.param.reason); });

// A port that is taken stops the start, saying which and why.
TEST(ServerMetrics, ATakenPortStopsTheStart) {
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  std::string log;
  const auto code = run_server({"--highscores", ":memory:", "--port", "0", "--bind", "127.0.0.1", "--metrics", taken},
                               &log);
  ::close(holder);
  EXPECT_EQ(code, 1) << log;
  EXPECT_NE(log.find("cannot serve metrics on " + taken), std::string::npos) << log;
  EXPECT_NE(log.find("in use"), std::string::npos) << log;
  EXPECT_EQ(log.find("listening on"), std::string::npos) << log;
}

// What --metrics takes: a port alone means loopback.
struct AddressCase {
  const char* text;
  std::optional<MetricsAddress> expected;
};

void PrintTo(const AddressCase& row, std::ostream* out) { *out << '"' << row.text << '"'; }

class MetricsAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(MetricsAddressTest, Parses) {
  const auto parsed = parse_metrics_address(GetParam().text);
  ASSERT_EQ(parsed.has_value(), GetParam().expected.has_value());
  if (!parsed) return;
  EXPECT_EQ(parsed->host, GetParam().expected->host);
  EXPECT_EQ(parsed->port, GetParam().expected->port);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, MetricsAddressTest,
    ::testing::Values(AddressCase{"9100", MetricsAddress{"127.0.0.1", 9100}},
                      AddressCase{":9100", MetricsAddress{"127.0.0.1", 9100}},
                      AddressCase{"localhost:9100", MetricsAddress{"127.0.0.1", 9100}},
                      AddressCase{"0.0.0.0:9100", MetricsAddress{"0.0.0.0", 9100}},
                      AddressCase{"192.168.1.20:0", MetricsAddress{"192.168.1.20", 0}},
                      AddressCase{"", std::nullopt}, AddressCase{":", std::nullopt},
                      AddressCase{"9100x", std::nullopt}, AddressCase{"65536", std::nullopt},
                      AddressCase{"-1", std::nullopt}, AddressCase{"example.org:9100", std::nullopt},
                      AddressCase{"[::1]:9100", std::nullopt}, AddressCase{"::1:9100", std::nullopt},
                      AddressCase{"1.2.3:9100", std::nullopt}));

TEST(ServerMetrics, ABadAddressIsRefusedAtStart) {
  std::string log;
  EXPECT_NE(run_server({"--highscores", ":memory:", "--metrics", "example.org:9100"}, &log), 0);
  EXPECT_NE(log.find("--metrics takes ADDRESS:PORT"), std::string::npos) << log;
}

}  // namespace
