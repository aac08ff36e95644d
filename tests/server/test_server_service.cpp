// wurlix-server as a service: its version, its config file, the listening
// socket systemd passes, what it tells systemd, and where its files go by
// default under systemd. Against the real server process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/server_process.hpp"

namespace fs = std::filesystem;
using namespace wurlix::testing;
using wurlix::test::Process;
using wurlix::test::read_text;
using wurlix::test::TempDir;

namespace {

// How one run ended. An empty exit_code equals no number, so a check such as EXPECT_EQ(exit_code,
// 2) also fails for a run that gave no status within its time.
struct Output {
  std::optional<int> exit_code;
  std::string out;
  std::string err;
};

// wurlix-server run to its end with `args` alone, both streams kept apart.
Output run_alone(const std::vector<std::string>& args) {
  // Declared before the process, so the directory that holds its two output files is destroyed
  // after it.
  TempDir dir;
  Process::Options options;
  options.stdout_file = dir.path() / "out";
  options.stderr_file = dir.path() / "err";
  std::vector<std::string> argv{server_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  Process process(argv, options);
  Output output;
  // The wait is bounded because some callers pass input that could hold a reader forever, such as
  // a FIFO with no writer. The output files are read only after it, when a finished server has
  // written all it will.
  output.exit_code = process.wait(20s);
  output.out = read_text(dir.path() / "out");
  output.err = read_text(dir.path() / "err");
  return output;
}

// The stream is a temporary that closes at the end of its statement, so the text is flushed to
// disk before the path is returned and a server can read it.
fs::path write_file(const TempDir& dir, const std::string& name, const std::string& text) {
  const fs::path path = dir.path() / name;
  std::ofstream(path) << text;
  return path;
}

// The players of the first lobby that has settled at `count` people.
Json lobby_of(LineClient& client, std::size_t count) {
  // Updates with another number of players are skipped, since a client may see the table while it
  // still fills. If next_of gives nothing, the result is a null Json, which equals no list of
  // names, so the caller's comparison fails instead of crashing.
  auto lobby = client.next_of("LOBBY_UPDATE");
  while (lobby && (*lobby)["players"].size() != count) lobby = client.next_of("LOBBY_UPDATE");
  return lobby ? (*lobby)["players"] : Json();
}

// A listening TCP socket on a free loopback port, as systemd opens one for
// wurlix-server.socket: IPv6 taking IPv4 too (ListenStream=55555), so IPv4
// peers come as IPv4-mapped addresses; here on 127.0.0.1 alone.
class ListeningSocket {
 public:
  ListeningSocket() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int off = 0;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    // An IPv4-mapped address can be bound only while IPV6_V6ONLY is off, so the setsockopt below
    // has to come before the bind.
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr);
    socklen_t length = sizeof address;
    // sin6_port is still zero here, which lets the kernel choose a free port. getsockname then
    // overwrites `address` with the port chosen, and the line after the check reads it from there.
    // The || chain stops at the first step that fails.
    if (fd_ < 0 || ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 128) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(address.sin6_port);
  }
  // The object owns the descriptor, and fd() only lends it. It has to outlive every server
  // launched with it, which is why the test declares it first.
  ~ListeningSocket() { ::close(fd_); }
  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The datagram socket systemd reads a Type=notify service's messages from.
class NotifySocket {
 public:
  // The socket's file lies in the caller's directory, so `dir` has to outlive this object. The
  // path also has to fit into sun_path with its closing NUL.
  explicit NotifySocket(const TempDir& dir) : path_(dir.path() / "notify") {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot bind the notify socket");
  }
  ~NotifySocket() { ::close(fd_); }
  std::string path() const { return path_.string(); }
  // The next message, or nothing within `timeout`.
  std::optional<std::string> next(std::chrono::milliseconds timeout = 10s) {
    pollfd ready{fd_, POLLIN, 0};
    // poll gives 0 on a timeout and -1 on an error; both come back as no message, so a silent
    // server fails a test instead of hanging it.
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buffer[4096];
    // On a datagram socket one recv takes exactly one message, so two notifications never run
    // together, and one that came before this call waits in the queue. A message over 4096 bytes
    // would be cut to that length.
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

}  // namespace

TEST(ServerVersion, PrintsOneGnuStyleLineOnStandardOutput) {
  const Output output = run_alone({"--version"});
  EXPECT_EQ(output.exit_code, 0);
  // WURLIX_VERSION has to be a string literal, as it is joined with its neighbours at compile
  // time. The whole output is compared, so an extra line would fail too.
  EXPECT_EQ(output.out, "wurlix-server (Wurlix) " WURLIX_VERSION "\n");
  EXPECT_EQ(output.err, "");
}

TEST(ServerConfigFile, FileValuesApplyAndTheCommandLineWins) {
  TempDir dir;
  const fs::path config = write_file(dir, "server.conf",
                                     "# two bots at every table\n"
                                     "bots = 2\n"
                                     "\n"
                                     "; INI comments too\n"
                                     "bot-level = \"easy\"\n"
                                     "highscores = \":memory:\"\n");
  {
    ServerProcess server({"--config", config.string()});
    LineClient anna(server.port());
    anna.join("Anna");
    // Two bots from the file and Anna make three. The order counts as well: the bots sit before
    // the person who joined.
    EXPECT_EQ(lobby_of(anna, 3), (Json{"Bot 1", "Bot 2", "Anna"}));
    EXPECT_TRUE(server.log_contains("2 bots (easy"));
    EXPECT_TRUE(server.log_contains("highscores in :memory:"));
  }
  {
    // --bots stands before --config here, so the command line wins by being the command line and
    // not by coming last. Only that one key is overridden: the level, easy, still comes from the
    // file.
    ServerProcess server({"--bots", "1", "--config", config.string()});
    LineClient anna(server.port());
    anna.join("Anna");
    EXPECT_EQ(lobby_of(anna, 2), (Json{"Bot 1", "Anna"}));
    EXPECT_TRUE(server.log_contains("1 bots (easy"));
  }
}

// One faulty config file and the complaint it must cause. `says` begins with the line number, so
// each row also fixes which line is blamed.
struct ConfigFault {
  const char* label;
  std::string text;
  std::vector<std::string> more_args;
  std::string says;  // after "server.conf:"
};

class ConfigFaultTest : public ::testing::TestWithParam<ConfigFault> {};

TEST_P(ConfigFaultTest, StopsTheStartNamingFileAndLine) {
  TempDir dir;
  const fs::path config = write_file(dir, "server.conf", GetParam().text);
  // Port 0 and a highscore list in memory keep a start that wrongly succeeds from taking a fixed
  // port or leaving a file behind.
  std::vector<std::string> args{"--config", config.string(), "--highscores", ":memory:", "--port", "0"};
  args.insert(args.end(), GetParam().more_args.begin(), GetParam().more_args.end());
  const Output output = run_alone(args);
  // Status 2 stands for a faulty configuration. A passed socket that cannot be used ends with 1
  // instead, see RefusesAPassedSocketThatDoesNotListen.
  EXPECT_EQ(output.exit_code, 2);
  EXPECT_NE(output.err.find(config.string() + ":" + GetParam().says), std::string::npos) << output.err;
  EXPECT_EQ(output.err.find("listening on"), std::string::npos) << output.err;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ConfigFaultTest,
    ::testing::Values(
        ConfigFault{"unknown_key", "bots = 1\n\nbot-levle = \"easy\"\n", {}, "3: unknown key \"bot-levle\""},
        ConfigFault{"value_out_of_range", "# the port\nport = 70000\n", {}, "2: --port: Value 70000 not in range"},
        ConfigFault{"value_not_a_number", "max-players = many\n", {}, "1: --max-players"},
        ConfigFault{"value_not_allowed", "bot-level = \"expert\"\n", {}, "1: --bot-level: expert not in"},
        // A wrong line is wrong even where the command line sets the same key.
        ConfigFault{"overridden_value", "port = 70000\n", {"--port", "0"}, "1: --port: Value 70000"},
        ConfigFault{"key_set_twice", "bots = 1\nbots = 2\n", {}, "2: bots is set again (first on line 1)"},
        ConfigFault{"two_values", "highscores = /tmp/a b\n", {}, "1: highscores takes one value"},
        ConfigFault{"no_value", "bots\n", {}, "1: expected \"key = value\""},
        ConfigFault{"section", "[server]\nbots = 1\n", {}, "1: sections are not used"},
        ConfigFault{"config_names_a_config", "config = \"/etc/other.conf\"\n", {}, "1: unknown key \"config\""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ServerConfigFile, MissingFileStopsTheStart) {
  TempDir dir;
  const Output output = run_alone({"--config", (dir.path() / "none.conf").string(), "--highscores", ":memory:"});
  EXPECT_EQ(output.exit_code, 2);
  EXPECT_NE(output.err.find("none.conf: cannot read it"), std::string::npos) << output.err;
}

// A config file that is no file of lines, or a line that is no text: the
// start stops at once with exit status 2 and one short line of printable
// text, whatever the file holds.
struct NotAConfig {
  const char* label;
  // A function and not a path, because the rows are built before any test runs, while the file has
  // to be made in the directory of the test that uses it.
  std::function<std::string(const TempDir&)> make;  // the path given to --config
  std::string says;                                  // right after the path
};

// Without this, GoogleTest would print a row as its raw bytes, as it knows no way to show the
// struct.
void PrintTo(const NotAConfig& row, std::ostream* out) { *out << row.label; }

class NotAConfigTest : public ::testing::TestWithParam<NotAConfig> {};

// Whether `text` is printable UTF-8 text, line breaks aside.
bool printable(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Through a signed char, bytes from 0x80 up would be negative and count as control characters,
    // so every umlaut would fail. As unsigned they pass this loop and are left to the UTF-8 check
    // below.
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b < 0x20 && b != '\n') || b == 0x7F) return false;
  }
  try {
    Json(text).dump();  // throws on text that is not UTF-8
  } catch (const Json::type_error&) {
    return false;
  }
  return true;
}

TEST_P(NotAConfigTest, StopsTheStartWithOneShortLine) {
  TempDir dir;
  const std::string config = GetParam().make(dir);
  const Output output = run_alone({"--config", config, "--highscores", ":memory:", "--port", "0"});
  EXPECT_EQ(output.exit_code, 2) << output.err;
  // Found at position 0, so nothing may come before the complaint. The count of line breaks and
  // the size limit then keep the rest to one short line, even where the file holds thousands of
  // bytes on one line.
  EXPECT_EQ(output.err.find("wurlix-server: " + config + GetParam().says), 0u) << output.err;
  EXPECT_EQ(std::count(output.err.begin(), output.err.end(), '\n'), 1) << output.err;
  EXPECT_LT(output.err.size(), 300u) << output.err;
  EXPECT_TRUE(printable(output.err)) << output.err;
  EXPECT_EQ(output.out, "");
}

std::string config_file(const TempDir& dir, const std::string& text) {
  return write_file(dir, "server.conf", text).string();
}

INSTANTIATE_TEST_SUITE_P(
    Files, NotAConfigTest,
    ::testing::Values(
        NotAConfig{"fifo",
                   [](const TempDir& dir) {
                     const std::string path = dir.file("server.conf");
                     // Nobody ever opens the FIFO for writing, so a plain blocking open for
                     // reading would never return. The server has to look at the file's type
                     // first.
                     if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
                     return path;
                   },
                   ": is a FIFO, not a regular file"},
        NotAConfig{"dev_zero", [](const TempDir&) { return std::string("/dev/zero"); }, ": is a device, not a regular file"},
        NotAConfig{"folder", [](const TempDir& dir) { return dir.path().string(); }, ": is a folder, not a regular file"},
        NotAConfig{"read_error", [](const TempDir&) { return std::string("/proc/self/mem"); },
                   ": cannot read it: Input/output error"},
        NotAConfig{"larger_than_any_config",
                   [](const TempDir& dir) {
                     const std::string path = config_file(dir, "bots = 1\n");
                     std::filesystem::resize_file(path, 2 << 20);
                     return path;
                   },
                   ": is larger than 1024 KiB"},
        NotAConfig{"over_long_line",
                   [](const TempDir& dir) { return config_file(dir, "bots = 1\n# " + std::string(5000, 'x') + "\n"); },
                   ":2: longer than 4096 bytes"},
        NotAConfig{"over_long_value",
                   [](const TempDir& dir) { return config_file(dir, "highscores = \"" + std::string(5000, 'x') + "\"\n"); },
                   ":1: longer than 4096 bytes"},
        NotAConfig{"binary_line",
                   [](const TempDir& dir) {
                     // The length is given because a string made from the bare literal would end
                     // at its NUL. Bytes are counted from 1 within the line: "port" fills 1 to 4,
                     // so the NUL is byte 5, and the first bad byte is the one reported.
                     return config_file(dir, std::string("bots = 1\nport\0\x01\x1b[2J = \xff\xfe\n", 22));
                   },
                   ":2: control character 0x00 at byte 5"},
        NotAConfig{"not_utf8",
                   [](const TempDir& dir) { return config_file(dir, "highscores = \"/tmp/\xff\xfe.sqlite3\"\n"); },
                   ":1: not UTF-8 text"},
        NotAConfig{"long_unknown_key",
                   [](const TempDir& dir) { return config_file(dir, std::string(3000, 'k') + " = 1\n"); },
                   ":1: unknown key \"kkkk"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ServerSocketActivation, ServesThePassedSocketAndWhoWaitedInItsBacklog) {
  ListeningSocket socket;
  // Anna connects before any server runs (systemd's socket during a restart).
  LineClient anna(socket.port());
  // The kernel completes her connection from the listen backlog and keeps her bytes, so the send
  // succeeds although nobody has accepted her yet. The server must find both the connection and
  // the name.
  ASSERT_TRUE(anna.send_raw("Anna\n"));
  Launch launch;
  launch.listen_socket = socket.fd();
  auto server = std::make_unique<ServerProcess>(
      std::vector<std::string>{"--highscores", ":memory:", "--bots", "1", "--bot-delay-ms", "0"}, launch);
  EXPECT_EQ(server->port(), socket.port());
  EXPECT_TRUE(server->log_contains("the socket systemd passed"));
  // Only her name sent before the start can bring this answer, as she sends nothing in between.
  ASSERT_TRUE(anna.next_of("WELCOME").has_value());
  // Known by her IPv4 address, as when she connects to a server listening by itself.
  EXPECT_TRUE(server->log_contains("[127.0.0.1:")) << server->log();
  EXPECT_EQ(server->log().find("::ffff:"), std::string::npos) << server->log();
  const auto game_over = play_annas_game(anna);
  ASSERT_TRUE(game_over.has_value());

  // A stopped server leaves the socket to systemd: Ben waits in the backlog
  // and the next server, given the same socket, welcomes him.
  server.reset();
  // The test's own descriptor keeps the socket listening after the first server and its copy are
  // gone, so this connect is not refused.
  LineClient ben(socket.port());
  server = std::make_unique<ServerProcess>(std::vector<std::string>{"--highscores", ":memory:"}, launch);
  EXPECT_EQ(ben.join("Ben"), "Ben");
  EXPECT_FALSE(server->sanitizer_reported()) << server->log();
}

TEST(ServerSocketActivation, RefusesAPassedSocketThatDoesNotListen) {
  // A datagram socket can never listen, so it is a valid descriptor of the wrong kind.
  const int datagram = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(datagram, 0);
  std::string log;
  Launch launch;
  launch.listen_socket = datagram;
  EXPECT_EQ(run_server({"--highscores", ":memory:"}, &log, launch), 1);
  EXPECT_NE(log.find("not a listening TCP socket"), std::string::npos) << log;
  ::close(datagram);
}

TEST(ServerServiceManager, SaysReadyOnceListeningAndStoppingOnSigterm) {
  TempDir dir;
  // Bound before the server starts, as a message sent to a path without a socket would be lost.
  NotifySocket notify(dir);
  Launch launch;
  launch.env["NOTIFY_SOCKET"] = notify.path();
  ServerProcess server({"--highscores", ":memory:"}, launch);
  const auto ready = notify.next();
  ASSERT_TRUE(ready.has_value());
  EXPECT_NE(ready->find("READY=1"), std::string::npos) << *ready;
  EXPECT_NE(ready->find("STATUS=listening on 127.0.0.1:" + std::to_string(server.port())), std::string::npos)
      << *ready;
  // It serves when it says so.
  LineClient anna(server.port());
  EXPECT_EQ(anna.join("Anna"), "Anna");
  server.signal(SIGTERM);
  // This takes the very next message after the ready one, so the test also relies on the server
  // sending nothing between the two.
  const auto stopping = notify.next();
  ASSERT_TRUE(stopping.has_value());
  EXPECT_NE(stopping->find("STOPPING=1"), std::string::npos) << *stopping;
  EXPECT_EQ(server.wait_exit(10s), 0);
}

TEST(ServerServiceDirectories, DefaultFilesGoIntoTheDirectoriesSystemdGives) {
  TempDir state, home;
  Launch launch;
  launch.env["STATE_DIRECTORY"] = state.path().string();
  // An empty home of its own: a file that wrongly went to the user's data directory would show up
  // here and not in the home of whoever runs the test.
  launch.env["HOME"] = home.path().string();
  launch.env["XDG_DATA_HOME"] = std::nullopt;
  // An empty --game-queue takes the default place, like no option at all.
  ServerProcess server({"--game-queue", ""}, launch);
  EXPECT_TRUE(server.log_contains("highscores in " + (state.path() / "highscores.sqlite3").string())) << server.log();
  EXPECT_TRUE(fs::exists(state.path() / "highscores.sqlite3"));
  EXPECT_TRUE(fs::exists(state.path() / "game_queue.sqlite3"));
  // Neither file may fall back to the usual place below ~/.local while systemd names a state
  // directory.
  EXPECT_FALSE(fs::exists(home.path() / ".local"));
}
