#pragma once

// Runs the real wurlix-server on a free loopback port and talks to it over
// plain sockets, with every wait bounded.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/files.hpp"
#include "tests/support/process.hpp"

namespace wurlix::testing {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// How a server process is started beyond its arguments.
struct Launch {
  // A command that runs the server, e.g. {"prlimit", "--nofile=40"}.
  std::vector<std::string> prefix;
  std::map<std::string, std::optional<std::string>> env;  // nullopt: unset
  // Standard error into a pipe (instead of a file) that close_log_pipe() closes.
  bool log_to_pipe = false;
  // A listening socket passed as systemd passes one (Process::Options::listen_socket);
  // the server then ignores the --port 0 it is given.
  int listen_socket = -1;
  // The address it listens on (--bind).
  std::string bind = "127.0.0.1";
  std::filesystem::path cwd;  // the working directory; empty: the test's own
};

class ServerProcess {
 public:
  // Starts wurlix-server with `args` plus --port 0 --bind (Launch::bind) and waits
  // for its "listening on" line. New connections and tables opened per
  // address are unlimited unless `args` give --max-new-per-address or
  // --max-tables-per-address.
  explicit ServerProcess(std::vector<std::string> args, const Launch& launch = {});
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess();

  int port() const { return port_; }
  // The web listener's port, from the "web client at" line (started with --web).
  int web_port() const;
  // The server's process id (a Launch::prefix such as prlimit runs it in its own process).
  int pid() const;
  // The standard error output so far.
  std::string log() const;
  // With Launch::log_to_pipe: closes the test's end, so that the server's
  // next log line meets a closed pipe; log() keeps what was read before.
  void close_log_pipe();
  // Whether the log holds `text`, waiting up to `timeout` for it.
  bool log_contains(std::string_view text, std::chrono::milliseconds timeout = 3000ms) const;
  // Whether AddressSanitizer or UndefinedBehaviorSanitizer has reported in the log.
  bool sanitizer_reported() const;
  // Exit code once the process has ended by itself within `timeout`, else nullopt.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();
  void signal(int number);
  void stop();  // SIGTERM and wait

 private:
  wurlix::test::TempDir dir_{"wurlix-server"};  // holds the log
  std::unique_ptr<wurlix::test::Process> process_;
  bool log_to_pipe_ = false;
  int port_ = 0;
};

// The wurlix-server binary the tests run.
const char* server_binary();

// Runs wurlix-server with `args` as given and returns its exit code (bounded).
std::optional<int> run_server(const std::vector<std::string>& args, std::string* log = nullptr,
                              const Launch& launch = {});

// A WebSocket frame as a client sends it: FIN unless `fin` is false, masked
// (with a fixed key) unless `masked` is false.
std::string client_frame(std::uint8_t opcode, std::string_view payload, bool fin = true, bool masked = true);

// The first whole frame a server sent, taken from the front of `raw`; nullopt
// while it is not all there.
struct ServerFrame {
  int opcode = 0;
  std::string payload;
};
std::optional<ServerFrame> take_server_frame(std::string& raw);

// A client of the game's lines over TCP, or, made by LineClient::web, over
// a WebSocket: the same calls, one text message a line.
class LineClient {
 public:
  // Connects to host:port (127.0.0.1 unless given; IPv6 when it has a colon);
  // `receive_buffer` > 0 shrinks the socket's receive buffer (set before
  // connecting); `source` is the local address to connect from (any of
  // 127.0.0.0/8 stands for another computer).
  explicit LineClient(int port, int receive_buffer = 0, const char* source = nullptr, const char* host = nullptr);
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;
  ~LineClient();

  // Connects to the web listener at `port` and upgrades to the game's
  // WebSocket with `fields` (each ending in CRLF) added to the request;
  // throws unless the server answers 101 with the right accept key.
  static std::unique_ptr<LineClient> web(int port, const std::string& fields = "", const char* source = nullptr,
                                         int receive_buffer = 0);
  // Connects to the web listener without upgrading, for raw HTTP.
  static std::unique_ptr<LineClient> web_raw(int port, const char* source = nullptr);

  // Sends bytes as they are; false when the connection refused them.
  bool send_raw(std::string_view bytes);
  // Over a WebSocket: sends one frame, masked unless `masked` is false.
  bool send_frame(std::uint8_t opcode, std::string_view payload, bool fin = true, bool masked = true);
  // Over a WebSocket: the status code of the server's close frame, once one came (0: none in it).
  std::optional<int> close_code() const { return close_code_; }
  // Over a WebSocket: pings the server sent; each is answered with a pong unless answer_pings is false.
  int pings_seen() const { return pings_seen_; }
  bool answer_pings = true;
  // Reads raw bytes until `end` has arrived (or the timeout, or the end of
  // the stream); returns everything read so far and forgets it.
  std::string read_until(std::string_view end, std::chrono::milliseconds timeout = 3000ms);
  bool send(const Json& message);
  // Joins with `name` and reads the WELCOME; returns the assigned name.
  std::string join(const std::string& name);

  // The next message, or nullopt on timeout or when the connection ended.
  std::optional<Json> next(std::chrono::milliseconds timeout = 3000ms);
  // The next message of `type`, skipping others.
  std::optional<Json> next_of(std::string_view type, std::chrono::milliseconds timeout = 3000ms);
  // Whether the server closes the connection within `timeout` (reading and
  // dropping whatever arrives before); `seen` collects the messages read.
  bool closed_within(std::chrono::milliseconds timeout, std::vector<Json>* seen = nullptr);
  // Closes with a reset instead of an orderly shutdown.
  void reset();
  void close();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  // Over a WebSocket: moves the frames complete in raw_ into buffer_ as lines.
  void decode_frames();
  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
  bool web_ = false;
  std::string raw_;  // over a WebSocket: bytes not yet decoded into frames
  std::optional<int> close_code_;
  int pings_seen_ = 0;
};

// A chat message sent by `from` reaches `to`: proof that the server serves.
bool chat_round_trip(LineClient& from, LineClient& to, const std::string& text);

// Starts a game and plays the turns of `name` (roll once, enter the first open
// category) until GAME_OVER, against whoever else is seated; returns that message.
std::optional<Json> play_annas_game(LineClient& anna, const std::string& name = "Anna");

// Plays a whole game with every client in `players` (name, client), each
// rolling once and entering its first open category in its turns; `players[0]`
// starts it. Returns the GAME_OVER each of them received, empty on a timeout.
std::vector<Json> play_game_together(const std::vector<std::pair<std::string, LineClient*>>& players);

}  // namespace wurlix::testing
