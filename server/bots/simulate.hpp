#pragma once

// A single-player game played by one Strategy, with the server's rules of a
// turn: used to measure the levels and to check that every decision is legal.

#include <array>
#include <random>
#include <vector>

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

// A game of several players in turn order, each seat played by its own
// strategy, which sees the other sheets as opponents. Each roll draws five
// dice from the seat's own stream and uses those of the dice not held, so
// that the same seeded streams give every seat the same rolls in the games
// of a benchmark pair, whoever sits there. Strategies that draw (easy) draw
// from `rng`. Returns each seat's final total. Throws std::logic_error as
// play_solo_game does. With `decision_micros` (one list per seat), the time
// of each decision after a roll is added to its seat's list.
std::vector<int> play_table_game(const std::vector<const Strategy*>& seats, std::vector<std::mt19937_64>& dice_streams,
                                 std::mt19937_64& rng, std::vector<std::vector<double>>* decision_micros = nullptr);

}  // namespace wurlix::bots
