// The receiver's framing fed one byte stream cut at arbitrary points: the
// outcome (messages, blank lines, where it stops) must not depend on the cuts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/wire/framing.hpp"
#include "core/wire/wire_json.hpp"

namespace {

struct Outcome {
  std::vector<std::string> messages;
  int blanks = 0;
  int stop = 0;  // 0 running, 1 bad UTF-8, 2 bad JSON
  bool operator==(const Outcome&) const = default;
};

Outcome run(std::string_view stream, const std::vector<std::size_t>& cuts) {
  wurlix::wire::LineSplitter splitter;
  Outcome out;
  std::size_t pos = 0;
  auto drain = [&] {
    while (auto line = splitter.take_line()) {
      auto decoded = wurlix::wire::decode_line(*line);
      using wurlix::wire::LineStatus;
      if (decoded.status == LineStatus::blank) {
        ++out.blanks;
      } else if (decoded.status == LineStatus::message) {
        // Every parsed value must also survive the outgoing writer.
        out.messages.push_back(wurlix::wire::write_json(decoded.value));
      } else {
        out.stop = decoded.status == LineStatus::bad_utf8 ? 1 : 2;
        return false;
      }
    }
    return true;
  };
  for (std::size_t cut : cuts) {
    splitter.append(stream.substr(pos, cut - pos));
    pos = cut;
    if (!drain()) return out;
  }
  splitter.append(stream.substr(pos));
  drain();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte seeds the cut positions; the rest is the stream.
  const unsigned seed = data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::size_t> cuts;
  for (std::size_t p = 1 + seed % 7; p < stream.size(); p += 1 + (p * 31 + seed) % 13) cuts.push_back(p);
  const Outcome whole = run(stream, {});
  const Outcome pieces = run(stream, cuts);
  if (!(whole == pieces)) __builtin_trap();
  return 0;
}
