#pragma once

#include <string_view>

namespace wurlix::server {

// One line on standard error, prefixed with a UTC timestamp (milliseconds).
void log_line(std::string_view text);

}  // namespace wurlix::server
