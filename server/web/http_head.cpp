/*
 * Turns the bytes at the start of a connection into a parsed request head, or into a reason to
 * refuse them. The parser goes line by line: the request line first, then one header field per
 * line, until a blank line completes the head. It keeps nothing between calls, so after an
 * incomplete verdict the caller passes the same bytes again with more appended. Field names are
 * stored in lower case, and both lookups on the finished head rely on that.
 */
#include "server/web/http_head.hpp"

#include <algorithm>

namespace wurlix::server {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

// A token character (RFC 9110): what method and field names are made of.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Field values may hold visible characters, spaces, tabs and bytes from 0x80
// on; never another control character.
bool is_field_value(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 on are negative and would otherwise count as below
    // 0x20.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
  });
}

HttpHeadParse fail(std::string fault) {
  HttpHeadParse parse;
  parse.status = HttpHeadParse::Status::malformed;
  parse.fault = std::move(fault);
  return parse;
}

HttpHeadParse too_large(std::string fault) {
  HttpHeadParse parse;
  parse.status = HttpHeadParse::Status::too_large;
  parse.fault = std::move(fault);
  return parse;
}

// Splits at the first two spaces. A third one lands in the version, which then matches neither
// accepted text, and two in a row leave the target empty. `head` is written only once the whole
// line has passed.
bool parse_request_line(std::string_view line, HttpHead& head) {
  const auto first_space = line.find(' ');
  if (first_space == std::string_view::npos) return false;
  const auto second_space = line.find(' ', first_space + 1);
  if (second_space == std::string_view::npos) return false;
  const std::string_view method = line.substr(0, first_space);
  const std::string_view target = line.substr(first_space + 1, second_space - first_space - 1);
  const std::string_view version = line.substr(second_space + 1);
  if (!is_token(method) || target.empty()) return false;
  // Visible ASCII only: a browser percent-encodes everything else.
  if (!std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7f; })) return false;
  if (version == "HTTP/1.1") {
    head.minor_version = 1;
  } else if (version == "HTTP/1.0") {
    head.minor_version = 0;
  } else {
    return false;
  }
  head.method = method;
  head.target = target;
  return true;
}

}  // namespace

// `lower_name` must already be in lower case. The view points into `fields`, so it lasts no longer
// than the head it came from.
std::optional<std::string_view> HttpHead::field(std::string_view lower_name) const {
  for (const auto& [name, value] : fields)
    if (name == lower_name) return std::string_view(value);
  return std::nullopt;
}

// Repeated fields count as one list. For "keep-alive, Upgrade" the first item fails, the rest
// becomes " Upgrade", and trimming lets it match "upgrade".
bool HttpHead::field_lists(std::string_view lower_name, std::string_view token) const {
  for (const auto& [name, value] : fields) {
    if (name != lower_name) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      // "gzip;q=0.8": the token before its parameters
      const std::string_view item = rest.substr(0, comma);
      if (equal_ignoring_case(trim(item.substr(0, item.find(';'))), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

HttpHeadParse parse_http_head(std::string_view bytes) {
  // Browsers send no blank lines before a request; a client that does is
  // refused rather than waited for.
  HttpHeadParse parse;
  std::size_t at = 0;
  bool first = true;
  while (true) {
    // The limit covers the head alone: a 300-byte head with 9000 bytes of later data behind it
    // still completes, since its newlines lie within the first 8192.
    const std::size_t searched = std::min(bytes.size(), kMaxHttpHead);
    const std::size_t newline = bytes.substr(0, searched).find('\n', at);
    if (newline == std::string_view::npos) {
      if (bytes.size() >= kMaxHttpHead) return too_large("no end of the head within " + std::to_string(kMaxHttpHead) + " bytes");
      // A line that can no longer be a request line is refused at once,
      // whatever may follow, so that a stream of nonsense is not waited out.
      if (first && at == 0) {
        const std::string_view begun = bytes;
        const auto space = begun.find(' ');
        // "GE" may still grow into a method, so it waits; a leading space or a character no token
        // may hold fails now.
        if (!is_token(space == std::string_view::npos ? begun : begun.substr(0, space)) && !begun.empty())
          return fail("not an HTTP request");
      }
      return parse;  // incomplete
    }
    std::string_view line = bytes.substr(at, newline - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = newline + 1;
    if (first) {
      if (!parse_request_line(line, parse.head)) return fail("not an HTTP/1.x request line");
      first = false;
      continue;
    }
    if (line.empty()) {
      parse.status = HttpHeadParse::Status::complete;
      // Counts the blank line too, so the next request starts right there: "GET / HTTP/1.0" with
      // two CRLFs gives 14 + 4 = 18.
      parse.length = at;
      return parse;
    }
    if (line.front() == ' ' || line.front() == '\t') return fail("a folded header line");
    const auto colon = line.find(':');
    // Only the first colon divides, so "Host: localhost:8080" keeps its port, while "Host : x"
    // fails because a space is no token character.
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return fail("a header line without a name");
    const std::string_view value = trim(line.substr(colon + 1));
    if (!is_field_value(value)) return fail("a control character in a header");
    // Tested before adding: the 64th field is taken, the 65th refused.
    if (parse.head.fields.size() == kMaxHttpHeaders)
      return too_large("more than " + std::to_string(kMaxHttpHeaders) + " header lines");
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), lower);
    parse.head.fields.emplace_back(std::move(name), std::string(value));
  }
}

}  // namespace wurlix::server
