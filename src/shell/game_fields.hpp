#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Tolerant readers of a stored game update. A field that is missing or of the
// wrong type reads as its default, so a malformed update can never throw out
// of an event handler.
namespace wurlix::game_fields {

using Json = nlohmann::ordered_json;

inline const Json* member(const Json& msg, const char* key) {
  if (!msg.is_object()) return nullptr;
  const auto it = msg.find(key);
  return it == msg.end() ? nullptr : &*it;
}

inline int integer(const Json& msg, const char* key, int fallback = 0) {
  const Json* v = member(msg, key);
  return v && v->is_number_integer() ? v->get<int>() : fallback;
}

inline std::string text(const Json& msg, const char* key, const std::string& fallback = {}) {
  const Json* v = member(msg, key);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

// `dice_values` as integers; a non-integer element reads as 0 (blank).
inline std::vector<int> dice_values(const Json& msg) {
  std::vector<int> dice;
  const Json* v = member(msg, "dice_values");
  if (!v || !v->is_array()) return dice;
  for (const Json& d : *v) dice.push_back(d.is_number_integer() ? d.get<int>() : 0);
  return dice;
}

// Die i of `dice_values`, 0 when there is no such die.
inline int die_value(const Json& msg, int i) {
  const Json* v = member(msg, "dice_values");
  if (!v || !v->is_array() || i >= static_cast<int>(v->size())) return 0;
  const Json& d = (*v)[i];
  return d.is_number_integer() ? d.get<int>() : 0;
}

// Whether die i is held; false when unknown.
inline bool die_held(const Json& msg, int i) {
  const Json* v = member(msg, "dice_held");
  if (!v || !v->is_array() || i >= static_cast<int>(v->size())) return false;
  const Json& h = (*v)[i];
  return h.is_boolean() && h.get<bool>();
}

}  // namespace wurlix::game_fields
