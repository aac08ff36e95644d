#include "core/wire/wire_json.hpp"

namespace wurlix::wire {

namespace {

void write_value(const nlohmann::ordered_json& value, std::string& out) {
  using Json = nlohmann::ordered_json;
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += Json(key).dump(-1, ' ', true, Json::error_handler_t::replace);
        out += ": ";
        write_value(member, out);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        write_value(element, out);
      }
      out += ']';
      break;
    }
    default:
      // Scalars: nlohmann writes strings with lowercase \u escapes when asked
      // for ASCII; invalid UTF-8 in a string becomes U+FFFD instead of throwing.
      out += value.dump(-1, ' ', true, Json::error_handler_t::replace);
      break;
  }
}

}  // namespace

std::string write_json(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(value, out);
  return out;
}

std::string write_line(const nlohmann::ordered_json& value) {
  std::string out = write_json(value);
  out += '\n';
  return out;
}

}  // namespace wurlix::wire
