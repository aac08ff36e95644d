#include "server/bots/simulate.hpp"

#include <chrono>
#include <stdexcept>
#include <string>

#include "server/bots/turn_plan.hpp"

namespace wurlix::bots {

namespace {

// Plays one turn of `view`'s sheet by `strategy`; roll(view) throws the dice
// not held. Checks every decision as the server would.
template <class Roll>
void play_turn(const Strategy& strategy, TurnView& view, std::mt19937_64& rng, const Roll& roll,
               std::vector<double>* decision_micros = nullptr) {
  view.dice = {};
  view.held = {};
  view.rolls_left = kRollsPerTurn;
  // Three rolls and a score at most, plus one spare to catch a bot that stalls.
  for (int step = 0;; ++step) {
    if (step > 4) throw std::logic_error("bot does not finish its turn");
    const auto start = std::chrono::steady_clock::now();
    const Decision d = strategy.decide(view, rng);
    if (decision_micros && view.rolls_left < kRollsPerTurn)
      decision_micros->push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (d.score) {
      if (view.rolls_left == kRollsPerTurn) throw std::logic_error("bot scores before rolling");
      if (d.category < 0 || d.category >= kCategoryCount || view.sheet[d.category])
        throw std::logic_error("bot scores a filled or unknown category " + std::to_string(d.category));
      view.sheet[d.category] = category_score(d.category, view.dice);
      return;
    }
    if (view.rolls_left == 0) throw std::logic_error("bot rolls with no rolls left");
    if (view.rolls_left == kRollsPerTurn && d.keep != std::array<bool, kDiceCount>{})
      throw std::logic_error("bot holds dice before the first roll");
    view.held = d.keep;
    roll(view);
    --view.rolls_left;
  }
}

}  // namespace

SoloGame play_solo_game(const Strategy& strategy, std::mt19937_64& rng) {
  std::uniform_int_distribution<int> die(1, kDieFaces);
  TurnView view;
  for (int turn = 0; turn < kCategoryCount; ++turn) {
    play_turn(strategy, view, rng, [&](TurnView& v) {
      for (int i = 0; i < kDiceCount; ++i)
        if (!v.held[i]) v.dice[i] = die(rng);
    });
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

std::vector<int> play_table_game(const std::vector<const Strategy*>& seats, std::vector<std::mt19937_64>& dice_streams,
                                 std::mt19937_64& rng, std::vector<std::vector<double>>* decision_micros) {
  if (dice_streams.size() != seats.size() || (decision_micros && decision_micros->size() != seats.size())) throw std::logic_error("one dice stream per seat");
  std::uniform_int_distribution<int> die(1, kDieFaces);
  std::vector<std::array<std::optional<int>, kCategoryCount>> sheets(seats.size());
  TurnView view;
  for (int turn = 0; turn < kCategoryCount; ++turn) {
    for (std::size_t seat = 0; seat < seats.size(); ++seat) {
      view.sheet = sheets[seat];
      view.opponents.clear();
      for (std::size_t other = 0; other < seats.size(); ++other)
        if (other != seat) view.opponents.push_back(sheets[other]);
      play_turn(*seats[seat], view, rng, [&](TurnView& v) {
        for (int i = 0; i < kDiceCount; ++i) {
          const int value = die(dice_streams[seat]);
          if (!v.held[i]) v.dice[i] = value;
        }
      }, decision_micros ? &(*decision_micros)[seat] : nullptr);
      sheets[seat] = view.sheet;
    }
  }
  std::vector<int> totals;
  for (const auto& sheet : sheets) totals.push_back(detail::points_so_far(sheet));
  return totals;
}

}  // namespace wurlix::bots
