/*
 * Starts the server binary as a child process and drives it through clients that speak either
 * newline-separated JSON or WebSocket frames. The server's ports are read from its log text, so
 * the patterns here depend on the wording of its log lines. In a client, fill() moves bytes from
 * the socket into buffer_, on a WebSocket by way of raw_ and decode_frames(), and next() cuts
 * lines from buffer_ and parses them. Joining, chatting and playing whole games are built on
 * next() and send().
 */
#include "tests/support/server_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <stdexcept>
#include <thread>

#ifndef WURLIX_SERVER_PATH
#error "WURLIX_SERVER_PATH must name the wurlix-server binary"
#endif

namespace wurlix::testing {

namespace {

// Goes through unsigned char because plain char may be signed: the byte 0xE8 would otherwise widen
// to -24 instead of 232 and spoil the shifts and ORs that build lengths and close codes.
int byte_of(char c) { return static_cast<unsigned char>(c); }

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;
using wurlix::test::Process;
using wurlix::test::read_text;
using wurlix::test::TempDir;

// wurlix-server with `args`; its standard error goes to `log`, its standard
// input and output to /dev/null.
std::unique_ptr<Process> spawn(const std::vector<std::string>& args, const std::filesystem::path& log,
                               const Launch& launch) {
  // The prefix comes first so that its command is what gets executed, with the server binary and
  // its arguments as that command's own arguments. With an empty prefix the binary itself leads.
  std::vector<std::string> argv = launch.prefix;
  argv.push_back(WURLIX_SERVER_PATH);
  argv.insert(argv.end(), args.begin(), args.end());
  Process::Options options;
  // In pipe mode standard error is merged into the piped standard output, because that is the
  // stream ServerProcess::log() reads back.
  if (launch.log_to_pipe) {
    options.pipe_stdout = true;
    options.stderr_to_stdout = true;
  } else {
    options.stderr_file = log;
  }
  options.env = launch.env;
  options.listen_socket = launch.listen_socket;
  options.cwd = launch.cwd;
  return std::make_unique<Process>(argv, options);
}

// The exit code, or 128 + the signal that ended it.
int exit_status(const Process& process) {
  // Follows the shell's convention, so a server ended by SIGKILL (9) gives 137 and one ended by
  // SIGTERM (15) gives 143.
  if (const auto code = process.exit_code()) return *code;
  return 128 + process.end_signal().value_or(0);
}

}  // namespace

const char* server_binary() { return WURLIX_SERVER_PATH; }

ServerProcess::ServerProcess(std::vector<std::string> args, const Launch& launch) {
  ::signal(SIGPIPE, SIG_IGN);
  // Every test client comes from loopback, where a real server sees many
  // addresses: no limits per address but those the test asks for.
  args.insert(args.begin(), {"--max-new-per-address", "1000000", "--max-tables-per-address", "100000"});
  // Games waiting for the highscores stay in this server's folder, not the
  // user's, unless the test names a queue that outlives it.
  args.insert(args.begin(), {"--game-queue", (dir_.path() / "game_queue.sqlite3").string()});
  // Port 0 lets the kernel pick a free port, which is why the real number has to be read back from
  // the log below.
  args.insert(args.end(), {"--port", "0", "--bind", launch.bind});
  // Must be set before the first log() call, which chooses between pipe and file by it.
  log_to_pipe_ = launch.log_to_pipe;
  process_ = spawn(args, dir_.path() / "server.log", launch);
  // The greedy \S* runs to the last colon that has digits behind it, so an address with colons of
  // its own still works: "[::1]:4711" gives 4711.
  const std::regex listening("listening on \\S*:(\\d+)");
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline) {
    std::smatch m;
    const std::string text = log();
    if (std::regex_search(text, m, listening)) {
      port_ = std::stoi(m[1]);
      return;
    }
    // A server that has already ended will not announce a port any more, so this gives up at once
    // instead of using up the 20 seconds.
    if (!running()) break;
    std::this_thread::sleep_for(20ms);
  }
  // The destructor does not run when a constructor throws, so the child has to be stopped here.
  // Stopping before log() also lets the message include what the server wrote while ending.
  stop();
  throw std::runtime_error("wurlix-server did not start: " + log());
}

ServerProcess::~ServerProcess() { stop(); }

// Waits on its own, since the constructor returns as soon as the "listening on" line is there,
// whether or not the web line has been logged. Throws after about 5 seconds without it.
int ServerProcess::web_port() const {
  const std::regex web("web client at http://\\S*:(\\d+)/");
  const auto deadline = Clock::now() + 5s;
  do {
    std::smatch m;
    const std::string text = log();
    if (std::regex_search(text, m, web)) return std::stoi(m[1]);
    std::this_thread::sleep_for(20ms);
  } while (Clock::now() < deadline);
  throw std::runtime_error("no web listener: " + log());
}

std::string ServerProcess::log() const {
  return log_to_pipe_ ? process_->stdout_so_far() : read_text(dir_.path() / "server.log");
}

void ServerProcess::close_log_pipe() { process_->close_stdout(); }

// Searches the whole log from the start on each pass, so text logged before the call counts too.
// The check comes before the clock, so even a zero timeout looks once.
bool ServerProcess::log_contains(std::string_view text, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  do {
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  } while (Clock::now() < deadline);
  return false;
}

// Looks once, without waiting. LeakSanitizer normally reports at process exit, so leaks show up
// only after the server has ended.
bool ServerProcess::sanitizer_reported() const {
  const std::string text = log();
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
    if (text.find(mark) != std::string::npos) return true;
  return false;
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (!process_->wait_for_end(timeout)) return std::nullopt;
  return exit_status(*process_);
}

int ServerProcess::pid() const { return process_->pid(); }

bool ServerProcess::running() { return process_->running(); }

void ServerProcess::signal(int number) { process_->signal(number); }

// Does nothing once the process has ended, so a test may call it and leave the destructor to call
// it again. A server that ignores SIGTERM for 10 seconds gets SIGKILL, which it cannot catch.
void ServerProcess::stop() {
  if (!process_->running()) return;
  process_->signal(SIGTERM);
  if (!process_->wait_for_end(10s)) {
    process_->signal(SIGKILL);
    process_->wait_for_end(10s);
  }
}

std::optional<int> run_server(const std::vector<std::string>& args, std::string* log, const Launch& launch) {
  // Declared before the process, and so destroyed after it: the folder outlives the child that
  // logs into it.
  const TempDir dir("wurlix-server");
  const auto process = spawn(args, dir.path() / "server.log", launch);
  std::optional<int> code;
  // Unlike ServerProcess, this adds no arguments and expects the server to end by itself. After 20
  // seconds it is killed and the result stays nullopt, so a hang cannot be mistaken for an exit
  // code.
  if (process->wait_for_end(20s)) {
    code = exit_status(*process);
  } else {
    process->signal(SIGKILL);
    process->wait_for_end(10s);
  }
  if (log) *log = read_text(dir.path() / "server.log");
  return code;
}

LineClient::LineClient(int port, int receive_buffer, const char* source, const char* host) {
  if (!host) host = "127.0.0.1";
  const bool v6 = std::string_view(host).find(':') != std::string_view::npos;
  sockaddr_storage local{}, remote{};
  // Fills either address family into the same storage and returns false when the text is not an
  // address of the family chosen from `host`. A `source` must therefore be of the same family as
  // the host.
  const auto fill_address = [&](const char* text, sockaddr_storage& into, uint16_t port_number) {
    if (v6) {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(into);
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons(port_number);
      return inet_pton(AF_INET6, text, &in6.sin6_addr) == 1;
    }
    auto& in = reinterpret_cast<sockaddr_in&>(into);
    in.sin_family = AF_INET;
    in.sin_port = htons(port_number);
    return inet_pton(AF_INET, text, &in.sin_addr) == 1;
  };
  const socklen_t length = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  // Not inherited by servers that the test starts later.
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Has to precede connect(), because TCP settles its window scaling from the buffer size during
  // the handshake.
  if (receive_buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  // Binding to port 0 fixes only the local address and leaves the port to the kernel.
  if (source && (!fill_address(source, local, 0) || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), length) != 0)) {
    close();
    throw std::runtime_error(std::string("cannot connect from ") + source);
  }
  if (!fill_address(host, remote, static_cast<uint16_t>(port)) ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), length) != 0)
    throw std::runtime_error("connect failed");
}

LineClient::~LineClient() { close(); }

void LineClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the socket as closed, so that the destructor after an explicit close() or reset() does
  // not close a descriptor number that may have been reused.
  fd_ = -1;
}

void LineClient::reset() {
  // Lingering switched on with zero seconds makes close() drop unsent data and send a RST instead
  // of a FIN.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

bool LineClient::send_raw(std::string_view bytes) {
  const auto deadline = Clock::now() + 5s;
  while (!bytes.empty()) {
    pollfd p{fd_, POLLOUT, 0};
    // Polls in slices of 100 ms so that the deadline is checked while the peer is not reading and
    // the send buffer stays full.
    if (::poll(&p, 1, 100) <= 0) {
      if (Clock::now() >= deadline) return false;
      continue;
    }
    // The socket is blocking, so MSG_DONTWAIT keeps a large send from waiting past the deadline;
    // what did not fit goes out in the next round. MSG_NOSIGNAL turns a closed peer into an error
    // instead of SIGPIPE. When false is returned, part of the bytes may already be sent.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool LineClient::send(const Json& message) {
  // dump() escapes line breaks inside strings, so the added newline is the only one and ends the
  // message. A WebSocket frame marks its own end and needs none.
  return web_ ? send_frame(0x1, message.dump()) : send_raw(message.dump() + "\n");
}

std::unique_ptr<LineClient> LineClient::web_raw(int port, const char* source) {
  return std::make_unique<LineClient>(port, 0, source);
}

std::unique_ptr<LineClient> LineClient::web(int port, const std::string& fields, const char* source,
                                             int receive_buffer) {
  auto client = std::make_unique<LineClient>(port, receive_buffer, source);
  // The key of RFC 6455's example, and the accept key it gives.
  client->send_raw("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                   "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: 13\r\n" + fields + "\r\n");
  // web_ is still false here, so the HTTP response collects in buffer_ as plain bytes.
  const std::string response = client->read_until("\r\n\r\n");
  if (response.rfind("HTTP/1.1 101 ", 0) != 0 ||
      response.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n") == std::string::npos)
    throw std::runtime_error("no WebSocket: " + response);
  client->web_ = true;
  // Frames that came right behind the 101 belong to the WebSocket.
  client->raw_ = std::move(client->buffer_);
  client->buffer_.clear();
  // fill() decodes only when new bytes arrive, so frames already received would otherwise wait
  // unseen for the next read.
  client->decode_frames();
  return client;
}

bool LineClient::send_frame(std::uint8_t opcode, std::string_view payload, bool fin, bool masked) {
  return send_raw(client_frame(opcode, payload, fin, masked));
}

// Bytes behind `end` stay buffered for the next read; if `end` never comes, all that is buffered
// is returned. On a WebSocket, fill() has already taken whole frames out of raw_, so only
// undecoded bytes are searched.
std::string LineClient::read_until(std::string_view end, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string& into = web_ ? raw_ : buffer_;
  while (into.find(end) == std::string::npos && fill(deadline)) {
  }
  const auto at = into.find(end);
  const std::size_t length = at == std::string::npos ? into.size() : at + end.size();
  std::string out = into.substr(0, length);
  into.erase(0, length);
  return out;
}

void LineClient::decode_frames() {
  // Text frames become lines, so next() works alike on both transports. A close code is two bytes,
  // high byte first: 0x03 0xE8 gives 1000. A pong must repeat the ping's payload, and as it is
  // sent from here, reading can also write to the socket.
  while (auto frame = take_server_frame(raw_)) {
    if (frame->opcode == 0x1) {
      buffer_ += frame->payload + "\n";
    } else if (frame->opcode == 0x8) {
      const std::string& p = frame->payload;
      close_code_ = p.size() >= 2 ? (byte_of(p[0]) << 8) | byte_of(p[1]) : 0;
    } else if (frame->opcode == 0x9) {
      ++pings_seen_;
      if (answer_pings) send_frame(0xA, frame->payload);
    }
  }
}

std::string client_frame(std::uint8_t opcode, std::string_view payload, bool fin, bool masked) {
  std::string frame;
  frame += static_cast<char>((fin ? 0x80 : 0) | opcode);
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  // The length takes one of three forms. With masking, 5 bytes give the single byte 0x85; 300
  // bytes give 0xFE, 0x01, 0x2C; more than 65535 give 0xFF and eight bytes, highest first.
  if (payload.size() < 126) {
    frame += static_cast<char>(mask_bit | static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xffff) {
    frame += static_cast<char>(mask_bit | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  } else {
    frame += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((payload.size() >> shift) & 0xff);
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) frame.append(key, 4);
  // Each byte is XORed with the key byte at its position modulo 4, so a leading 'H' (0x48) goes
  // out as 0x5A.
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  return frame;
}

// Leaves `raw` untouched until a frame is complete, so the caller can append bytes and try again.
// The bytes 81 02 68 69 give opcode 1 and payload "hi", and all four are removed. Server frames
// are unmasked, so no key is skipped.
std::optional<ServerFrame> take_server_frame(std::string& raw) {
  if (raw.size() < 2) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(byte_of(raw[i])); };
  std::uint64_t length = byte(1) & 0x7f;
  std::size_t at = 2;
  if (length == 126) {
    if (raw.size() < 4) return std::nullopt;
    length = (byte(2) << 8) | byte(3);
    at = 4;
  } else if (length == 127) {
    if (raw.size() < 10) return std::nullopt;
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
    at = 10;
  }
  if (raw.size() < at + length) return std::nullopt;
  ServerFrame frame{static_cast<int>(byte(0) & 0x0f), raw.substr(at, length)};
  raw.erase(0, at + length);
  return frame;
}

std::string LineClient::join(const std::string& name) {
  if (web_) {
    send_frame(0x1, name);
  } else {
    send_raw(name + "\n");
  }
  // Messages that arrive before the WELCOME are read and dropped by next_of().
  auto welcome = next_of("WELCOME");
  if (!welcome) throw std::runtime_error("no WELCOME for " + name);
  return (*welcome)["assigned_name"].get<std::string>();
}

bool LineClient::fill(Clock::time_point deadline) {
  if (eof_) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  pollfd p{fd_, POLLIN, 0};
  // A negative timeout would make poll() wait forever, so an expired deadline has to return first.
  if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  // Zero is an orderly end and a negative result an error such as a reset; both end reading for
  // good. Lines already in buffer_ can still be fetched with next().
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  if (web_) {
    raw_.append(chunk, static_cast<std::size_t>(n));
    decode_frames();
  } else {
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<Json> LineClient::next(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the socket is read, so buffered messages come out even with a
    // zero timeout or after the connection ended. A line that is not JSON makes parse() throw.
    const auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      const std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return Json::parse(line);
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

std::optional<Json> LineClient::next_of(std::string_view type, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // Passes on only the time left, so a stream of other messages cannot extend the wait. The
    // skipped messages are lost to later calls.
    auto m = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!m) return std::nullopt;
    if ((*m)["type"] == type) return m;
  }
  return std::nullopt;
}

bool LineClient::closed_within(std::chrono::milliseconds timeout, std::vector<Json>* seen) {
  const auto deadline = Clock::now() + timeout;
  while (!eof_) {
    // fill() returns false both on a timeout and at the end of the stream; eof_ tells them apart.
    if (!fill(deadline) && !eof_) return false;
  }
  if (seen) {
    while (auto m = next(0ms)) seen->push_back(*m);
  }
  return true;
}

bool chat_round_trip(LineClient& from, LineClient& to, const std::string& text) {
  if (!from.send(Json{{"action", "CHAT_MESSAGE"}, {"text", text}})) return false;
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    auto m = to.next_of("CHAT_MESSAGE", 5s);
    if (!m) return false;
    // Only the text is compared, so each call needs a text that no unread earlier message carries.
    if ((*m)["text"] == text) return true;
  }
  return false;
}

std::optional<Json> play_annas_game(LineClient& anna, const std::string& name) {
  anna.send(Json{{"action", "START_GAME"}});
  std::vector<std::string> open{"Einser", "Zweier", "Dreier", "Vierer", "F\u00fcnfer", "Sechser", "Dreierpasch",
                                "Viererpasch", "Full House", "Kleine Stra\u00dfe", "Gro\u00dfe Stra\u00dfe",
                                "Wurlix", "Chance"};
  // The 20 seconds apply to each message, not to the whole game.
  while (auto m = anna.next(20s)) {
    if ((*m)["type"] == "GAME_OVER") return m;
    if ((*m)["type"] != "GAME_UPDATE" || (*m)["current_player"] != name) continue;
    // Three rolls left means the turn has not begun, so roll; any other count means the one roll
    // is done, so enter a category. The category is struck off at once, without waiting for the
    // server to accept it.
    if ((*m)["rolls_left"] == 3) {
      anna.send(Json{{"action", "ROLL"}});
    } else if (!open.empty()) {
      anna.send(Json{{"action", "SELECT_SCORE"}, {"category", open.front()}});
      open.erase(open.begin());
    }
  }
  return std::nullopt;
}

}  // namespace wurlix::testing

namespace wurlix::testing {

std::vector<Json> play_game_together(const std::vector<std::pair<std::string, LineClient*>>& players) {
  const std::vector<std::string> categories{"Einser", "Zweier", "Dreier", "Vierer", "F\u00fcnfer", "Sechser",
                                            "Dreierpasch", "Viererpasch", "Full House", "Kleine Stra\u00dfe",
                                            "Gro\u00dfe Stra\u00dfe", "Wurlix", "Chance"};
  // For each player, the index of the next category to enter. In `over`, a null entry marks a
  // player still waiting for GAME_OVER.
  std::vector<std::size_t> entered(players.size(), 0);
  std::vector<Json> over(players.size());
  std::size_t finished = 0;
  players[0].second->send(Json{{"action", "START_GAME"}});
  const auto deadline = Clock::now() + 120s;
  while (finished < players.size() && Clock::now() < deadline) {
    for (std::size_t i = 0; i < players.size(); ++i) {
      if (!over[i].is_null()) continue;
      auto& [name, client] = players[i];
      // One thread serves all clients in turn: it handles what one has received and moves on after
      // 20 ms of quiet. Every client must be read, but each acts only on updates that name it as
      // current player.
      while (auto m = client->next(20ms)) {
        if ((*m)["type"] == "GAME_OVER") {
          over[i] = *m;
          ++finished;
          break;
        }
        if ((*m)["type"] != "GAME_UPDATE" || (*m)["current_player"] != name) continue;
        if ((*m)["rolls_left"] == 3) {
          client->send(Json{{"action", "ROLL"}});
        } else if (entered[i] < categories.size()) {
          client->send(Json{{"action", "SELECT_SCORE"}, {"category", categories[entered[i]++]}});
        }
      }
    }
  }
  // All or nothing: if even one player lacks its GAME_OVER, the results of the others are dropped
  // too.
  if (finished < players.size()) return {};
  return over;
}

}  // namespace wurlix::testing
