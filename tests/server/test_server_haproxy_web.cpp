// Browsers through HAProxy over TLS, with the shipped configuration
// (packaging/haproxy/wurlix.cfg) in front of two wurlix-server processes and
// a certificate the test makes: the page comes over HTTPS, the game's
// WebSocket over wss://, and a browser that names a table in the WebSocket's
// address meets the desktop player who named it in a name line, on the same
// server, where the server sees the browser's own address.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/haproxy_process.hpp"
#include "tests/support/process.hpp"
#include "tests/support/server_process.hpp"

using namespace wurlix::testing;
using wurlix::test::HaproxyProcess;
using wurlix::test::Process;
using wurlix::test::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

// A self-signed certificate for "localhost" and its key in one PEM file, as
// HAProxy takes it; false when openssl cannot make one.
bool make_certificate(const TempDir& dir) {
  Process::Options options;
  options.stderr_file = dir.path() / "openssl.log";
  Process openssl({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=localhost",
                   "-addext", "subjectAltName=DNS:localhost", "-keyout", dir.file("key.pem"), "-out",
                   dir.file("cert.pem")},
                  options);
  if (!openssl.wait_for_end(std::chrono::seconds(30)) || openssl.exit_code() != 0) return false;
  std::ofstream(dir.path() / "haproxy.pem") << wurlix::test::read_text(dir.path() / "cert.pem")
                                            << wurlix::test::read_text(dir.path() / "key.pem");
  return true;
}

// A browser's connection as far as the test needs one: TLS to 127.0.0.1 that
// checks the certificate for "localhost", then bytes and WebSocket frames.
class TlsClient {
 public:
  TlsClient(int port, const std::string& trusted_certificate) {
    context_ = SSL_CTX_new(TLS_client_method());
    if (!context_ || SSL_CTX_load_verify_locations(context_, trusted_certificate.c_str(), nullptr) != 1)
      throw std::runtime_error("no TLS context");
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot connect to the proxy");
    // Short reads, so that a wait is bounded by the caller's deadline.
    timeval step{0, 200 * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &step, sizeof step);
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    SSL_set1_host(ssl_, "localhost");
    if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake failed");
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;
  ~TlsClient() {
    if (ssl_) SSL_free(ssl_);
    if (context_) SSL_CTX_free(context_);
    if (fd_ >= 0) ::close(fd_);
  }

  bool send(const std::string& bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }

  // Reads until `end` is in what came (or the timeout); returns it all up to
  // and with `end`, and keeps the rest.
  std::string read_until(std::string_view end, std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = Clock::now() + timeout;
    while (buffer_.find(end) == std::string::npos && Clock::now() < deadline) read_some();
    const auto at = buffer_.find(end);
    const std::size_t length = at == std::string::npos ? buffer_.size() : at + end.size();
    std::string out = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return out;
  }

  // The next game message over the WebSocket, answering pings on the way.
  std::optional<Json> next(std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      while (auto frame = take_server_frame(buffer_)) {
        if (frame->opcode == 0x1) return Json::parse(frame->payload);
        if (frame->opcode == 0x9) send(client_frame(0xA, frame->payload));
        if (frame->opcode == 0x8) return std::nullopt;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      read_some();
    }
  }

  std::optional<Json> next_of(const std::string& type) {
    while (auto m = next())
      if ((*m)["type"] == type) return m;
    return std::nullopt;
  }

 private:
  void read_some() {
    char chunk[16384];
    const int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
  }

  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  std::string buffer_;
};

class BrowsersBehindHaproxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaproxyProcess::binary()) GTEST_SKIP() << "haproxy is not installed (scripts/deps.sh test installs it)";
    ASSERT_TRUE(make_certificate(certificates_)) << wurlix::test::read_text(certificates_.path() / "openssl.log");
    std::ofstream(web_root_.path() / "index.html") << "<!doctype html><title>Wurlix</title>";
    std::vector<int> ports, web_ports;
    for (int i = 0; i < 2; ++i) {
      servers_.push_back(std::make_unique<ServerProcess>(std::vector<std::string>{
          "--highscores", ":memory:", "--proxy-protocol", "--trusted-proxy", "127.0.0.1", "--web", "127.0.0.1:0",
          "--web-root", web_root_.path().string(), "--seed", std::to_string(i + 1)}));
      ports.push_back(servers_.back()->port());
      web_ports.push_back(servers_.back()->web_port());
    }
    proxy_ = std::make_unique<HaproxyProcess>(WURLIX_SOURCE_DIR "/packaging/haproxy/wurlix.cfg", ports,
                                              HaproxyProcess::Web{web_ports, certificates_.file("haproxy.pem")});
  }

  void TearDown() override {
    for (auto& server : servers_) EXPECT_FALSE(server->sanitizer_reported()) << server->log();
  }

  std::unique_ptr<TlsClient> browser() {
    return std::make_unique<TlsClient>(proxy_->web_port(), certificates_.file("cert.pem"));
  }
  std::string host() const { return "localhost:" + std::to_string(proxy_->web_port()); }

  TempDir certificates_{"wurlix-tls"};
  TempDir web_root_{"wurlix-web"};
  std::vector<std::unique_ptr<ServerProcess>> servers_;
  std::unique_ptr<HaproxyProcess> proxy_;
};

TEST_F(BrowsersBehindHaproxy, ThePageComesOverHttps) {
  auto client = browser();
  client->send("GET / HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  const std::string head = client->read_until("\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head << proxy_->log();
  EXPECT_NE(client->read_until("</title>").find("<title>Wurlix</title>"), std::string::npos);
}

struct Table {
  std::string name_line_table;  // as the desktop player types it
  std::string address_table;    // as the page puts it in the WebSocket's address
};

// Several tables, so that landing on one server by chance (one in two for
// each table with two servers) does not pass for the hash.
TEST_F(BrowsersBehindHaproxy, BrowsersMeetDesktopPlayersAtTheTablesTheirAddressesName) {
  const std::vector<Table> tables{
      {"Freunde", "freunde"}, {"Kegelclub", "KEGELCLUB"}, {"Familie Meier", "Familie%20Meier"}, {"schach", "schach"}};
  for (std::size_t i = 0; i < tables.size(); ++i) {
    SCOPED_TRACE(tables[i].name_line_table);
    const std::string anna_name = "Anna" + std::to_string(i);
    const std::string ben_name = "Ben" + std::to_string(i);
    // The desktop player names the table in a name line, through the TCP frontend.
    LineClient anna(proxy_->port(), 0, "127.0.0.5");
    anna.send_raw(anna_name + " #" + tables[i].name_line_table + "\n");
    ASSERT_TRUE(anna.next_of("WELCOME", 5s)) << proxy_->log();

    auto ben = browser();
    ben->send("GET /ws?table=" + tables[i].address_table + " HTTP/1.1\r\nHost: " + host() +
              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\nOrigin: https://" + host() + "\r\n\r\n");
    const std::string switched = ben->read_until("\r\n\r\n");
    ASSERT_EQ(switched.rfind("HTTP/1.1 101", 0), 0u) << switched << proxy_->log();
    ben->send(client_frame(0x1, ben_name + " #" + tables[i].name_line_table));
    auto welcome = ben->next_of("WELCOME");
    ASSERT_TRUE(welcome) << proxy_->log();
    EXPECT_EQ((*welcome)["assigned_name"], ben_name);

    // One table: a chat line of each reaches the other.
    ben->send(client_frame(0x1, Json{{"action", "CHAT_MESSAGE"}, {"text", "Hallo aus dem Browser"}}.dump()));
    bool anna_heard = false;
    while (auto m = anna.next_of("CHAT_MESSAGE", 5s))
      if ((anna_heard = (*m)["text"] == "Hallo aus dem Browser")) break;
    EXPECT_TRUE(anna_heard);
    anna.send(Json{{"action", "CHAT_MESSAGE"}, {"text", "Hallo Ben"}});
    bool ben_heard = false;
    while (auto m = ben->next_of("CHAT_MESSAGE"))
      if ((ben_heard = (*m)["text"] == "Hallo Ben")) break;
    EXPECT_TRUE(ben_heard);
  }
  // The servers saw the browsers come through the proxy, over the web.
  const std::regex via("\\[127\\.0\\.0\\.1:\\d+ #\\d+\\] connected via the proxy 127\\.0\\.0\\.1:\\d+ \\(web\\)");
  std::ptrdiff_t seen = 0;
  for (const auto& server : servers_) {
    const std::string log = server->log();
    seen += std::distance(std::sregex_iterator(log.begin(), log.end(), via), std::sregex_iterator());
  }
  EXPECT_EQ(seen, static_cast<std::ptrdiff_t>(tables.size()));
}

}  // namespace
