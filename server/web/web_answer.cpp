/*
 * Maps one parsed request head to the complete bytes of its response, using nothing but its
 * arguments. answer_request screens in order: requests with a body and methods other than GET and
 * HEAD are refused first, then the socket path goes to the upgrade checks, and what remains is
 * looked up among the loaded files. Refused requests share one plain-text form and carry a reason
 * for the log that the client does not see.
 */
#include "server/web/web_answer.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

namespace wurlix::server {

namespace {

constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// A short plain-text answer: the status and nothing about the server.
WebAnswer plain(int status, bool close_after, std::string refusal = {}, std::string_view extra_fields = {}) {
  WebAnswer answer;
  answer.status = status;
  answer.close_after = close_after;
  answer.refusal = std::move(refusal);
  // The newline counts: "404 Not Found\n" makes a Content-Length of 14. `extra_fields` must be
  // whole lines, each ending in CRLF, because the next field or the blank line follows directly.
  const std::string body = std::to_string(status) + " " + reason_phrase(status) + "\n";
  answer.bytes = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
                 "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n" + std::string(extra_fields) +
                 (close_after ? "Connection: close\r\n" : "") + "\r\n" + body;
  return answer;
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Sixteen bytes in base64: 22 characters and "==".
bool is_websocket_key(std::string_view key) {
  return key.size() == 24 && std::all_of(key.begin(), key.begin() + 22, is_base64_char) && key.substr(22) == "==";
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The page's own origin is the scheme and the host the browser asked for;
// behind a proxy that ends TLS, the scheme is https.
bool origin_allowed(std::string_view origin, const HttpHead& head, const WebPolicy& policy) {
  const std::string wanted = lowered(origin);
  if (const auto host = head.field("host"); host && !host->empty()) {
    const std::string own = lowered(*host);
    if (wanted == "http://" + own || wanted == "https://" + own) return true;
  }
  return std::any_of(policy.allowed_origins.begin(), policy.allowed_origins.end(),
                     [&](const std::string& allowed) { return lowered(allowed) == wanted; });
}

WebAnswer upgrade(const HttpHead& head, const WebPolicy& policy) {
  if (!head.field_lists("upgrade", "websocket") || !head.field_lists("connection", "upgrade"))
    return plain(426, true, "asked for " + std::string(kWebSocketPath) + " without a WebSocket upgrade",
                 "Upgrade: websocket\r\nConnection: Upgrade\r\n");
  if (head.minor_version != 1) return plain(400, true, "a WebSocket upgrade over HTTP/1.0");
  // A missing field is an empty optional, which also differs from "13", so absence and a wrong
  // version get the same answer, and that answer names the version to use.
  if (head.field("sec-websocket-version") != std::optional<std::string_view>("13"))
    return plain(426, true, "a WebSocket version other than 13", "Sec-WebSocket-Version: 13\r\n");
  const auto key = head.field("sec-websocket-key");
  if (!key || !is_websocket_key(*key)) return plain(400, true, "a malformed Sec-WebSocket-Key");
  // A browser always names the page that opens the socket; a page of another
  // site must not play in its visitor's name. Programs that are no browser
  // send none, and can claim any anyway.
  if (const auto origin = head.field("origin"); origin && !origin_allowed(*origin, head, policy)) {
    // Cut to 80 bytes because the client chooses this text and it goes into the log.
    std::string shown(origin->substr(0, 80));
    return plain(403, true, "a WebSocket from the origin \"" + shown + "\", which is neither the page's own nor in --web-origin");
  }
  // Not built with plain(): a 101 has no body, and whatever follows its blank line is already
  // WebSocket frames.
  WebAnswer answer;
  answer.status = 101;
  answer.upgrade = true;
  answer.bytes = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: " + websocket_accept(*key) + "\r\n\r\n";
  return answer;
}

}  // namespace

// Hashes the key as the text that was sent, not decoded, followed by the GUID; the 20 bytes of
// SHA-1 become 28 base64 characters. The browser computes the same value and fails the connection
// if they differ.
std::string websocket_accept(std::string_view key) {
  const std::string input = std::string(key) + std::string(kWebSocketGuid);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_length = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &digest_length, EVP_sha1(), nullptr);
  // Base64 writes four characters for each three bytes begun, and EVP_EncodeBlock adds a NUL: for
  // the largest digest of 64 bytes that is 4 * 22 + 1 = 89. The returned length leaves the NUL
  // out.
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> encoded{};
  const int length = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest_length));
  return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(length));
}

std::optional<std::string> request_path(std::string_view target) {
  if (target.empty() || target.front() != '/') return std::nullopt;
  // The query is cut off before decoding, so an escaped question mark stays in the path:
  // "/a%3Fb?c=1" gives "/a?b".
  target = target.substr(0, target.find_first_of("?#"));
  std::string path;
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      path += target[i];
      continue;
    }
    // Two characters must follow the percent sign: with i = 1, "/%41" has size 4 and passes, while
    // "/%4" has size 3 and does not.
    if (i + 2 >= target.size()) return std::nullopt;
    const int high = hex_value(target[i + 1]);
    const int low = hex_value(target[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    path += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // From here on the checks see the decoded path, so "%00", "%5C" and "%2e%2e" are caught as well.
  // Decoding happens once: "%252e" stays the literal text "%2e".
  if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) return std::nullopt;
  // Segment by segment: "." and ".." name nothing here, whatever a file system would make of them.
  for (std::size_t start = 1; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = std::string_view(path).substr(start, end - start);
    if (segment == "." || segment == "..") return std::nullopt;
    start = end + 1;
  }
  return path;
}

WebAnswer refuse_head(int status, std::string_view why) { return plain(status, true, std::string(why)); }

WebAnswer unavailable(std::string_view text) {
  WebAnswer answer;
  answer.status = 503;
  answer.close_after = true;
  const std::string body = std::string(text) + "\n";
  answer.bytes = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
  return answer;
}

WebAnswer answer_request(const HttpHead& head, const WebFiles& files, const WebPolicy& policy) {
  // A request with a body is none a browser sends here; its body would be
  // taken for the next request.
  if (head.field("transfer-encoding") ||
      (head.field("content-length") && head.field("content-length") != std::optional<std::string_view>("0")))
    return plain(400, true, "a request with a body");
  const bool head_only = head.method == "HEAD";
  if (head.method != "GET" && !head_only) {
    std::string shown = head.method.substr(0, 20);
    return plain(405, true, "the method " + shown, "Allow: GET, HEAD\r\n");
  }
  // HTTP/1.0 connections close after the answer, whatever the client asks; HTTP/1.1 ones stay open
  // unless it lists "close".
  const bool close_after = head.minor_version == 0 || head.field_lists("connection", "close");
  const auto path = request_path(head.target);
  // Tested before the files, so a file of this name would not be reached by GET. HEAD cannot
  // upgrade and falls through to the lookup.
  if (path && *path == kWebSocketPath && !head_only) return upgrade(head, policy);
  const WebFiles::File* file = path ? files.find(*path) : nullptr;
  if (!file) {
    WebAnswer answer = plain(404, close_after);
    // Cuts the body but keeps the blank line, hence the + 4; Content-Length still tells what GET
    // would get.
    if (head_only) answer.bytes.erase(answer.bytes.find("\r\n\r\n") + 4);
    return answer;
  }
  WebAnswer answer;
  answer.close_after = close_after;
  const bool gzip = !file->gzipped.empty() && head.field_lists("accept-encoding", "gzip");
  const std::string& body = gzip ? file->gzipped : file->body;
  std::string fields = "Content-Type: " + file->content_type + "\r\nETag: " + file->etag +
                       // Each reload asks again, and is answered with a 304 of a few bytes while nothing changed.
                       "\r\nCache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\n";
  // Sent with the plain form too: a shared cache must know that the answer depends on
  // Accept-Encoding, or it could hand gzip to a client that did not ask for it.
  if (!file->gzipped.empty()) fields += "Vary: Accept-Encoding\r\n";
  if (close_after) fields += "Connection: close\r\n";
  const auto if_none_match = head.field("if-none-match");
  // The field may list several tags, or weak ones with W/ in front; the search finds the tag in
  // either case, and the quotes that belong to it rule out a partial match.
  if (if_none_match && (if_none_match->find(file->etag) != std::string_view::npos || *if_none_match == "*")) {
    answer.status = 304;
    answer.bytes = "HTTP/1.1 304 Not Modified\r\n" + fields + "\r\n";
    return answer;
  }
  if (gzip) fields += "Content-Encoding: gzip\r\n";
  answer.bytes = "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  if (!head_only) answer.bytes += body;
  return answer;
}

}  // namespace wurlix::server
