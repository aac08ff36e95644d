#pragma once

#include <string>
#include <string_view>

namespace wurlix::server {

// One line on standard error, prefixed with a UTC timestamp (milliseconds).
// Lines of other processes never interleave with it: each write holds whole lines.
void log_line(std::string_view text);

// While one lives, the lines its thread logs gather in it and go out in one
// write when it ends or flush() is called: the event loop writes its log once
// a pass instead of once a line. Other threads write theirs at once.
class LogBatch {
 public:
  LogBatch();
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;
  void flush();

 private:
  friend void log_line(std::string_view text);
  std::string lines_;
};

}  // namespace wurlix::server
