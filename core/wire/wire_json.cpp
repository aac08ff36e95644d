#include "core/wire/wire_json.hpp"

#include <algorithm>
#include <charconv>

namespace wurlix::wire {

namespace {

using Json = nlohmann::ordered_json;

// Printable ASCII without quote and backslash is written as it is; nlohmann
// would write the same bytes, only after building a serializer for them.
bool is_plain(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char ch) { return ch >= 0x20 && ch <= 0x7E && ch != '"' && ch != '\\'; });
}

}  // namespace

void append_string(std::string_view text, std::string& out) {
  if (is_plain(text)) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  // nlohmann writes strings with lowercase \u escapes when asked for ASCII;
  // invalid UTF-8 becomes U+FFFD instead of throwing.
  out += Json(text).dump(-1, ' ', true, Json::error_handler_t::replace);
}

namespace {

template <class Integer>
void write_integer(Integer value, std::string& out) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void write_value(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ", ";
        first = false;
        append_string(key, out);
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
    case Json::value_t::string:
      append_string(value.get_ref<const std::string&>(), out);
      break;
    case Json::value_t::number_integer:
      write_integer(value.get<std::int64_t>(), out);
      break;
    case Json::value_t::number_unsigned:
      write_integer(value.get<std::uint64_t>(), out);
      break;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::null:
      out += "null";
      break;
    default:
      // Floating point and binary: as nlohmann writes them.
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

void append_integer(long long value, std::string& out) { write_integer(value, out); }

}  // namespace wurlix::wire
