#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/protocol/limits.hpp"
#include "core/wire/framing.hpp"
#include "server/game/names.hpp"

namespace wurlix::server {

// The first line: the name and the table the client asked for, and whether
// they are usable.
struct NameLine {
  NameLineCheck check;
};

// A further line that decoded to a JSON value, for Game::apply.
struct MessageLine {
  nlohmann::ordered_json message;
};

// A further line that changes nothing; reason is the log text, empty for a
// blank line (not worth a log line).
struct IgnoredLine {
  std::string reason;
};

// A line, or the unterminated bytes, longer than kMaxLineBytes: the session is
// closed. While the name was still awaited the client hears name_error, the
// same refusal as for any name that is too long.
struct LineTooLong {
  bool name_awaited = false;
  std::string name_error;
};

using InputEvent = std::variant<NameLine, MessageLine, IgnoredLine, LineTooLong>;

// What one session's received bytes ask of the server, without any socket:
// framing, the name handshake, the line length cap and decoding. After a
// refused name or a line that is too long it yields nothing more and drops
// whatever else arrives.
class SessionInput {
 public:
  void append(std::string_view bytes);
  // The next thing to do, or nullopt until more bytes arrive.
  std::optional<InputEvent> next();

  bool name_awaited() const { return !named_; }
  // A refused name or an over-long line ended this session's input.
  bool finished() const { return finished_; }

 private:
  void finish();
  InputEvent too_long();

  wire::LineSplitter splitter_;
  bool named_ = false;
  bool finished_ = false;
};

}  // namespace wurlix::server
