#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace wurlix::wire {

// Serialises a JSON value the way every line on the wire is written: pure
// ASCII (other characters as lowercase \u escapes, surrogate pairs beyond the
// BMP), ", " between members and elements, ": " after keys, members in the
// order they were inserted, no other whitespace. No trailing newline.
std::string write_json(const nlohmann::ordered_json& value);

// write_json plus the newline byte that ends a line.
std::string write_line(const nlohmann::ordered_json& value);

// Append one string or integer to `out` as write_json writes it: for a line
// the server sends so often that building a tree for it would cost more than
// the rest of its work (the game update).
void append_string(std::string_view text, std::string& out);
void append_integer(long long value, std::string& out);

}  // namespace wurlix::wire
