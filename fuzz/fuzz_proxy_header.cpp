// The PROXY protocol header reader on arbitrary bytes: its verdict on a
// stream must not change as more bytes arrive once it has given one, a
// header it reads lies within what it was given and within the cap, and
// every shorter beginning of that header waits for more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/net/proxy_header.hpp"

using wurlix::server::kMaxProxyHeader;
using wurlix::server::parse_proxy_header;
using wurlix::server::ProxyParse;

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const ProxyParse whole = parse_proxy_header(bytes);
  if (whole.status == ProxyParse::Status::complete) {
    check(whole.length > 0 && whole.length <= size && whole.length <= kMaxProxyHeader);
    check(parse_proxy_header(bytes.substr(0, whole.length)).status == ProxyParse::Status::complete);
    check(parse_proxy_header(bytes.substr(0, whole.length - 1)).status == ProxyParse::Status::incomplete);
  }
  // Each beginning either waits, or already gives the verdict on the whole.
  for (std::size_t n = 0; n < size && n <= kMaxProxyHeader; n += 1 + n / 8) {
    const ProxyParse part = parse_proxy_header(bytes.substr(0, n));
    if (part.status == ProxyParse::Status::incomplete) continue;
    check(part.status == whole.status && part.length == whole.length);
  }
  return 0;
}
