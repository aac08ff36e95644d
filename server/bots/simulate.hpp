#pragma once

// A single-player game played by one Strategy, with the server's rules of a
// turn: used to measure the levels and to check that every decision is legal.

#include <array>
#include <random>

#include "server/bots/bot_strategy.hpp"

namespace wurlix::bots {

struct SoloGame {
  std::array<int, kCategoryCount> sheet{};  // in kCategories order
  int upper = 0;
  int bonus = 0;
  int total = 0;
};

// Dice and strategy draw from `rng`, so a seed fixes the whole game. Throws
// std::logic_error when the strategy asks for a move the server would ignore.
SoloGame play_solo_game(const Strategy& strategy, std::mt19937_64& rng);

}  // namespace wurlix::bots
