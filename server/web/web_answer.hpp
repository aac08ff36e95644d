#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/web/http_head.hpp"
#include "server/web/web_files.hpp"

namespace wurlix::server {

// Where the game's WebSocket is upgraded from.
inline constexpr std::string_view kWebSocketPath = "/ws";

// What the HTTP side of the web listener answers one request head with: a
// file, an error, or the switch to a WebSocket. Bytes in, bytes out: no I/O.
struct WebAnswer {
  int status = 200;
  std::string bytes;  // the whole response: status line, header fields and body
  bool upgrade = false;  // 101: the connection speaks WebSocket from now on
  bool close_after = false;  // the connection ends once the response is out
  // Why a request was refused, for the log; empty for what is ordinary (a
  // file, a 304, a 404).
  std::string refusal;
};

struct WebPolicy {
  // Origins besides the page's own whose pages may open the game's
  // WebSocket, as a browser sends them ("https://wurlix.example"), compared
  // without regard to case.
  std::vector<std::string> allowed_origins;
};

WebAnswer answer_request(const HttpHead& head, const WebFiles& files, const WebPolicy& policy);

// 503 with `text` (German, for a person) as its body, and the end of the
// connection: a refusal at the door, before any request was read.
WebAnswer unavailable(std::string_view text);

// The answer to a head that could not be read (`status` 400 or 431): sent,
// then the connection ends.
WebAnswer refuse_head(int status, std::string_view why);

// The request-target's path, percent-decoded, without its query; nullopt
// when it is no path ("*", "http://..."), its escapes are broken, or it
// holds NUL, a backslash or a "." or ".." segment.
std::optional<std::string> request_path(std::string_view target);

// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key.
std::string websocket_accept(std::string_view key);

}  // namespace wurlix::server
