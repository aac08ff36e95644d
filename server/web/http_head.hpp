#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wurlix::server {

// The most a request head may take, request line and headers together, and
// the most header lines it may have: a browser's come to a few hundred bytes
// and a dozen lines.
inline constexpr std::size_t kMaxHttpHead = 8 * 1024;
inline constexpr std::size_t kMaxHttpHeaders = 64;

// An HTTP/1.x request head: the request line and the header fields.
struct HttpHead {
  std::string method;  // as sent: methods are case-sensitive
  std::string target;  // the request-target, undecoded
  int minor_version = 1;  // HTTP/1.0 or HTTP/1.1
  // Names in lower case, values without the whitespace around them, in the order sent.
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of the first field named `lower_name`, if any.
  std::optional<std::string_view> field(std::string_view lower_name) const;
  // Whether a comma-separated field (Connection, Upgrade) lists `token`, ignoring case.
  bool field_lists(std::string_view lower_name, std::string_view token) const;
};

struct HttpHeadParse {
  enum class Status {
    incomplete,  // no blank line yet, and still within kMaxHttpHead
    malformed,   // not an HTTP/1.x request head; `fault` says how
    too_large,   // longer than kMaxHttpHead, or more than kMaxHttpHeaders fields
    complete,    // `head`, in the first `length` bytes
  };
  Status status = Status::incomplete;
  HttpHead head;
  std::size_t length = 0;
  std::string fault;
};

// Reads the request head at the start of what a connection sent: bytes in,
// verdict out, nothing kept. Lines end in CRLF (a bare LF is taken too, as
// most servers do); obsolete line folding, a field name with whitespace
// before its colon and control characters are refused.
HttpHeadParse parse_http_head(std::string_view bytes);

}  // namespace wurlix::server
