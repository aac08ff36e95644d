#include "core/rules/rules.hpp"

#include <algorithm>
#include <map>

namespace wurlix {

std::optional<int> category_index(std::string_view category) {
  const auto it = std::find(kCategories.begin(), kCategories.end(), category);
  if (it == kCategories.end()) return std::nullopt;
  return static_cast<int>(it - kCategories.begin());
}

namespace {

bool contains_run(const std::map<int, int>& counts, int first, int length) {
  for (int v = first; v < first + length; ++v)
    if (!counts.contains(v)) return false;
  return true;
}

}  // namespace

int category_score(int index, std::span<const int> dice, FullHouseRule full_house) {
  if (std::all_of(dice.begin(), dice.end(), [](int v) { return v == 0; })) return 0;

  // Values outside 0..6 come only from a misbehaving peer; a map keeps the
  // counting exact for any int without indexing out of range.
  std::map<int, int> counts;
  long long sum = 0;
  for (int v : dice) {
    ++counts[v];
    sum += v;
  }
  int max_count = 0;
  bool has_three = false, has_two = false;
  for (const auto& [value, n] : counts) {
    max_count = std::max(max_count, n);
    has_three |= n == 3;
    has_two |= n == 2;
  }
  const int total = static_cast<int>(std::clamp<long long>(sum, 0, 1'000'000'000));

  switch (index) {
    case 0: case 1: case 2: case 3: case 4: case 5: {
      const int face = index + 1;
      const auto it = counts.find(face);
      return it == counts.end() ? 0 : face * it->second;
    }
    case 6: return max_count >= 3 ? total : 0;
    case 7: return max_count >= 4 ? total : 0;
    case 8: {
      const bool five = max_count >= 5 && full_house == FullHouseRule::five_of_a_kind_counts;
      return (has_three && has_two) || five ? 25 : 0;
    }
    case 9:
      return contains_run(counts, 1, 4) || contains_run(counts, 2, 4) || contains_run(counts, 3, 4)
                 ? 30 : 0;
    case 10: return contains_run(counts, 1, 5) || contains_run(counts, 2, 5) ? 40 : 0;
    case 11: return max_count >= 5 ? 50 : 0;
    case 12: return total;
    default: return 0;
  }
}

int calculate_category_score(std::string_view category, std::span<const int> dice,
                             FullHouseRule full_house) {
  const auto index = category_index(category);
  return index ? category_score(*index, dice, full_house) : 0;
}

}  // namespace wurlix
