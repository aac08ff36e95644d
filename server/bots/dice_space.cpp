#include "server/bots/dice_space.hpp"

#include <algorithm>

namespace wurlix::bots::detail {

namespace {

int code_of(const Counts& c) {
  int code = 0;
  for (int f = 5; f >= 0; --f) code = code * 6 + c[f];
  return code;
}

DiceSpace make_dice_space() {
  DiceSpace ds;
  ds.index_by_code.fill(-1);
  int next = 0;
  // Numbered by size so that adding a die always moves to a higher index and
  // removing one to a lower index: each recursion is a single sweep.
  for (int n = 0; n <= 5; ++n) {
    Counts c{};
    for (c[0] = 0; c[0] <= n; ++c[0])
      for (c[1] = 0; c[0] + c[1] <= n; ++c[1])
        for (c[2] = 0; c[0] + c[1] + c[2] <= n; ++c[2])
          for (c[3] = 0; c[0] + c[1] + c[2] + c[3] <= n; ++c[3])
            for (c[4] = 0; c[0] + c[1] + c[2] + c[3] + c[4] <= n; ++c[4]) {
              c[5] = static_cast<std::uint8_t>(n - c[0] - c[1] - c[2] - c[3] - c[4]);
              ds.counts[next] = c;
              ds.size[next] = static_cast<std::uint8_t>(n);
              ds.index_by_code[code_of(c)] = static_cast<std::int16_t>(next);
              ++next;
            }
  }

  for (int k = 0; k < kKeeps; ++k) {
    const Counts& c = ds.counts[k];
    if (k < kFirstRoll) {
      for (int f = 0; f < 6; ++f) {
        Counts more = c;
        ++more[f];
        ds.add[k][f] = static_cast<std::int16_t>(ds.index_of(more));
      }
    }
    ds.remove[k].fill(static_cast<std::int16_t>(kKeeps));
    int slot = 0;
    for (int f = 0; f < 6; ++f) {
      if (c[f] == 0) continue;
      Counts less = c;
      --less[f];
      ds.remove[k][slot++] = static_cast<std::int16_t>(ds.index_of(less));
    }
  }

  static constexpr int kFactorial[] = {1, 1, 2, 6, 24, 120};
  for (int r = 0; r < kRolls; ++r) {
    const Counts& c = ds.counts[kFirstRoll + r];
    int arrangements = kFactorial[5];
    for (int f = 0; f < 6; ++f) arrangements /= kFactorial[c[f]];
    ds.roll_probability[r] = arrangements / 7776.0;

    std::array<int, kDiceCount> dice{};
    int i = 0;
    for (int f = 0; f < 6; ++f)
      for (int n = 0; n < c[f]; ++n) dice[i++] = f + 1;
    for (int cat = 0; cat < kCategoryCount; ++cat) {
      ds.score[0][cat][r] = static_cast<std::int16_t>(
          category_score(cat, dice, FullHouseRule::five_of_a_kind_counts));
      ds.score[1][cat][r] = static_cast<std::int16_t>(
          category_score(cat, dice, FullHouseRule::three_and_two_only));
    }
  }
  return ds;
}

// Expected value of each keep of fewer than five dice: the average over the
// next die's six faces, as if the missing dice were thrown one at a time.
void expect_down(std::array<double, kKeeps>& v, const DiceSpace& ds) {
  for (int k = kFirstRoll - 1; k >= 0; --k) {
    const auto& a = ds.add[k];
    v[k] = (v[a[0]] + v[a[1]] + v[a[2]] + v[a[3]] + v[a[4]] + v[a[5]]) * (1.0 / 6.0);
  }
}

// Best value over every sub-multiset of each keep (the best thing to hold):
// any smaller keep lies within the keep minus one of its dice.
using Best = std::array<double, kKeeps + 1>;
void best_subset(const std::array<double, kKeeps>& v, Best& best, const DiceSpace& ds) {
  best[kKeeps] = -1e300;
  for (int k = 0; k < kKeeps; ++k) {
    const auto& sub = ds.remove[k];
    const double a = std::max(best[sub[0]], best[sub[1]]);
    const double b = std::max(best[sub[2]], best[sub[3]]);
    best[k] = std::max(std::max(v[k], best[sub[4]]), std::max(a, b));
  }
}

// best_subset, and for each keep the keep within it that has that value.
using BestKeep = std::array<std::int16_t, kKeeps + 1>;
void best_subset(const std::array<double, kKeeps>& v, Best& best, BestKeep& which, const DiceSpace& ds) {
  best[kKeeps] = -1e300;
  which[kKeeps] = kKeeps;
  for (int k = 0; k < kKeeps; ++k) {
    best[k] = v[k];
    which[k] = static_cast<std::int16_t>(k);
    for (const std::int16_t sub : ds.remove[k]) {
      if (best[sub] > best[k]) {
        best[k] = best[sub];
        which[k] = which[sub];
      }
    }
  }
}

// One reroll decision for every complete roll that holds some chance in
// `rolls` (indexed by keep, complete rolls from kFirstRoll on): the chance
// moves to `ended` when stopping is as good as the best keep (a proper part
// of the roll), else to that keep in `kept`.
void decide_rolls(const std::array<double, kKeeps>& rolls, const std::array<double, kRolls>& finish, const Best& best,
                  const BestKeep& which, const DiceSpace& ds, std::array<double, kRolls>& ended,
                  std::array<double, kKeeps>& kept) {
  for (int r = 0; r < kRolls; ++r) {
    const double chance = rolls[kFirstRoll + r];
    if (chance == 0.0) continue;
    double best_keep = -1e300;
    int keep = kKeeps;
    for (const std::int16_t sub : ds.remove[kFirstRoll + r]) {
      if (best[sub] > best_keep) {
        best_keep = best[sub];
        keep = which[sub];
      }
    }
    if (finish[r] >= best_keep - 1e-9) {
      ended[r] += chance;
    } else {
      kept[keep] += chance;
    }
  }
}

// The chance in each keep of fewer than five dice passed on to the rolls
// that complete it, one die at a time (the mirror of expect_down).
void roll_up(std::array<double, kKeeps>& mass, const DiceSpace& ds) {
  for (int k = 0; k < kFirstRoll; ++k) {
    const double share = mass[k] * (1.0 / 6.0);
    if (share == 0.0) continue;
    for (const std::int16_t next : ds.add[k]) mass[next] += share;
    mass[k] = 0.0;
  }
}

}  // namespace

int DiceSpace::index_of(const Counts& c) const { return index_by_code[code_of(c)]; }

const DiceSpace& dice_space() {
  static const DiceSpace ds = make_dice_space();
  return ds;
}

bool counts_of(std::span<const int> dice, Counts& out) {
  out = {};
  if (dice.size() != kDiceCount) return false;
  for (int v : dice) {
    if (v < 1 || v > kDieFaces) return false;
    ++out[v - 1];
  }
  return true;
}

double evaluate_turn(const std::array<double, kRolls>& finish, TurnStages* stages) {
  const DiceSpace& ds = dice_space();
  TurnStages local;  // not zeroed: every entry is written before it is read
  TurnStages& s = stages ? *stages : local;
  Best best;

  std::copy(finish.begin(), finish.end(), s.one_left.begin() + kFirstRoll);
  expect_down(s.one_left, ds);
  best_subset(s.one_left, best, ds);

  std::copy(best.begin() + kFirstRoll, best.begin() + kKeeps, s.two_left.begin() + kFirstRoll);
  expect_down(s.two_left, ds);
  best_subset(s.two_left, best, ds);

  double value = 0.0;
  for (int r = 0; r < kRolls; ++r) value += ds.roll_probability[r] * best[kFirstRoll + r];
  return value;
}

std::array<double, kRolls> ending_chances(const std::array<double, kRolls>& finish) {
  const DiceSpace& ds = dice_space();
  TurnStages s;
  Best best_one, best_two;
  BestKeep which_one, which_two;
  std::copy(finish.begin(), finish.end(), s.one_left.begin() + kFirstRoll);
  expect_down(s.one_left, ds);
  best_subset(s.one_left, best_one, which_one, ds);
  std::copy(best_one.begin() + kFirstRoll, best_one.begin() + kKeeps, s.two_left.begin() + kFirstRoll);
  expect_down(s.two_left, ds);
  best_subset(s.two_left, best_two, which_two, ds);

  std::array<double, kRolls> ended{};
  std::array<double, kKeeps> first{};
  std::copy(ds.roll_probability.begin(), ds.roll_probability.end(), first.begin() + kFirstRoll);
  std::array<double, kKeeps> second{};
  decide_rolls(first, finish, best_two, which_two, ds, ended, second);
  roll_up(second, ds);
  std::array<double, kKeeps> third{};
  decide_rolls(second, finish, best_one, which_one, ds, ended, third);
  roll_up(third, ds);
  for (int r = 0; r < kRolls; ++r) ended[r] += third[kFirstRoll + r];
  return ended;
}

void table_finish(const double* values, FullHouseRule rule, unsigned mask, int upper,
                  std::array<double, kRolls>& finish) {
  const DiceSpace& ds = dice_space();
  const auto& score = ds.score[rule_slot(rule)];
  finish.fill(-1e300);
  for (int cat = 0; cat < kCategoryCount; ++cat) {
    if (mask & (1u << cat)) continue;
    if (cat < kUpperCategoryCount) {
      // An upper entry depends only on how many dice show the face.
      std::array<double, kDiceCount + 1> by_count;
      for (int n = 0; n <= kDiceCount; ++n)
        by_count[n] = table_entry_value(values, mask, upper, cat, n * (cat + 1));
      for (int r = 0; r < kRolls; ++r)
        finish[r] = std::max(finish[r], by_count[ds.counts[kFirstRoll + r][cat]]);
    } else {
      const double rest = values[(mask | (1u << cat)) * unsigned{ValueTable::kUpperSums} + static_cast<unsigned>(upper)];
      const auto& points = score[cat];
      for (int r = 0; r < kRolls; ++r) finish[r] = std::max(finish[r], points[r] + rest);
    }
  }
}

void table_finish(const double* values, FullHouseRule rule, unsigned mask, int upper,
                  std::array<double, kRolls>& finish, std::array<std::int8_t, kRolls>& category) {
  const DiceSpace& ds = dice_space();
  const auto& score = ds.score[rule_slot(rule)];
  finish.fill(-1e300);
  category.fill(-1);
  for (int cat = 0; cat < kCategoryCount; ++cat) {
    if (mask & (1u << cat)) continue;
    const auto& points = score[cat];
    for (int r = 0; r < kRolls; ++r) {
      const double v = table_entry_value(values, mask, upper, cat, points[r]);
      if (v > finish[r]) {
        finish[r] = v;
        category[r] = static_cast<std::int8_t>(cat);
      }
    }
  }
}

}  // namespace wurlix::bots::detail
