#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace wurlix {

inline constexpr int kDiceCount = 5;
inline constexpr int kDieFaces = 6;
inline constexpr int kRollsPerTurn = 3;

// The thirteen categories in score-sheet order. Each name is also the
// identifier on the wire, so the spelling (UTF-8 "ü" and "ß") is exact.
inline constexpr std::array<std::string_view, 13> kCategories = {
    "Einser",      "Zweier",      "Dreier",        "Vierer",       "Fünfer",
    "Sechser",     "Dreierpasch", "Viererpasch",   "Full House",   "Kleine Straße",
    "Große Straße", "Wurlix",     "Chance",
};
inline constexpr int kCategoryCount = static_cast<int>(kCategories.size());
inline constexpr int kUpperCategoryCount = 6;
inline constexpr int kUpperBonusThreshold = 63;
inline constexpr int kUpperBonus = 35;

// The bonus an upper section that sums to `upper_sum` earns.
constexpr int upper_bonus(int upper_sum) { return upper_sum >= kUpperBonusThreshold ? kUpperBonus : 0; }

// Whether five of a kind also counts as a Full House. Ours does; the common
// reference rules (used to check the bots' strategy) do not.
enum class FullHouseRule { five_of_a_kind_counts, three_and_two_only };

// Index of a category name in kCategories, or nullopt for any other text.
std::optional<int> category_index(std::string_view category);

// Score of the category at `index` for the given dice. Values are counted as
// they stand: 0 (a blank die) adds nothing to a sum but forms groups.
int category_score(int index, std::span<const int> dice,
                   FullHouseRule full_house = FullHouseRule::five_of_a_kind_counts);

// Score of a category by name; 0 for a name that is not a category.
int calculate_category_score(std::string_view category, std::span<const int> dice,
                             FullHouseRule full_house = FullHouseRule::five_of_a_kind_counts);

}  // namespace wurlix
