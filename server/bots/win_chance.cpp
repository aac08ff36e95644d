#include "server/bots/win_chance.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "server/bots/turn_plan.hpp"

namespace wurlix::bots {

namespace {

constexpr unsigned kAllFilled = (1u << kCategoryCount) - 1;
constexpr unsigned kUpperMask = (1u << kUpperCategoryCount) - 1;

std::size_t slot(unsigned mask, int upper) {
  return mask * std::size_t{ValueTable::kUpperSums} + static_cast<std::size_t>(upper);
}

// Which points each category can score, and the most, by the rules of `rule`.
struct EntryRange {
  std::array<std::array<bool, kMaxEntry + 1>, kCategoryCount> possible{};
  std::array<int, kCategoryCount> most{};
};

const EntryRange& entry_range(FullHouseRule rule) {
  static const auto make = [](FullHouseRule r) {
    EntryRange range;
    const auto& score = detail::dice_space().score[detail::rule_slot(r)];
    for (int cat = 0; cat < kCategoryCount; ++cat)
      for (const int points : score[cat]) {
        range.possible[cat][points] = true;
        range.most[cat] = std::max(range.most[cat], points);
      }
    return range;
  };
  static const EntryRange lenient = make(FullHouseRule::five_of_a_kind_counts);
  static const EntryRange strict = make(FullHouseRule::three_and_two_only);
  return rule == FullHouseRule::five_of_a_kind_counts ? lenient : strict;
}

// True when no later entry can change the bonus: it is earned, out of reach,
// or the upper section is full. All such sums of a mask share one future.
bool bonus_settled(unsigned mask, int upper) {
  int upper_left = 0;
  for (int cat = 0; cat < kUpperCategoryCount; ++cat)
    if (!(mask >> cat & 1)) upper_left += kDiceCount * (cat + 1);
  return (mask & kUpperMask) == kUpperMask || upper >= kUpperBonusThreshold ||
         upper + upper_left < kUpperBonusThreshold;
}

std::uint32_t state_key(unsigned mask, int upper) {
  return mask * 65u + static_cast<std::uint32_t>(bonus_settled(mask, upper) ? 64 : upper);
}

// How a turn of the hard level ends from a state: the chance of each entry
// (category, points) it makes.
using EntryChances = std::array<std::array<double, kMaxEntry + 1>, kCategoryCount>;

EntryChances hard_turn_entries(const ValueTable& table, unsigned mask, int upper) {
  std::array<double, detail::kRolls> finish;
  std::array<std::int8_t, detail::kRolls> category;
  detail::table_finish(table.data().data(), table.rule(), mask, upper, finish, category);
  const auto ending = detail::ending_chances(finish);
  const auto& score = detail::dice_space().score[detail::rule_slot(table.rule())];
  EntryChances entries{};
  for (int r = 0; r < detail::kRolls; ++r)
    if (ending[r] > 0) entries[category[r]][score[category[r]][r]] += ending[r];
  return entries;
}

double normal_cdf(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

}  // namespace

MomentTable::MomentTable(std::shared_ptr<const ValueTable> values)
    : values_(std::move(values)), second_(std::size_t{ValueTable::kMasks} * ValueTable::kUpperSums, 0.0) {}

double MomentTable::second(unsigned filled_mask, int upper_sum) const {
  return second_[slot(filled_mask & (ValueTable::kMasks - 1), std::clamp(upper_sum, 0, ValueTable::kUpperSums - 1))];
}

std::shared_ptr<const MomentTable> build_moment_table(std::shared_ptr<const ValueTable> values, unsigned threads,
                                                      std::stop_token stop) {
  auto moments = std::make_shared<MomentTable>(std::move(values));
  const ValueTable& table = moments->values();
  const double* means = table.data().data();
  double* second = moments->data().data();
  const auto& reach = detail::reachable_upper_sums();
  const auto& score = detail::dice_space().score[detail::rule_slot(table.rule())];

  // E[(g + R')^2] = g^2 + 2 g E[R'] + E[R'^2] for the entry worth g (its
  // points and any bonus it earns) that each final roll leads to, weighted
  // by how often the hard level's turn ends with that roll.
  auto solve_mask = [&](unsigned mask) {
    std::array<double, detail::kRolls> finish;
    std::array<std::int8_t, detail::kRolls> category;
    std::optional<double> settled_value;
    const std::uint64_t sums = reach[mask & kUpperMask];
    for (int u = 0; u < ValueTable::kUpperSums; ++u) {
      if (!(sums >> u & 1)) continue;
      const bool settled = bonus_settled(mask, u);
      if (settled && settled_value) {
        second[slot(mask, u)] = *settled_value;
        continue;
      }
      detail::table_finish(means, table.rule(), mask, u, finish, category);
      const auto ending = detail::ending_chances(finish);
      double m2 = 0;
      for (int r = 0; r < detail::kRolls; ++r) {
        if (ending[r] == 0) continue;
        const int cat = category[r];
        const int points = score[cat][r];
        const int upper_after = detail::next_upper(u, cat, points);
        const double g = points + upper_bonus(upper_after) - upper_bonus(u);
        const std::size_t next = slot(mask | (1u << cat), upper_after);
        m2 += ending[r] * (g * g + 2 * g * means[next] + second[next]);
      }
      second[slot(mask, u)] = m2;
      if (settled) settled_value = m2;
    }
  };
  if (!detail::solve_by_layers(threads, stop, solve_mask)) return nullptr;
  return moments;
}

const std::vector<double>& Outlook::exact_remaining(unsigned mask, int upper) {
  const std::uint32_t key = state_key(mask, upper);
  if (auto it = exact_.find(key); it != exact_.end()) return it->second;
  std::vector<double> out{1.0};
  if (mask != kAllFilled) {
    out.clear();
    const EntryChances entries = hard_turn_entries(moments_.values(), mask, upper);
    for (int cat = 0; cat < kCategoryCount; ++cat) {
      for (int points = 0; points <= kMaxEntry; ++points) {
        const double chance = entries[cat][points];
        if (chance == 0) continue;
        const int upper_after = detail::next_upper(upper, cat, points);
        const int gain = points + upper_bonus(upper_after) - upper_bonus(upper);
        // Node-based map: the reference survives the insertions of the recursion.
        const std::vector<double>& rest = exact_remaining(mask | (1u << cat), upper_after);
        if (out.size() < gain + rest.size()) out.resize(gain + rest.size(), 0.0);
        for (std::size_t i = 0; i < rest.size(); ++i) out[gain + i] += chance * rest[i];
      }
    }
  }
  return exact_.emplace(key, std::move(out)).first->second;
}

std::vector<double> Outlook::normal_remaining(unsigned mask, int upper) const {
  const double mean = moments_.mean(mask, upper);
  const double sd = std::sqrt(std::max(0.0, moments_.second(mask, upper) - mean * mean));
  const EntryRange& range = entry_range(moments_.values().rule());
  int most = bonus_settled(mask, upper) ? 0 : kUpperBonus;
  for (int cat = 0; cat < kCategoryCount; ++cat)
    if (!(mask >> cat & 1)) most += range.most[cat];
  if (sd < 1e-9) {
    std::vector<double> point(static_cast<std::size_t>(std::clamp(static_cast<int>(std::lround(mean)), 0, most)) + 1);
    point.back() = 1.0;
    return point;
  }
  // Whole points: each takes the normal's mass within half a point of it, the
  // ends take the tails, so that the chances add up to one.
  const int low = std::clamp(static_cast<int>(std::floor(mean - 8 * sd)), 0, most);
  const int high = std::clamp(static_cast<int>(std::ceil(mean + 8 * sd)), low, most);
  std::vector<double> out(static_cast<std::size_t>(high) + 1, 0.0);
  double below = 0.0;
  for (int r = low; r <= high; ++r) {
    const double up_to = r == high ? 1.0 : normal_cdf((r + 0.5 - mean) / sd);
    out[r] = up_to - below;
    below = up_to;
  }
  return out;
}

const std::vector<double>& Outlook::remaining(unsigned mask, int upper) {
  if (kCategoryCount - std::popcount(mask) <= kExactOpen) return exact_remaining(mask, upper);
  const std::uint32_t key = state_key(mask, upper);
  if (auto it = normal_.find(key); it != normal_.end()) return it->second;
  return normal_.emplace(key, normal_remaining(mask, upper)).first->second;
}

TotalChances Outlook::final_totals(const SheetEntries& sheet) {
  TurnView view;
  view.sheet = sheet;
  const detail::SheetState state = detail::read_sheet(view);
  const int so_far = detail::points_so_far(sheet);
  TotalChances totals{};
  const std::vector<double>& rest = remaining(state.filled, state.upper);
  for (std::size_t r = 0; r < rest.size(); ++r) totals[std::min<std::size_t>(so_far + r, kMaxTotal)] += rest[r];
  return totals;
}

TotalChances win_share(const std::vector<TotalChances>& opponents) {
  std::vector<double> below(opponents.size(), 0.0);  // chance of a total under x, per opponent
  std::vector<double> level(opponents.size() + 1);   // [k]: chance that exactly k are level, the rest below
  TotalChances share{};
  for (int x = 0; x <= kMaxTotal; ++x) {
    std::fill(level.begin(), level.end(), 0.0);
    level[0] = 1.0;
    for (std::size_t i = 0; i < opponents.size(); ++i) {
      const double same = opponents[i][x];
      for (std::size_t k = i + 1; k > 0; --k) level[k] = level[k] * below[i] + level[k - 1] * same;
      level[0] *= below[i];
    }
    for (std::size_t k = 0; k < level.size(); ++k) share[x] += level[k] / static_cast<double>(k + 1);
    for (std::size_t i = 0; i < opponents.size(); ++i) below[i] += opponents[i][x];
  }
  return share;
}

WinTurn::WinTurn(const MomentTable& moments, const TurnView& view) {
  Outlook outlook(moments);
  std::vector<TotalChances> opponents;
  opponents.reserve(view.opponents.size());
  for (const auto& sheet : view.opponents) opponents.push_back(outlook.final_totals(sheet));
  const TotalChances share = win_share(opponents);

  const detail::SheetState state = detail::read_sheet(view);
  const int so_far = detail::points_so_far(view.sheet);
  const EntryRange& range = entry_range(moments.values().rule());
  for (int cat = 0; cat < kCategoryCount; ++cat) {
    if (state.filled >> cat & 1) continue;
    for (int points = 0; points <= kMaxEntry; ++points) {
      if (!range.possible[cat][points]) continue;
      const int upper_after = detail::next_upper(state.upper, cat, points);
      const int total = so_far + points + upper_bonus(upper_after) - upper_bonus(state.upper);
      const std::vector<double>& rest = outlook.remaining(state.filled | (1u << cat), upper_after);
      double chance = 0;
      for (std::size_t r = 0; r < rest.size(); ++r) chance += rest[r] * share[std::min<std::size_t>(total + r, kMaxTotal)];
      chance_[cat][points] = chance;
      points_[cat][points] = detail::table_entry_value(moments.values().data().data(), state.filled, state.upper, cat,
                                                       points);
    }
  }
}

}  // namespace wurlix::bots
