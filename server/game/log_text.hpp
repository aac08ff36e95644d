#pragma once

#include <string>
#include <string_view>

namespace wurlix::server {

// Characters of client text a log line shows at most.
inline constexpr std::size_t kMaxLoggedTextLength = 80;

// Client text as it goes into a log line: in double quotes, with quotes,
// backslashes, control and format characters and line separators escaped
// (\", \\, \n, \u202e, \xff for a byte that is not UTF-8), and cut after
// kMaxLoggedTextLength characters with "…". So no client can start a line of
// its own, hide text or fill the log with one message.
std::string log_quoted(std::string_view text);

}  // namespace wurlix::server
