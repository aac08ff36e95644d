// Browsers at the real server: its web listener serves the web client's files
// and the game over a WebSocket, at the same tables as the desktop program's
// TCP clients, under the same limits at the door; what a hostile client sends
// there is refused cleanly while the other tables play on. The WebSocket
// client is the test's own (LineClient::web), not the web client.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/server_process.hpp"

using namespace wurlix::testing;

namespace {

// The web client's folder as the test makes it: a page, a script with its
// precompressed twin, and a link that points out of the folder.
class WebRoot {
 public:
  WebRoot() {
    // index.html has to exist because "/" and "/index.html" are both expected to give this page.
    write("index.html", "<!doctype html><title>Wurlix</title>");
    write("app.js", "console.log('wurlix');");
    // The explicit length 17 counts two leading bytes and 15 characters of text. The body isn't a
    // real archive, as the test looks only for its readable words.
    write("app.js.gz", std::string("\x1f\x8b gzip of app.js", 17));
    // The folder comes before the file in it, because an ofstream doesn't create missing folders.
    std::filesystem::create_directory(dir_.path() / "sounds");
    write("sounds/roll.wav", "RIFF....WAVE");
    write_outside("secret.txt", "not to be served");
    // The link has the same name as its target, so a request for /secret.txt finds an entry inside
    // the root whose content lies outside it.
    std::filesystem::create_symlink(outside_.path() / "secret.txt", dir_.path() / "secret.txt");
  }
  std::string path() const { return dir_.path().string(); }

 private:
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before a server starts on the folder.
  void write(const std::string& name, const std::string& body) { std::ofstream(dir_.path() / name) << body; }
  void write_outside(const std::string& name, const std::string& body) {
    std::ofstream(outside_.path() / name) << body;
  }
  // Both folders are members, so they exist before the constructor's body writes into them. They
  // are separate, which puts the link's target truly outside the served root.
  wurlix::test::TempDir dir_{"wurlix-web"};
  wurlix::test::TempDir outside_{"wurlix-outside"};
};

// Port 0 lets the system choose a free port, which the tests read back with web_port(). The
// options in `more` follow the common ones.
std::vector<std::string> web_server_args(const WebRoot& root, std::vector<std::string> more = {}) {
  std::vector<std::string> args{"--highscores", ":memory:", "--web", "127.0.0.1:0", "--web-root", root.path()};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// One HTTP exchange on a connection of its own: the whole response (head and body).
std::string http_get(int port, const std::string& request) {
  auto client = LineClient::web_raw(port);
  client->send_raw(request);
  std::string response = client->read_until("\r\n\r\n");
  const auto length_at = response.find("Content-Length: ");
  // The answer to a HEAD request may announce a length, but no body follows. Waiting for one would
  // use up the whole deadline below.
  if (length_at != std::string::npos && request.rfind("HEAD ", 0) != 0) {
    // 16 is the length of "Content-Length: ", and stoul stops at the carriage return after the
    // digits.
    const std::size_t length = std::stoul(response.substr(length_at + 16));
    std::string body;
    // A body that stays short is returned as it is after 3 seconds, so the caller's expectation
    // fails with the text instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (body.size() < length && std::chrono::steady_clock::now() < deadline)
      body += client->read_until(std::string(1, '\0'), 200ms);  // whatever comes
    response += body;
  }
  return response;
}

// Each line in `fields` must bring its own \r\n, because the blank line that ends the head is
// appended directly after it.
std::string get(int port, const std::string& target, const std::string& fields = "") {
  return http_get(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n");
}

TEST(ServerWeb, BrowserAndDesktopPlayerShareATableChatAndPlayAWholeGame) {
  WebRoot root;
  ServerProcess server(web_server_args(root));
  LineClient anna(server.port());
  EXPECT_EQ(anna.join("Anna #freunde"), "Anna");
  // The Origin names the server's own web address, as a page loaded from there would send it. The
  // row "wrong_origin" below covers a foreign one.
  auto ben = LineClient::web(server.web_port(), "Origin: http://127.0.0.1:" + std::to_string(server.web_port()) + "\r\n");
  // The table is spelled with a capital here and without one for Anna. The chat below gets through
  // only if both spellings lead to one table.
  EXPECT_EQ(ben->join("Ben #Freunde"), "Ben");
  EXPECT_TRUE(chat_round_trip(anna, *ben, "Hallo Ben, im Browser?")) << server.log();
  // The umlaut, the sharp s and the emoji take two and four bytes in UTF-8, so this also checks
  // text beyond ASCII on its way from WebSocket to TCP.
  EXPECT_TRUE(chat_round_trip(*ben, anna, "Ja, grüß dich 🎲")) << server.log();

  const std::vector<Json> over = play_game_together({{"Anna", &anna}, {"Ben", ben.get()}});
  // An ASSERT, because the lines below index both entries.
  ASSERT_EQ(over.size(), 2u) << server.log();
  // Each sees the other's result: the same final standings on both sides.
  EXPECT_EQ(over[0]["results"], over[1]["results"]);
  // Without the size, two empty or missing results would count as equal.
  EXPECT_EQ(over[0]["results"].size(), 2u) << over[0];
  EXPECT_TRUE(server.log_contains("connected (web)")) << server.log();
  EXPECT_TRUE(server.log_contains("connected (tcp)")) << server.log();
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

TEST(ServerWeb, ServesTheClientsFilesAndNothingElse) {
  WebRoot root;
  ServerProcess server(web_server_args(root));
  const int port = server.web_port();

  const std::string page = get(port, "/");
  // rfind with position 0 can only match at the start, so it gives 0 for a match and npos
  // otherwise. The tests use it throughout as "starts with".
  EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
  EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << page;
  EXPECT_NE(page.find("<title>Wurlix</title>"), std::string::npos) << page;
  EXPECT_EQ(page.find("Server:"), std::string::npos) << page;

  // A reload costs a 304 without a body.
  const auto etag_at = page.find("ETag: ") + 6;
  // The tag is cut out up to the line's end, quotes included, and goes back unchanged in
  // If-None-Match. It came from "/" and is sent for "/index.html", so both targets must give the
  // same tag.
  const std::string etag = page.substr(etag_at, page.find("\r\n", etag_at) - etag_at);
  const std::string again = get(port, "/index.html", "If-None-Match: " + etag + "\r\n");
  EXPECT_EQ(again.rfind("HTTP/1.1 304 Not Modified\r\n", 0), 0u) << again;

  // The twin is served under the script's own name when the client accepts gzip. The next request
  // doesn't mention gzip and must get the plain script without a Content-Encoding.
  const std::string zipped = get(port, "/app.js", "Accept-Encoding: gzip, deflate, br\r\n");
  EXPECT_NE(zipped.find("Content-Encoding: gzip\r\n"), std::string::npos) << zipped;
  EXPECT_NE(zipped.find("gzip of app.js"), std::string::npos) << zipped;
  const std::string plain = get(port, "/app.js");
  EXPECT_EQ(plain.find("Content-Encoding"), std::string::npos) << plain;
  EXPECT_NE(plain.find("console.log('wurlix');"), std::string::npos) << plain;
  EXPECT_NE(plain.find("Content-Type: text/javascript"), std::string::npos) << plain;
  EXPECT_NE(get(port, "/sounds/roll.wav").find("Content-Type: audio/wav\r\n"), std::string::npos);

  // This goes through http_get directly, since get() writes only GET requests.
  const std::string head = http_get(port, "HEAD /app.js HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_EQ(head.find("console.log"), std::string::npos) << head;

  EXPECT_EQ(http_get(port, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n").rfind("HTTP/1.1 405", 0), 0u);
  // The targets climb out of the root plainly, with encoded dots or with encoded slashes. Others
  // use the link, a zero byte before a harmless ending, or names that don't exist. "%252e" becomes
  // "%2e" when decoded once, and only a second decoding would make it a dot.
  for (const char* target : {"/../index.html", "/%2e%2e/index.html", "/sounds/../../etc/passwd",
                             "/%252e%252e/index.html", "/sounds/..%2f..%2fetc%2fpasswd", "/secret.txt",
                             "/index.html%00.png", "/nothing.html", "/app.js.gz.gz"}) {
    const std::string answer = get(port, target);
    // The link gets the same 404 as a name that doesn't exist, so the answer doesn't tell the two
    // apart.
    EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << target << "\n" << answer;
    EXPECT_EQ(answer.find("not to be served"), std::string::npos) << target;
  }
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

// A hostile client at the web listener: what it sends, the first bytes of
// the answer it gets, and what the log says; each leaves the server serving
// a game at another table.
struct Hostile {
  // Also the test's name in the suite below, so it must be unique and made of letters, digits and
  // underscores.
  const char* label;
  // Sends its attack on `client` (upgraded to a WebSocket when `upgrade`).
  std::function<void(LineClient& client)> attack;
  // When true, the handshake is done before the attack starts, and the outcome is judged by the
  // close code instead of an HTTP answer.
  bool upgrade;
  std::string answer;  // the HTTP answer's beginning, or empty
  int close_code;      // the close frame's code; -1: a close frame, whatever its code; 0: none expected
  // A part of the log line that names the reason. It shows that the intended check refused the
  // client, and not another one.
  std::string logged;
};

// GoogleTest finds this by the argument's type and prints the label for a failing row, where it
// would otherwise dump the struct's bytes.
void PrintTo(const Hostile& row, std::ostream* out) { *out << row.label; }

// headers(2) gives "X-Filler-0: x" and "X-Filler-1: x", each with its line end. A line takes about
// 16 bytes, so the 65th comes after roughly 1 KB. The limit of 64 lines is therefore passed long
// before the one of 8192 bytes.
std::string headers(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "X-Filler-" + std::to_string(i) + ": x\r\n";
  return out;
}

// As in get(), whatever `more` holds must end with \r\n, since the blank line follows at once.
std::string upgrade_request(const std::string& key, const std::string& more = "") {
  return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
         key + "\r\nSec-WebSocket-Version: 13\r\n" + more + "\r\n";
}

class HostileWebClient : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileWebClient, IsRefusedCleanlyWhileOtherTablesPlayOn) {
  const Hostile& row = GetParam();
  WebRoot root;
  // The short name timeout makes "slow_drip_of_the_head" run into it: its 40 bytes at 100 ms each
  // would take 4 seconds.
  ServerProcess server(web_server_args(root, {"--name-timeout-ms", "1500"}));
  LineClient anna(server.port());
  anna.join("Anna #ruhig");
  // Both desktop players are seated before the attack, so the chat at the end runs over
  // connections that lived through it.
  LineClient ben(server.port());
  ben.join("Ben #ruhig");

  std::unique_ptr<LineClient> client =
      row.upgrade ? LineClient::web(server.web_port()) : LineClient::web_raw(server.web_port());
  row.attack(*client);
  // For an upgraded client the HTTP exchange is already over, so there is no head left to wait
  // for.
  const std::string answer = row.upgrade ? std::string() : client->read_until("\r\n\r\n", 5s);
  // The wait for the close comes before the questions about the close code, because the code
  // arrives in a frame ahead of the connection's end.
  EXPECT_TRUE(client->closed_within(8s)) << server.log();
  if (!row.answer.empty()) EXPECT_EQ(answer.rfind(row.answer, 0), 0u) << answer;
  if (row.close_code > 0) EXPECT_EQ(client->close_code(), row.close_code) << server.log();
  // Here any close frame will do, but a connection cut without one fails.
  if (row.close_code < 0) EXPECT_TRUE(client->close_code().has_value()) << server.log();
  EXPECT_TRUE(server.log_contains(row.logged)) << server.log();

  // The other table must still pass messages in the same server process, so a crash or a hang
  // caused by the attack shows here.
  EXPECT_TRUE(chat_round_trip(anna, ben, "Noch da?")) << server.log();
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

std::string announcing(std::uint64_t length) {
  std::string frame("\x81\xff", 2);  // FIN, text, masked, 64-bit length
  // The length goes out with its highest byte first. For 2^40 only shift 40 gives a 1, so the
  // bytes are 00 00 01 00 00 00 00 00. For 2^63 the first byte is 80 and the rest are zero.
  for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((length >> shift) & 0xff);
  // Four bytes of mask and three of payload follow, far fewer than announced, so the refusal must
  // come from the length alone. "abc" is a literal of its own because a hex escape takes in every
  // hex digit after it, and a, b and c are such digits.
  return frame + "\x01\x02\x03\x04" + "abc";
}

// Rows without an upgrade expect the start of an HTTP answer, or none for the slow drip. Upgraded
// rows expect a close frame. Where two rows share a code, as with 1009 and 1008, the logged text
// tells the reasons apart.
INSTANTIATE_TEST_SUITE_P(
    Attacks, HostileWebClient,
    ::testing::Values(
        Hostile{"head_without_end",
                [](LineClient& c) { c.send_raw("GET / HTTP/1.1\r\nX-Long: " + std::string(9000, 'a')); }, false,
                "HTTP/1.1 431 ", 0, "no end of the head within 8192 bytes"},
        Hostile{"ten_thousand_headers", [](LineClient& c) { c.send_raw("GET / HTTP/1.1\r\n" + headers(10000) + "\r\n"); },
                false, "HTTP/1.1 431 ", 0, "more than 64 header lines"},
        Hostile{"not_http", [](LineClient& c) { c.send_raw(std::string("\x16\x03\x01\x02\x00", 5)); }, false,
                "HTTP/1.1 400 ", 0, "sent a malformed HTTP request"},
        Hostile{"bad_websocket_key",
                [](LineClient& c) { c.send_raw(upgrade_request("not-a-key")); }, false, "HTTP/1.1 400 ", 0,
                "a malformed Sec-WebSocket-Key"},
        Hostile{"wrong_origin",
                [](LineClient& c) {
                  // The key is well formed, the same one as in the next row, so the origin is the
                  // only thing left to refuse.
                  c.send_raw(upgrade_request("dGhlIHNhbXBsZSBub25jZQ==", "Origin: https://evil.example\r\n"));
                },
                false, "HTTP/1.1 403 ", 0, "the origin \"https://evil.example\""},
        Hostile{"slow_drip_of_the_head",
                [](LineClient& c) {
                  const std::string request = upgrade_request("dGhlIHNhbXBsZSBub25jZQ==");
                  // One byte at a time, until a send fails or 40 bytes are out. The request is
                  // longer than that, so its head never ends and only the timeout can finish the
                  // connection.
                  for (std::size_t i = 0; i < 40 && c.send_raw(request.substr(i, 1)); ++i)
                    std::this_thread::sleep_for(100ms);
                },
                false, "", 0, "no WebSocket in time"},
        Hostile{"unmasked_frame", [](LineClient& c) { c.send_frame(0x1, "Eve", true, /*masked=*/false); }, true, "",
                1002, "broke the WebSocket protocol"},
        Hostile{"frame_announcing_2_to_the_63",
                // wslay's framing gives up on it at once: a close frame without a code.
                [](LineClient& c) { c.send_raw(announcing(std::uint64_t{1} << 63)); }, true, "", -1,
                "broke the WebSocket protocol"},
        Hostile{"frame_announcing_2_to_the_40", [](LineClient& c) { c.send_raw(announcing(std::uint64_t{1} << 40)); },
                true, "", 1009, "longer than a line may be"},
        Hostile{"message_longer_than_a_line",
                [](LineClient& c) { c.send_frame(0x1, std::string(70 * 1024, 'a')); }, true, "", 1009,
                "longer than a line may be"},
        Hostile{"fragments_without_end",
                [](LineClient& c) {
                  // A first fragment without the final bit keeps the message open, so "Eve" is
                  // never a complete line.
                  c.send_frame(0x1, "Eve", /*fin=*/false);
                  // The continuation frames are empty, so the message doesn't grow and only their
                  // number can stop them. The send in the condition ends the loop once the server
                  // has closed.
                  for (int i = 0; i < 300 && c.send_frame(0x0, "", /*fin=*/false); ++i) {
                  }
                },
                true, "", 1008, "sent frames faster than a page does"},
        Hostile{"ping_storm",
                [](LineClient& c) {
                  // Pings carry no line for the game, yet they count against the same limit on
                  // frames.
                  for (int i = 0; i < 300 && c.send_frame(0x9, "ping"); ++i) {
                  }
                },
                true, "", 1008, "sent frames faster than a page does"},
        Hostile{"invalid_utf8", [](LineClient& c) { c.send_frame(0x1, "Ev\xc3\x28"); }, true, "", 1007,
                "not UTF-8"},
        Hostile{"two_lines_in_one_message", [](LineClient& c) { c.send_frame(0x1, "Eve\n{}"); }, true, "", 1008,
                "a message of more than one line"},
        Hostile{"binary_message", [](LineClient& c) { c.send_frame(0x2, "Eve"); }, true, "", 1003,
                "sent a binary message"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ServerWeb, ControlFramesInTheMiddleOfAFragmentedMessageAreAnswered) {
  WebRoot root;
  ServerProcess server(web_server_args(root));
  auto client = LineClient::web(server.web_port());
  // The two fragments make the single line "Anna #fragmente". The ping's payload must not end up
  // in it, which the assigned name below would show.
  client->send_frame(0x1, "An", /*fin=*/false);
  client->send_frame(0x9, "mitten");  // a ping between the fragments
  client->send_frame(0x0, "na #fragmente", /*fin=*/true);
  auto welcome = client->next_of("WELCOME");
  ASSERT_TRUE(welcome) << server.log();
  EXPECT_EQ((*welcome)["assigned_name"], "Anna");
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

TEST(ServerWeb, CloseHandshakeEndsTheSeatLikeALeave) {
  WebRoot root;
  ServerProcess server(web_server_args(root));
  LineClient anna(server.port());
  anna.join("Anna");
  auto ben = LineClient::web(server.web_port());
  ben->join("Ben");
  // The code is two bytes with the high one first: 3 * 256 + 233 = 1001.
  ben->send_frame(0x8, std::string("\x03\xe9", 2));  // 1001, going away
  EXPECT_TRUE(ben->closed_within(5s)) << server.log();
  EXPECT_EQ(ben->close_code(), 1001);  // echoed, as the handshake asks
  EXPECT_TRUE(server.log_contains("closed the WebSocket (1001, going away)")) << server.log();
  // Anna sees Ben leave the lobby.
  bool ben_gone = false;
  // Updates from the time when Ben was still seated may be waiting first, so the loop reads on
  // until one lacks him. It gives up when none comes for 3 seconds.
  while (auto lobby = anna.next_of("LOBBY_UPDATE", 3s)) {
    if ((*lobby)["players"].dump().find("Ben") == std::string::npos) {
      ben_gone = true;
      break;
    }
  }
  EXPECT_TRUE(ben_gone) << server.log();
}

TEST(ServerWeb, AnIdleBrowserIsPingedAndOneThatNeverAnswersIsLetGo) {
  WebRoot root;
  // An idle time of 400 ms brings the pings within the few seconds this test lasts.
  ServerProcess server(web_server_args(root, {"--web-idle-ms", "400"}));
  auto lively = LineClient::web(server.web_port());
  lively->join("Anna");
  auto silent = LineClient::web(server.web_port());
  // Set before the join, so that no ping is answered while the join reads.
  silent->answer_pings = false;
  silent->join("Ben");
  // The lively one reads, and so answers its pings, while the silent one waits to be let go.
  bool silent_gone = false;
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       !silent_gone && std::chrono::steady_clock::now() < deadline;) {
    // Short turns of 50 ms for each client in one thread. A long wait on the silent one would keep
    // the lively one from answering, and it would be let go too.
    lively->next(50ms);
    silent_gone = silent->closed_within(50ms);
  }
  EXPECT_TRUE(silent_gone) << server.log();
  // At least one ping was seen, so the silent client was asked before it was dropped.
  EXPECT_GE(silent->pings_seen(), 1);
  EXPECT_TRUE(server.log_contains("no answer to a ping")) << server.log();
  // The one that answers stays, pinged as often as it is idle.
  for (int i = 0; i < 20; ++i) lively->next(50ms);
  EXPECT_GE(lively->pings_seen(), 2);
  // Pings alone don't prove that the seat is still there, so a chat message has to make the round
  // trip.
  EXPECT_TRUE(lively->send(Json{{"action", "CHAT_MESSAGE"}, {"text", "noch da"}}));
  EXPECT_TRUE(lively->next_of("CHAT_MESSAGE")) << server.log();
}

TEST(ServerWeb, ABrowserThatNeverReadsIsCutLikeADesktopClient) {
  WebRoot root;
  // A budget no person reaches, so that Anna's toggles alone fill the queue.
  ServerProcess server(web_server_args(root, {"--action-burst", "1000000", "--actions-per-second", "1000000"}));
  LineClient anna(server.port());
  anna.join("Anna");
  // The small receive buffer lets the kernel take in little for this client, so the server's own
  // queue of unsent output fills sooner.
  auto mute = LineClient::web(server.web_port(), "", nullptr, /*receive_buffer=*/4096);
  // The name goes out as a bare frame, because join() would read the answer.
  mute->send_frame(0x1, "Stumm");  // and never reads again
  auto lobby = anna.next_of("LOBBY_UPDATE");
  while (lobby && (*lobby)["players"].size() != 2) lobby = anna.next_of("LOBBY_UPDATE");
  // `lobby` is empty when the updates stop before both players are listed. Without the second seat
  // nothing would be queued for the mute client.
  ASSERT_TRUE(lobby.has_value());
  anna.send(Json{{"action", "START_GAME"}});
  anna.send(Json{{"action", "ROLL"}});
  bool gone = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!gone && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(anna.send(Json{{"action", "TOGGLE_HOLD"}, {"index", 0}}));
    // Each toggle waits for its GAME_UPDATE before the next is sent. Anna thus keeps reading her
    // own output and isn't the one who is cut.
    for (bool updated = false; !updated;) {
      auto m = anna.next(10s);
      ASSERT_TRUE(m.has_value());
      if ((*m)["type"] == "GAME_UPDATE") updated = true;
      // The players have come down to Anna alone, so the mute client has lost its seat. The inner
      // loop still runs on to the update it waits for.
      if ((*m)["type"] == "LOBBY_UPDATE" && (*m)["players"] == Json{"Anna"}) gone = true;
    }
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE(server.log_contains("more than 1 MiB of output unsent"));
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

TEST(ServerWeb, ABurstOfBrowsersBeyondTheDescriptorsIsTurnedAwayAndServedAgainAfter) {
  WebRoot root;
  // 40 files leave room for a few connections (--max-connections is lowered).
  ServerProcess server(web_server_args(root), Launch{{"prlimit", "--nofile=40:40"}, {}});
  // Anna is connected before the burst, so her seat has to last through the shortage.
  auto anna = LineClient::web(server.web_port());
  anna->join("Anna");
  // Stopped, the server leaves a burst in the kernel's queue, more than it has descriptors for.
  server.signal(SIGSTOP);
  std::vector<std::unique_ptr<LineClient>> burst;
  // The kernel completes these connections although the stopped server accepts none. web_raw suits
  // this, because a WebSocket handshake would wait for an answer. 45 is more than the 40
  // descriptors the server may hold.
  for (int i = 0; i < 45; ++i) burst.push_back(LineClient::web_raw(server.web_port()));
  server.signal(SIGCONT);
  int answered = 0;
  for (auto& client : burst) {
    client->send_raw("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string answer = client->read_until("\r\n\r\n", 5s);
    // Any HTTP status counts as an answer, a refusal as well as the page.
    answered += answer.rfind("HTTP/1.1 ", 0) == 0 ? 1 : 0;
    // A connection may stay open only if it got the page. One that was refused or not answered
    // must be closed.
    EXPECT_TRUE(client->closed_within(10s) || answer.rfind("HTTP/1.1 200", 0) == 0) << answer;
  }
  EXPECT_GT(answered, 0);
  // Destroying the clients closes their ends, so that the server can give its descriptors back.
  burst.clear();
  // Served again: a browser joins and chats with Anna.
  std::unique_ptr<LineClient> ben;
  for (const auto until = std::chrono::steady_clock::now() + 10s; !ben && std::chrono::steady_clock::now() < until;) {
    // A handshake that fails while the server is still short of descriptors throws. The loop then
    // tries again for up to 10 seconds.
    try {
      ben = LineClient::web(server.web_port());
    } catch (const std::exception&) {
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(ben) << server.log();
  ben->join("Ben");
  EXPECT_TRUE(chat_round_trip(*anna, *ben, "wieder da")) << server.log();
  EXPECT_TRUE(server.running());
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

// Browsers count against the limits at the door like every connection:
// --max-per-address, --max-new-per-address and --max-connections.
struct Limit {
  const char* label;
  // Options added to the server's command line. Each row sets one limit to the number in
  // `admitted`, so the next connection is the first one over it.
  std::vector<std::string> args;
  int admitted;  // connections admitted before the next is refused
  // Text the refused browser must find in the answer, beside the status 503.
  std::string refusal;
  std::string reason;  // its label in wurlix_refusals_total
};

// What the server's /metrics shows now.
std::string scrape(const ServerProcess& server) {
  // The metrics listener also gets port 0, so its real port is known only from the log.
  const std::regex where("metrics for Prometheus at http://127\\.0\\.0\\.1:(\\d+)/metrics");
  std::smatch m;
  // The match keeps iterators into this string, so the log needs a name and must outlive `m`.
  const std::string log = server.log();
  // The log is returned in place of the metrics, so a failing expectation prints why there were
  // none.
  if (!std::regex_search(log, m, where)) return "no metrics: " + log;
  LineClient client(std::stoi(m[1]));
  // The scrape happens while the held connections use up the limit, so /metrics has to answer even
  // then. The read asks for a zero byte, which text doesn't contain, and so collects the whole
  // response.
  client.send_raw("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  return client.read_until(std::string(1, '\0'), 3s);
}

void PrintTo(const Limit& row, std::ostream* out) { *out << row.label; }

class WebAdmission : public ::testing::TestWithParam<Limit> {};

TEST_P(WebAdmission, BrowsersCountAgainstTheLimitsAtTheDoor) {
  const Limit& row = GetParam();
  WebRoot root;
  std::vector<std::string> args = web_server_args(root, {"--metrics", "127.0.0.1:0"});
  args.insert(args.end(), row.args.begin(), row.args.end());
  ServerProcess server(args);
  // Half over TCP, half as browsers: the count is one.
  std::vector<std::unique_ptr<LineClient>> held;
  for (int i = 0; i < row.admitted; ++i) {
    // Even turns are browsers and odd ones desktop clients. With 3 admitted these are Web0, Tcp1
    // and Web2.
    if (i % 2 == 0) {
      held.push_back(LineClient::web(server.web_port()));
      held.back()->join("Web" + std::to_string(i));
    } else {
      held.push_back(std::make_unique<LineClient>(server.port()));
      held.back()->join("Tcp" + std::to_string(i));
    }
  }
  auto refused = LineClient::web_raw(server.web_port());
  refused->send_raw("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string answer = refused->read_until("\r\n\r\n", 5s);
  // The refusal's text follows the head, so one more line is read for it.
  answer += refused->read_until("\n", 2s);
  EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << answer << server.log();
  EXPECT_NE(answer.find(row.refusal), std::string::npos) << answer;
  // The refused connection is gone before the scrape, so it doesn't count among the open ones.
  EXPECT_TRUE(refused->closed_within(5s));
  const std::string metrics = scrape(server);
  // Browsers take the first turn, so their half is rounded up: 3 admitted give (3 + 1) / 2 = 2 for
  // web and 3 / 2 = 1 for tcp. With 4 it is 2 and 2.
  EXPECT_NE(metrics.find("wurlix_connections_open{transport=\"web\"} " + std::to_string((row.admitted + 1) / 2)),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("wurlix_connections_open{transport=\"tcp\"} " + std::to_string(row.admitted / 2)),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("reason=\"" + row.reason + "\",transport=\"web\"} 1"), std::string::npos) << metrics;
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

INSTANTIATE_TEST_SUITE_P(
    Limits, WebAdmission,
    ::testing::Values(Limit{"per_address", {"--max-per-address", "3"}, 3, "Zu viele Verbindungen von deiner Adresse",
                            "per_address_limit"},
                      Limit{"new_per_address", {"--max-new-per-address", "4"}, 4, "Zu viele neue Verbindungen",
                            "new_per_address_rate"},
                      Limit{"total", {"--max-connections", "4"}, 4, "Der Server ist voll.", "server_full"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
