// The HTTP request head reader on arbitrary bytes: a verdict once given does
// not change as more bytes arrive, a complete head lies within what it was
// given and within the cap, and every shorter beginning of it waits for more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/web/http_head.hpp"

using wurlix::server::HttpHeadParse;
using wurlix::server::kMaxHttpHead;
using wurlix::server::kMaxHttpHeaders;
using wurlix::server::parse_http_head;

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const HttpHeadParse whole = parse_http_head(bytes);
  if (whole.status == HttpHeadParse::Status::complete) {
    check(whole.length > 0 && whole.length <= size && whole.length <= kMaxHttpHead);
    check(whole.head.fields.size() <= kMaxHttpHeaders);
    check(parse_http_head(bytes.substr(0, whole.length)).status == HttpHeadParse::Status::complete);
    check(parse_http_head(bytes.substr(0, whole.length - 1)).status == HttpHeadParse::Status::incomplete);
  }
  for (std::size_t n = 0; n < size && n <= kMaxHttpHead; n += 1 + n / 8) {
    const HttpHeadParse part = parse_http_head(bytes.substr(0, n));
    if (part.status == HttpHeadParse::Status::incomplete) continue;
    check(part.status == whole.status && part.length == whole.length);
  }
  return 0;
}
