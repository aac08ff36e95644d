// A web connection, from its first byte to the end of its WebSocket, on
// arbitrary bytes delivered in arbitrary pieces: whatever comes, the game
// gets only whole lines no longer than a line may be, in valid UTF-8, the
// output of one read stays bounded, and nothing follows the end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/web/web_connection.hpp"

using wurlix::server::WebConnection;
using wurlix::server::WebFiles;
using wurlix::server::WebPolicy;

namespace {

constexpr std::size_t kMaxLine = 1024;

void check(bool holds) {
  if (!holds) std::abort();
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xe ? 3 : (byte >> 3) == 0x1e ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return false;
    i += length;
  }
  return true;
}

const WebFiles& files() {
  static const WebFiles loaded = [] {
    WebFiles f;
    f.add("/index.html", std::string(2000, 'p'), "zipped");
    return f;
  }();
  return loaded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const WebPolicy policy{{"https://play.example"}};
  WebConnection connection(files(), policy, kMaxLine);
  auto now = WebConnection::Clock::time_point{};
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  bool ended = false;
  // The first byte of each piece says how long it is; time moves on between pieces.
  while (!bytes.empty()) {
    const std::size_t length = std::min<std::size_t>(bytes.size() - 1, 1 + static_cast<unsigned char>(bytes[0]) * 8);
    const std::string_view piece = bytes.substr(1, length);
    bytes.remove_prefix(1 + length);
    now += std::chrono::milliseconds(37);
    WebConnection::Step step;
    connection.receive(piece, now, step);
    if (ended) check(step.lines.empty() && step.reply.empty());
    check(step.reply.size() <= WebConnection::kMaxReplyBytes + 64 * 1024);
    std::string_view lines = step.lines;
    check(lines.empty() || lines.back() == '\n');
    while (!lines.empty()) {
      const std::size_t end = lines.find('\n');
      check(end <= kMaxLine && lines.substr(0, end).find('\r') == std::string_view::npos);
      check(valid_utf8(lines.substr(0, end)));
      lines.remove_prefix(end + 1);
    }
    if (step.end) ended = true;
  }
  return 0;
}
