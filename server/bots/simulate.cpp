#include "server/bots/simulate.hpp"

#include <stdexcept>
#include <string>

namespace wurlix::bots {

SoloGame play_solo_game(const Strategy& strategy, std::mt19937_64& rng) {
  std::uniform_int_distribution<int> die(1, kDieFaces);
  TurnView view;
  for (int turn = 0; turn < kCategoryCount; ++turn) {
    view.dice = {};
    view.held = {};
    view.rolls_left = kRollsPerTurn;
    // Three rolls and a score at most, plus one spare to catch a bot that stalls.
    for (int step = 0;; ++step) {
      if (step > 4) throw std::logic_error("bot does not finish its turn");
      const Decision d = strategy.decide(view, rng);
      if (d.score) {
        if (view.rolls_left == kRollsPerTurn) throw std::logic_error("bot scores before rolling");
        if (d.category < 0 || d.category >= kCategoryCount || view.sheet[d.category])
          throw std::logic_error("bot scores a filled or unknown category " + std::to_string(d.category));
        view.sheet[d.category] = category_score(d.category, view.dice);
        break;
      }
      if (view.rolls_left == 0) throw std::logic_error("bot rolls with no rolls left");
      if (view.rolls_left == kRollsPerTurn && d.keep != std::array<bool, kDiceCount>{})
        throw std::logic_error("bot holds dice before the first roll");
      view.held = d.keep;
      for (int i = 0; i < kDiceCount; ++i)
        if (!view.held[i]) view.dice[i] = die(rng);
      --view.rolls_left;
    }
  }

  SoloGame game;
  for (int cat = 0; cat < kCategoryCount; ++cat) {
    game.sheet[cat] = *view.sheet[cat];
    game.total += game.sheet[cat];
    if (cat < kUpperCategoryCount) game.upper += game.sheet[cat];
  }
  game.bonus = upper_bonus(game.upper);
  game.total += game.bonus;
  return game;
}

}  // namespace wurlix::bots
