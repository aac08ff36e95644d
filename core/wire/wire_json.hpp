#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace wurlix::wire {

// Serialises a JSON value the way every line on the wire is written: pure
// ASCII (other characters as lowercase \u escapes, surrogate pairs beyond the
// BMP), ", " between members and elements, ": " after keys, members in the
// order they were inserted, no other whitespace. No trailing newline.
std::string write_json(const nlohmann::ordered_json& value);

// write_json plus the newline byte that ends a line.
std::string write_line(const nlohmann::ordered_json& value);

}  // namespace wurlix::wire
