#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "server/net/tcp_link.hpp"
#include "tests/support/loopback_pair.hpp"

namespace {

using wurlix::server::TcpLink;
using wurlix::test::LoopbackPair;
using namespace std::chrono_literals;

bool readable(int descriptor, int timeout_ms = 1000) {
  pollfd p{descriptor, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

// Closes the peer's end with a reset instead of an orderly shutdown.
void reset(int& descriptor) {
  const linger abort_on_close{1, 0};
  ::setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  ::close(descriptor);
  descriptor = -1;
}

// Where two strings first differ, for a message short enough to read.
std::string first_difference(const std::string& got, const std::string& expected) {
  std::size_t at = 0;
  while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
  return "got " + std::to_string(got.size()) + " bytes, expected " + std::to_string(expected.size()) +
         ", first difference at " + std::to_string(at) + ": \"" + got.substr(at, 40) + "\" instead of \"" +
         expected.substr(at, 40) + "\"";
}

// A peer that reads slowly gets every line once and in order: first what the
// kernel took at once, then what was kept back, while more lines join the queue.
TEST(TcpLink, OutputTheKernelCannotTakeIsKeptAndFollowsInOrder) {
  LoopbackPair pair;
  // Fixed small buffers: the kernel holds little, and each flush sends only part of what was kept.
  const int small = 4096, window = 64 * 1024;
  ::setsockopt(pair.accepted, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(pair.client, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  TcpLink link(pair.accepted);
  pair.accepted = -1;
  std::string expected;
  int next_line = 0;
  auto write_line = [&] {
    const std::string line = "Zeile " + std::to_string(next_line) + " " + std::string(next_line % 97, 'x') + "\n";
    ++next_line;
    expected += line;
    return link.write(line);
  };
  while (expected.size() < 1024 * 1024) ASSERT_TRUE(write_line());
  ASSERT_GT(link.unsent(), 0u) << "the kernel took 1 MiB for a peer that did not read";

  std::string received;
  char buffer[65536];
  // Each round waits until the peer has input or the link has room, then the
  // link sends what fits and the peer reads what is there; every other round
  // of the first 2,000 a new line joins the queue.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (int round = 0; received.size() < expected.size() && std::chrono::steady_clock::now() < deadline; ++round) {
    if (round < 2000 && round % 2 == 0) {
      ASSERT_TRUE(write_line());
    }
    pollfd either[] = {{pair.client, POLLIN, 0}, {link.descriptor(), POLLOUT, 0}};
    ::poll(either, 2, 100);
    ASSERT_TRUE(link.flush());
    const ssize_t n = ::recv(pair.client, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(link.unsent(), 0u);
  EXPECT_TRUE(received == expected) << first_difference(received, expected);
}

// What the peer did before a read, and what the read gives.
struct ReadCase {
  const char* label;
  std::string peer_sends;
  bool peer_then_shuts_down;
  bool peer_then_resets;
  std::size_t capacity;
  std::string expected;
  TcpLink::ReadEnd end;
  std::optional<TcpLink::ReadEnd> next_end;  // of a second read, when it matters
};

void PrintTo(const ReadCase& row, std::ostream* out) { *out << row.label; }

class TcpLinkReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(TcpLinkReadTest, TakesAtMostItsCapacityAndTellsWhetherMoreCanCome) {
  const ReadCase& row = GetParam();
  LoopbackPair pair;
  if (!row.peer_sends.empty()) {
    ASSERT_EQ(::send(pair.client, row.peer_sends.data(), row.peer_sends.size(), 0),
              static_cast<ssize_t>(row.peer_sends.size()));
  }
  if (row.peer_then_shuts_down) ::shutdown(pair.client, SHUT_WR);
  if (row.peer_then_resets) reset(pair.client);
  if (!row.peer_sends.empty() || row.peer_then_shuts_down || row.peer_then_resets) {
    ASSERT_TRUE(readable(pair.accepted));
  }
  TcpLink link(pair.accepted);
  pair.accepted = -1;
  std::string into(row.capacity, '\0');
  std::size_t filled = 99;
  EXPECT_EQ(link.read(into.data(), into.size(), filled), row.end);
  EXPECT_EQ(into.substr(0, filled), row.expected);
  if (row.next_end) {
    ASSERT_TRUE(readable(link.descriptor())) << "the end must keep the socket readable for the next pass";
    EXPECT_EQ(link.read(into.data(), into.size(), filled), *row.next_end);
    EXPECT_EQ(filled, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reads, TcpLinkReadTest,
    ::testing::Values(ReadCase{"nothing_yet", "", false, false, 16, "", TcpLink::ReadEnd::more_later},
                      ReadCase{"more_than_capacity", "abcdefgh", false, false, 3, "abc", TcpLink::ReadEnd::more_later},
                      // A short read took all there was: the end shows on the next read, not by asking again.
                      ReadCase{"all_then_end", "abc", true, false, 16, "abc", TcpLink::ReadEnd::more_later,
                               TcpLink::ReadEnd::peer_closed},
                      ReadCase{"only_the_end", "", true, false, 16, "", TcpLink::ReadEnd::peer_closed},
                      ReadCase{"end_beyond_capacity", "abcdef", true, false, 6, "abcdef",
                               TcpLink::ReadEnd::more_later, TcpLink::ReadEnd::peer_closed},
                      ReadCase{"reset", "", false, true, 16, "", TcpLink::ReadEnd::failed}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(TcpLink, WriteFailsOnceThePeerHasReset) {
  LoopbackPair pair;
  reset(pair.client);
  ASSERT_TRUE(readable(pair.accepted));
  TcpLink link(pair.accepted);
  pair.accepted = -1;
  EXPECT_FALSE(link.write("{\"type\": \"ERROR\"}\n"));
}

}  // namespace
