#include "server/net/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace wurlix::server {

namespace {

thread_local LogBatch* current_batch = nullptr;

void write_out(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;  // nowhere to write: the lines are lost, the server goes on
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
}

}  // namespace

void log_line(std::string_view text) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[40];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(stamp + n, sizeof stamp - n, ".%03dZ ", static_cast<int>(millis));
  if (current_batch) {
    current_batch->lines_.append(stamp).append(text).push_back('\n');
    return;
  }
  std::string line;
  line.reserve(text.size() + 32);
  line.append(stamp).append(text).push_back('\n');
  write_out(line);
}

LogBatch::LogBatch() {
  // A batch inside another leaves the gathering to the outer one.
  if (!current_batch) current_batch = this;
}

LogBatch::~LogBatch() {
  if (current_batch != this) return;
  flush();
  current_batch = nullptr;
}

void LogBatch::flush() {
  if (current_batch != this || lines_.empty()) return;
  write_out(lines_);
  lines_.clear();
}

}  // namespace wurlix::server
