/*
 * Builds a GAME_UPDATE message from a few arguments and fills in the rest; ordered_json keeps the
 * keys in the order written.
 */
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace wurlix::test {

using Json = nlohmann::ordered_json;

// A complete GAME_UPDATE as the server sends it.
inline Json game_update(std::vector<int> dice, int rolls_left, const std::string& current,
                        Json scores = Json::object(), std::vector<bool> held = {},
                        const std::string& host = "Anna") {
  // Always five entries: {true} becomes one held die and four free ones, and a longer list is cut.
  held.resize(5, false);
  if (scores.empty()) scores = Json{{"Anna", Json::object()}, {"Ben", Json::object()}};
  return Json{{"type", "GAME_UPDATE"},   {"host", host},
              {"highscores", Json::array()}, {"dice_values", dice},
              {"dice_held", held},       {"rolls_left", rolls_left},
              {"current_player", current}, {"scores", scores}};
}

}  // namespace wurlix::test
