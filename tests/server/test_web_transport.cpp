// The web transport without sockets: what a request head, a path, a request
// and a stream of WebSocket frames come to.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "server/web/http_head.hpp"
#include "server/web/web_answer.hpp"
#include "server/web/web_files.hpp"
#include "server/web/websocket_channel.hpp"
#include "tests/support/files.hpp"
#include "tests/support/server_process.hpp"

using namespace wurlix::server;

namespace {

using Status = HttpHeadParse::Status;

// One row per request head. `fault` is matched as a substring and only when it isn't empty, so the
// complete and incomplete rows leave it blank.
struct HeadCase {
  const char* label;
  std::string bytes;
  Status status;
  std::string fault;  // a part of it, for malformed and too large
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `HeadCase`. Without it a failing row would be printed as raw bytes.
void PrintTo(const HeadCase& row, std::ostream* out) { *out << row.label; }

// Each line brings its own CRLF, but the blank line that ends a head is left to the caller, which
// appends one more "\r\n".
std::string many_fields(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "X-" + std::to_string(i) + ": v\r\n";
  return out;
}

class HttpHeadReading : public ::testing::TestWithParam<HeadCase> {};

TEST_P(HttpHeadReading, GivesItsVerdict) {
  const HeadCase& row = GetParam();
  const HttpHeadParse parse = parse_http_head(row.bytes);
  EXPECT_EQ(parse.status, row.status) << parse.fault;
  if (!row.fault.empty()) EXPECT_NE(parse.fault.find(row.fault), std::string::npos) << parse.fault;
  // The loop is bounded by `parse.length`, not by the size of the input, because only the bytes of
  // the head itself count. It also shows that a good head is never refused halfway through its
  // arrival. Every prefix is parsed from its beginning, so the cost grows with the square of the
  // head's length.
  if (parse.status == Status::complete) {
    // Every shorter beginning of a complete head waits for more.
    for (std::size_t n = 0; n < parse.length; ++n)
      EXPECT_EQ(parse_http_head(std::string_view(row.bytes).substr(0, n)).status, Status::incomplete) << n;
  }
}

// The limits are tested from both sides: 64 field lines pass and 65 don't. In "just_under_8k" the
// request line takes 16 bytes, "X: " 3, the value kMaxHttpHead - 24 and the ending 4, which makes
// kMaxHttpHead - 1 in all. "no_end_within_8k" is 19 bytes over the limit and has no blank line.
// Inputs with a NUL byte are built with an explicit length, since a string made from a plain
// literal would stop at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Heads, HttpHeadReading,
    ::testing::Values(
        HeadCase{"get", "GET /app.js HTTP/1.1\r\nHost: a\r\n\r\n", Status::complete, ""},
        HeadCase{"bare_newlines", "GET / HTTP/1.0\nHost: a\n\n", Status::complete, ""},
        HeadCase{"begun", "GET / HTTP/1.1\r\nHost: a\r\n", Status::incomplete, ""},
        HeadCase{"tls_hello", std::string("\x16\x03\x01\x02\x00", 5), Status::malformed, "not an HTTP request"},
        HeadCase{"http2_preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", Status::malformed, "request line"},
        HeadCase{"no_target", "GET HTTP/1.1\r\n\r\n", Status::malformed, "request line"},
        HeadCase{"space_in_target", "GET /a b HTTP/1.1\r\n\r\n", Status::malformed, "request line"},
        HeadCase{"folded_field", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", Status::malformed, "folded"},
        HeadCase{"space_before_colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", Status::malformed, "without a name"},
        HeadCase{"control_in_value", "GET / HTTP/1.1\r\nX: a\x01z\r\n\r\n", Status::malformed, "control character"},
        HeadCase{"nul_in_value", std::string("GET / HTTP/1.1\r\nX: a\0z\r\n\r\n", 27), Status::malformed,
                 "control character"},
        HeadCase{"sixty_four_fields", "GET / HTTP/1.1\r\n" + many_fields(64) + "\r\n", Status::complete, ""},
        HeadCase{"sixty_five_fields", "GET / HTTP/1.1\r\n" + many_fields(65) + "\r\n", Status::too_large,
                 "more than 64 header lines"},
        HeadCase{"no_end_within_8k", "GET / HTTP/1.1\r\nX: " + std::string(kMaxHttpHead, 'a'), Status::too_large,
                 "no end of the head"},
        HeadCase{"just_under_8k", "GET / HTTP/1.1\r\nX: " + std::string(kMaxHttpHead - 24, 'a') + "\r\n\r\n",
                 Status::complete, ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(HttpHead, FieldsAreFoundByLowerCaseNameAndListsByToken) {
  // `field` returns string_views, so the request stays in a named string while the head is being
  // asked.
  const std::string bytes =
      "GET /ws HTTP/1.1\r\nHOST:  wurlix.example \r\nConnection: keep-alive, Upgrade\r\n"
      "Accept-Encoding: br;q=1.0, GZIP;q=0.5\r\n\r\nnext request";
  const HttpHeadParse parse = parse_http_head(bytes);
  ASSERT_EQ(parse.status, Status::complete);
  // The length ends right behind the blank line, so a caller can tell where the bytes of a
  // following request begin.
  EXPECT_EQ(parse.length, bytes.size() - std::string("next request").size());
  EXPECT_EQ(parse.head.field("host"), std::optional<std::string_view>("wurlix.example"));
  // List fields are split at commas and compared without regard to case: "keep-alive, Upgrade"
  // contains "upgrade". A parameter doesn't get in the way either, so "GZIP;q=0.5" counts as
  // "gzip" below.
  EXPECT_TRUE(parse.head.field_lists("connection", "upgrade"));
  EXPECT_TRUE(parse.head.field_lists("accept-encoding", "gzip"));
  EXPECT_FALSE(parse.head.field_lists("accept-encoding", "deflate"));
  EXPECT_FALSE(parse.head.field("origin"));
}

// `path` is the decoded path, or nullopt where the target must be refused.
struct PathCase {
  const char* target;
  std::optional<std::string> path;
};

class RequestPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(RequestPath, IsDecodedOrRefused) { EXPECT_EQ(request_path(GetParam().target), GetParam().path); }

// Query and fragment are cut off before the path is used, and %C3%BC becomes the two bytes of a
// UTF-8 letter. Dot segments are refused whether written plainly or as escapes, a single dot
// included. Also refused are an encoded NUL, a broken or cut-off escape, and a target that doesn't
// begin with a slash. Without a name generator the rows are numbered from 0 in the order given
// here, so inserting one renames those after it.
INSTANTIATE_TEST_SUITE_P(
    Targets, RequestPath,
    ::testing::Values(PathCase{"/", "/"}, PathCase{"/index.html?v=3#x", "/index.html"},
                      PathCase{"/sounds/w%C3%BCrfel.wav", "/sounds/w\xc3\xbcrfel.wav"},
                      // Decoded once: "%2e%2e" is then a name like any other, found nowhere.
                      PathCase{"/%252e%252e/x", "/%2e%2e/x"}, PathCase{"/../x", std::nullopt},
                      PathCase{"/%2e%2e/x", std::nullopt}, PathCase{"/a/%2E/b", std::nullopt},
                      PathCase{"/a/..", std::nullopt}, PathCase{"/a%2f..%2fb", std::nullopt},
                      PathCase{"/a%00.png", std::nullopt}, PathCase{"/a%5c..%5cb", std::nullopt},
                      PathCase{"/%zz", std::nullopt}, PathCase{"/%2", std::nullopt}, PathCase{"*", std::nullopt},
                      PathCase{"http://evil.example/", std::nullopt}));

// By the WebSocket standard the answer is the Base64 form of a SHA-1 digest over the key's text,
// as sent, and a fixed GUID. The key isn't decoded first.
TEST(WebSocketHandshake, AcceptKeyIsTheOneOfTheProtocolsExample) {
  EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Uses EXPECT because the fatal ASSERT macros can't be used in a function that returns a value. A
// request that doesn't parse is reported with its text, and the test goes on.
HttpHead head_of(const std::string& request) {
  const HttpHeadParse parse = parse_http_head(request);
  EXPECT_EQ(parse.status, Status::complete) << request;
  return parse.head;
}

// `fields` must be empty or end in CRLF, because the last "\r\n" here is meant as the blank line.
// The Host with port 8080 is what the rows with an Origin are measured against.
std::string upgrade(const std::string& fields) {
  return "GET /ws HTTP/1.1\r\nHost: wurlix.example:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + fields +
         "\r\n";
}

// Holds two complete field lines. Being a plain pointer, it can't be added to a literal, which is
// why the rows below wrap the other operand in a std::string.
constexpr const char* kKey = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

struct AnswerCase {
  const char* label;
  std::string request;
  int status;
};

void PrintTo(const AnswerCase& row, std::ostream* out) { *out << row.label; }

class Answering : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(Answering, GivesTheStatus) {
  WebFiles files;
  files.add("/index.html", "<!doctype html>", "gzipped page");
  // A single foreign origin is allowed; the page's own origin isn't listed and has to be
  // recognised from the Host field.
  const WebPolicy policy{{"https://play.example"}};
  const WebAnswer answer = answer_request(head_of(GetParam().request), files, policy);
  EXPECT_EQ(answer.status, GetParam().status) << answer.bytes;
  EXPECT_EQ(answer.upgrade, answer.status == 101);
  // `rfind` with position 0 looks only at the very start, so this is a prefix test. The space
  // after the number makes sure the status ends there.
  EXPECT_EQ(answer.bytes.rfind("HTTP/1.1 " + std::to_string(GetParam().status) + " ", 0), 0u) << answer.bytes;
  // Every refusal says why in the log; what is ordinary says nothing.
  EXPECT_EQ(answer.refusal.empty(), answer.status < 400 || answer.status == 404) << answer.refusal;
}

// Own origin means the same host and port as in Host: letter case and http or https make no
// difference, but port 9999 against 8080 is refused. A missing Origin is accepted, while the
// literal value "null" is not. The short key stands for 10 bytes where the protocol wants 16,
// hence 400. A wrong version, or /ws without an upgrade, gets 426. Methods are case-sensitive, so
// "get" is answered like POST with 405, and a GET announcing a body gets 400.
INSTANTIATE_TEST_SUITE_P(
    Requests, Answering,
    ::testing::Values(
        AnswerCase{"page", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 200},
        AnswerCase{"head", "HEAD /index.html HTTP/1.1\r\nHost: a\r\n\r\n", 200},
        AnswerCase{"missing", "GET /nothing HTTP/1.1\r\n\r\n", 404},
        AnswerCase{"post", "POST / HTTP/1.1\r\n\r\n", 405},
        AnswerCase{"lower_case_method", "get / HTTP/1.1\r\n\r\n", 405},
        AnswerCase{"with_a_body", "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 400},
        AnswerCase{"chunked_body", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        AnswerCase{"upgrade_without_origin", upgrade(kKey), 101},
        AnswerCase{"upgrade_from_own_page", upgrade(kKey + std::string("Origin: http://wurlix.example:8080\r\n")), 101},
        AnswerCase{"upgrade_from_own_page_via_tls",
                   upgrade(kKey + std::string("Origin: HTTPS://Wurlix.Example:8080\r\n")), 101},
        AnswerCase{"upgrade_from_listed_origin", upgrade(kKey + std::string("Origin: https://play.example\r\n")), 101},
        AnswerCase{"upgrade_from_other_site", upgrade(kKey + std::string("Origin: https://evil.example\r\n")), 403},
        AnswerCase{"upgrade_from_other_port", upgrade(kKey + std::string("Origin: http://wurlix.example:9999\r\n")),
                   403},
        AnswerCase{"upgrade_from_null_origin", upgrade(kKey + std::string("Origin: null\r\n")), 403},
        AnswerCase{"upgrade_with_short_key",
                   upgrade("Sec-WebSocket-Key: dGhlIHNhbXBsZQ==\r\nSec-WebSocket-Version: 13\r\n"), 400},
        AnswerCase{"upgrade_without_key", upgrade("Sec-WebSocket-Version: 13\r\n"), 400},
        AnswerCase{"upgrade_version_8",
                   upgrade("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n"), 426},
        AnswerCase{"ws_without_upgrade", "GET /ws HTTP/1.1\r\nHost: a\r\n\r\n", 426},
        AnswerCase{"upgrade_over_http_1_0",
                   "GET /ws HTTP/1.0\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + std::string(kKey) + "\r\n",
                   400}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Answering, AReloadCostsA304AndGzipGoesOnlyToWhoTakesIt) {
  WebFiles files;
  files.add("/index.html", "<!doctype html>", "gzipped page");
  // "/" leads to the entry that was added as "/index.html".
  const WebFiles::File& page = *files.find("/");
  const WebAnswer fresh = answer_request(head_of("GET / HTTP/1.1\r\n\r\n"), files, {});
  EXPECT_NE(fresh.bytes.find("ETag: " + page.etag + "\r\n"), std::string::npos);
  EXPECT_NE(fresh.bytes.find("\r\n\r\n<!doctype html>"), std::string::npos) << fresh.bytes;
  // Sends back the tag a browser would have kept from the first answer; a match means the copy it
  // holds is still current.
  const WebAnswer again = answer_request(head_of("GET / HTTP/1.1\r\nIf-None-Match: " + page.etag + "\r\n\r\n"), files, {});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.bytes.substr(again.bytes.size() - 4), "\r\n\r\n");  // no body
  const WebAnswer zipped = answer_request(head_of("GET / HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n"), files, {});
  // The same page went out plain above, where the request had no Accept-Encoding. Body and
  // Content-Encoding must change together, or the browser would show compressed bytes.
  EXPECT_NE(zipped.bytes.find("Content-Encoding: gzip\r\n"), std::string::npos);
  EXPECT_NE(zipped.bytes.find("\r\n\r\ngzipped page"), std::string::npos);
  const WebAnswer closing = answer_request(head_of("GET / HTTP/1.1\r\nConnection: close\r\n\r\n"), files, {});
  EXPECT_TRUE(closing.close_after);
  // HTTP/1.0 connections end after one answer by default, so no Connection field is needed here.
  EXPECT_TRUE(answer_request(head_of("GET / HTTP/1.0\r\n\r\n"), files, {}).close_after);
}

TEST(WebFilesLoading, TakesRegularFilesOnlyAndPairsTheirGzip) {
  wurlix::test::TempDir root("wurlix-web-files");
  wurlix::test::TempDir outside("wurlix-outside");
  // Each stream is a temporary that is closed at the end of its statement, so the contents are on
  // disk before `load` reads them.
  std::ofstream(root.path() / "index.html") << "page";
  std::ofstream(root.path() / "index.html.gz") << "zipped";
  std::ofstream(root.path() / "alone.txt.gz") << "only zipped";
  std::filesystem::create_directory(root.path() / "icons");
  std::ofstream(root.path() / "icons" / "wurlix.svg") << "<svg/>";
  std::ofstream(outside.path() / "secret") << "secret";
  // Both links lead out of the root, one straight to a file and one through a folder. Following
  // either would serve files from outside the web folder.
  std::filesystem::create_symlink(outside.path() / "secret", root.path() / "link");
  std::filesystem::create_directory_symlink(outside.path(), root.path() / "linked_folder");

  const WebFiles files = WebFiles::load(root.path());
  ASSERT_TRUE(files.find("/"));
  EXPECT_EQ(files.find("/")->body, "page");
  EXPECT_EQ(files.find("/")->gzipped, "zipped");
  EXPECT_EQ(files.find("/icons/wurlix.svg")->content_type, "image/svg+xml");
  // With no plain "alone.txt" beside it, the archive is a file in its own right. "index.html.gz"
  // has a partner, so it is reachable only as the `gzipped` form of the page and not under its own
  // name.
  EXPECT_TRUE(files.find("/alone.txt.gz"));
  EXPECT_FALSE(files.find("/link"));
  EXPECT_FALSE(files.find("/linked_folder/secret"));
  EXPECT_FALSE(files.find("/index.html.gz"));
  // A missing root is an error and not an empty set of files.
  EXPECT_THROW(WebFiles::load(root.path() / "missing"), std::runtime_error);
}

// Frames as a browser sends them, with `first_byte` as it stands (FIN,
// reserved bits, opcode), masked unless `masked` is false.
std::string client_frame(std::uint8_t first_byte, std::string_view payload, bool masked = true) {
  // The helper takes only the opcode and the FIN bit, so reserved bits are lost in it. For 0xC1 it
  // gets opcode 1 and FIN, and the bit 0x40 returns only when the first byte is overwritten. That
  // is harmless to the rest, as the mask covers only the payload.
  std::string frame = wurlix::testing::client_frame(first_byte & 0x0f, payload, (first_byte & 0x80) != 0, masked);
  frame[0] = static_cast<char>(first_byte);
  return frame;
}

// 0x81 is FIN (0x80) plus the text opcode 1: a whole message in one frame.
std::string text(std::string_view payload) { return client_frame(0x81, payload); }

struct FrameCase {
  const char* label;
  std::string bytes;
  std::string lines;        // what the router gets
  int close_code;           // the close frame the server sends, 0 for none
  std::size_t pongs;        // pongs the server sends
};

void PrintTo(const FrameCase& row, std::ostream* out) { *out << row.label; }

// What the server writes back, read frame by frame: close code (0 none) and pongs.
std::pair<int, std::size_t> read_server_frames(std::string_view out) {
  int close_code = 0;
  std::size_t pongs = 0;
  while (out.size() >= 2) {
    const int opcode = out[0] & 0x0f;
    const std::size_t length = static_cast<unsigned char>(out[1]) & 0x7f;  // control frames are short
    const std::string_view payload = out.substr(2, length);
    // The code is in the first two payload bytes, high byte first: 0x03 0xE8 gives 3 * 256 + 232 =
    // 1000. A close frame without a code gives -1, which no row expects, so it can't pass for "no
    // close frame".
    if (opcode == 0x8)
      close_code = payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]) : -1;
    if (opcode == 0xA) ++pongs;
    // The frame must be there in full, since `remove_prefix` doesn't clamp to the end as `substr`
    // does.
    out.remove_prefix(2 + length);
  }
  return {close_code, pongs};
}

class WebSocketFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(WebSocketFrames, BecomeLinesOrACloseFrame) {
  const FrameCase& row = GetParam();
  // One instant serves for every call, so no frame allowance grows back during the test and the
  // rows built on kFrameBurst are exact.
  const auto start = WebSocketChannel::Clock::now();
  WebSocketChannel channel(64 * 1024, start);
  WebSocketChannel::Received received;
  channel.receive(row.bytes, start, received);
  EXPECT_EQ(received.lines, row.lines);
  const auto [close_code, pongs] = read_server_frames(received.to_send);
  EXPECT_EQ(close_code, row.close_code);
  EXPECT_EQ(pongs, row.pongs);
  EXPECT_EQ(channel.ended(), row.close_code != 0);
  if (channel.ended()) {
    // Nothing follows a close frame, and what the client sends after it is ignored.
    std::string more;
    channel.frame_lines("{\"type\":\"late\"}\n", more);
    EXPECT_TRUE(more.empty());
    WebSocketChannel::Received after;
    channel.receive(text("Anna"), start, after);
    EXPECT_TRUE(after.lines.empty());
  }
}

std::string many(const std::string& frame, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += frame;
  return out;
}

// The fragments row joins "An" (0x01, no FIN) and "na" (0x80, the final continuation) across a
// ping. In "utf8_cut_between_fragments" the letter split between the frames is valid; what fails
// is the lone \xc3 at the end of the message. The long line has 65,537 bytes against a limit of
// 65,536. Both flooding rows send exactly kFrameBurst + 1 frames, so control frames and empty
// fragments use up the budget too. Line breaks inside a message are refused because a newline is
// what separates lines for the router.
INSTANTIATE_TEST_SUITE_P(
    Streams, WebSocketFrames,
    ::testing::Values(
        FrameCase{"one_message", text("Anna #freunde"), "Anna #freunde\n", 0, 0},
        FrameCase{"two_messages_in_one_read", text("Anna") + text("{\"action\":\"ROLL\"}"),
                  "Anna\n{\"action\":\"ROLL\"}\n", 0, 0},
        FrameCase{"fragments_with_a_ping_between", client_frame(0x01, "An") + client_frame(0x89, "hi") +
                                                       client_frame(0x80, "na"),
                  "Anna\n", 0, 1},
        FrameCase{"empty_message", text(""), "\n", 0, 0},
        FrameCase{"unmasked", client_frame(0x81, "Anna", false), "", 1002, 0},
        FrameCase{"reserved_bit", client_frame(0xC1, "Anna"), "", 1002, 0},
        FrameCase{"continuation_first", client_frame(0x80, "Anna"), "", 1002, 0},
        FrameCase{"text_inside_a_fragmented_message", client_frame(0x01, "An") + text("Ben"), "", 1002, 0},
        FrameCase{"not_utf8", text("Ann\xe4"), "", 1007, 0},
        FrameCase{"utf8_cut_between_fragments", client_frame(0x01, "Gr\xc3") + client_frame(0x80, "\xbc\xc3"), "", 1007, 0},
        FrameCase{"longer_than_a_line", text(std::string(64 * 1024 + 1, 'a')), "", 1009, 0},
        FrameCase{"binary", client_frame(0x82, "Anna"), "", 1003, 0},
        FrameCase{"two_lines_in_one", text("Anna\n{}"), "", 1008, 0},
        FrameCase{"carriage_return", text("Anna\r"), "", 1008, 0},
        FrameCase{"close_from_the_client", client_frame(0x88, std::string("\x03\xe8", 2)), "", 1000, 0},
        // The pongs still queued give way to the close frame.
        FrameCase{"ping_storm", many(client_frame(0x89, ""), WebSocketChannel::kFrameBurst + 1), "", 1008, 0},
        FrameCase{"endless_empty_fragments",
                  client_frame(0x01, "An") + many(client_frame(0x00, ""), WebSocketChannel::kFrameBurst), "", 1008, 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(WebSocketChannel, BytesArrivingOneAtATimeMakeTheSameLine) {
  const auto start = WebSocketChannel::Clock::now();
  WebSocketChannel channel(64 * 1024, start);
  const std::string bytes = text(std::string(300, 'x'));
  std::string lines;
  // 300 bytes need the 16-bit length form, so the cuts fall inside the length, the mask and the
  // payload. The view points at a loop variable that is gone in the next round, so the channel has
  // to keep its own copy of unfinished input.
  for (const char byte : bytes) {
    WebSocketChannel::Received received;
    channel.receive(std::string_view(&byte, 1), start, received);
    lines += received.lines;
  }
  EXPECT_EQ(lines, std::string(300, 'x') + "\n");
}

TEST(WebSocketChannel, FrameBudgetComesBackWithTime) {
  const auto start = WebSocketChannel::Clock::now();
  WebSocketChannel channel(64 * 1024, start);
  WebSocketChannel::Received received;
  // Uses up the whole burst without exceeding it. The time is passed in as an argument, so the
  // later second needs no waiting.
  channel.receive(many(text("{}"), WebSocketChannel::kFrameBurst), start, received);
  EXPECT_FALSE(channel.ended());
  // A second later the allowance has grown by kFramesPerSecond frames.
  channel.receive(many(text("{}"), WebSocketChannel::kFramesPerSecond), start + std::chrono::seconds(1), received);
  EXPECT_FALSE(channel.ended());
  // One frame more at the same instant finds the allowance empty.
  channel.receive(text("{}"), start + std::chrono::seconds(1), received);
  EXPECT_TRUE(channel.ended());
}

TEST(WebSocketChannel, LinesGoOutAsUnmaskedTextFramesOfEveryLength) {
  const auto start = WebSocketChannel::Clock::now();
  WebSocketChannel channel(64 * 1024, start);
  // The lengths sit on both sides of each change of header form: 125 and 126, 65,535 and 65,536.
  // The last two are above or at the 64 KiB given to the channel, a limit that holds for incoming
  // messages and not for outgoing lines.
  for (const std::size_t length : {std::size_t{0}, std::size_t{125}, std::size_t{126}, std::size_t{65535},
                                   std::size_t{65536}, std::size_t{200000}}) {
    const std::string line(length, 'a');
    std::string out;
    channel.frame_lines(line + "\n" + "b\n", out);
    std::size_t header = length < 126 ? 2 : length <= 0xffff ? 4 : 10;
    // The 3 extra bytes are the second line's own frame: a two-byte header and "b". For 65,535
    // that makes 4 + 65,535 + 3 = 65,542.
    ASSERT_EQ(out.size(), header + length + 3) << length;
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x81);
    EXPECT_EQ(static_cast<unsigned char>(out[1]) & 0x80, 0);  // no mask from a server
    std::uint64_t announced = static_cast<unsigned char>(out[1]);
    if (header == 4) announced = (static_cast<unsigned char>(out[2]) << 8) | static_cast<unsigned char>(out[3]);
    if (header == 10) {
      // With the ten-byte header the second byte is only a marker for the long form, so the sum
      // starts again from zero and takes the eight bytes high byte first.
      announced = 0;
      for (int i = 2; i < 10; ++i) announced = (announced << 8) | static_cast<unsigned char>(out[i]);
    }
    EXPECT_EQ(announced, length);
    // The literal is split because "\x01b" would be read as one hexadecimal escape.
    EXPECT_EQ(out.substr(header + length), std::string("\x81\x01" "b", 3));
  }
}

TEST(WebSocketChannel, PingsAnIdleClientAndNoticesWhenItNeverAnswers) {
  const auto start = WebSocketChannel::Clock::now();
  const auto idle = std::chrono::milliseconds(1000);
  WebSocketChannel channel(64 * 1024, start);
  std::string out;
  bool unanswered = false;
  // With 1,000 ms of idle time allowed, nothing is due at 500 ms, and the ping comes at exactly
  // 1,000 ms.
  EXPECT_FALSE(channel.ping_if_idle(start + idle / 2, idle, out, unanswered));
  EXPECT_TRUE(channel.ping_if_idle(start + idle, idle, out, unanswered));
  EXPECT_FALSE(unanswered);
  EXPECT_EQ(out, std::string("\x89\x00", 2));
  // A pong answers it.
  WebSocketChannel::Received received;
  // 0x8A is FIN plus the pong opcode. Arriving at 1,500 ms, it restarts the idle time, so there is
  // no ping at 2,000 ms but one at 3,000 ms.
  channel.receive(client_frame(0x8A, ""), start + idle + idle / 2, received);
  out.clear();
  EXPECT_FALSE(channel.ping_if_idle(start + 2 * idle, idle, out, unanswered));
  EXPECT_TRUE(channel.ping_if_idle(start + 3 * idle, idle, out, unanswered));
  EXPECT_FALSE(unanswered);
  // This one is not answered.
  EXPECT_TRUE(channel.ping_if_idle(start + 4 * idle, idle, out, unanswered));
  // The ping of 3,000 ms had no reply by 4,000 ms. `unanswered` is the caller's sign that the
  // client is gone, as opposed to merely quiet.
  EXPECT_TRUE(unanswered);
}

}  // namespace
