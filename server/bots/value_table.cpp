#include <algorithm>
#include <atomic>
#include <barrier>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "server/bots/bot_strategy.hpp"
#include "server/bots/dice_space.hpp"

namespace wurlix::bots {

using detail::kRolls;

ValueTable::ValueTable(FullHouseRule rule)
    : rule_(rule), values_(std::make_unique<std::array<double, kMasks * kUpperSums>>()) {
  values_->fill(0.0);
}

double ValueTable::value(unsigned filled_mask, int upper_sum) const {
  const unsigned mask = filled_mask & (kMasks - 1);
  const int upper = std::clamp(upper_sum, 0, kUpperSums - 1);
  return (*values_)[mask * kUpperSums + static_cast<unsigned>(upper)];
}

namespace {

constexpr unsigned kUpperMask = (1u << kUpperCategoryCount) - 1;

}  // namespace

namespace detail {

const std::array<std::uint64_t, 1u << kUpperCategoryCount>& reachable_upper_sums() {
  static const auto reach = [] {
    std::array<std::uint64_t, 1u << kUpperCategoryCount> reach{};
    reach[0] = 1;
    for (unsigned set = 1; set <= kUpperMask; ++set) {
      const int cat = std::countr_zero(set);
      const std::uint64_t before = reach[set & ~(1u << cat)];
      std::uint64_t after = 0;
      for (int u = 0; u < ValueTable::kUpperSums; ++u) {
        if (!(before >> u & 1)) continue;
        for (int n = 0; n <= kDiceCount; ++n) after |= std::uint64_t{1} << next_upper(u, cat, n * (cat + 1));
      }
      reach[set] = after;
    }
    return reach;
  }();
  return reach;
}

bool solve_by_layers(unsigned threads, std::stop_token stop, const std::function<void(unsigned mask)>& solve_mask) {
  dice_space();  // built once, before the workers share it
  std::vector<std::vector<unsigned>> layers(kCategoryCount);
  for (unsigned mask = 0; mask + 1 < ValueTable::kMasks; ++mask) layers[std::popcount(mask)].push_back(mask);

  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::atomic<std::size_t>> next(layers.size());
  std::barrier sync(static_cast<std::ptrdiff_t>(threads));
  // Once stopped, every worker skips the rest but still passes each barrier,
  // so that none waits for the others forever.
  auto work = [&] {
    for (int layer = kCategoryCount - 1; layer >= 0; --layer) {
      const auto& masks = layers[layer];
      for (std::size_t i;
           !stop.stop_requested() && (i = next[layer].fetch_add(1, std::memory_order_relaxed)) < masks.size();)
        solve_mask(masks[i]);
      sync.arrive_and_wait();
    }
  };
  std::vector<std::jthread> helpers;
  for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  helpers.clear();
  return !stop.stop_requested();
}

}  // namespace detail

std::shared_ptr<const ValueTable> build_value_table(FullHouseRule rule, unsigned threads, std::stop_token stop) {
  auto table = std::make_shared<ValueTable>(rule);
  double* values = table->data().data();
  const auto& reach = detail::reachable_upper_sums();

  auto solve_mask = [&](unsigned mask) {
    std::array<double, kRolls> finish;
    const unsigned upper_filled = mask & kUpperMask;
    const std::uint64_t sums = reach[upper_filled];
    int upper_left = 0;  // the most the open upper categories can still add
    for (int cat = 0; cat < kUpperCategoryCount; ++cat)
      if (!(upper_filled >> cat & 1)) upper_left += kDiceCount * (cat + 1);
    // Every sum that can no longer earn the bonus (and, with the upper section
    // full, every sum) leads to the same future: solve one and copy it.
    std::optional<double> no_bonus_left;
    for (int u = 0; u < ValueTable::kUpperSums; ++u) {
      if (!(sums >> u & 1)) continue;
      const bool settled = u + upper_left < kUpperBonusThreshold || upper_filled == kUpperMask;
      double& slot = values[mask * unsigned{ValueTable::kUpperSums} + static_cast<unsigned>(u)];
      if (settled && no_bonus_left) {
        slot = *no_bonus_left;
        continue;
      }
      detail::table_finish(values, rule, mask, u, finish);
      slot = detail::evaluate_turn(finish, nullptr);
      if (settled) no_bonus_left = slot;
    }
  };
  if (!detail::solve_by_layers(threads, stop, solve_mask)) return nullptr;
  return table;
}

namespace {

constexpr char kMagic[8] = {'W', 'R', 'L', 'X', 'B', 'O', 'T', 'S'};
// Raise whenever the layout or the meaning of the values changes.
constexpr std::uint32_t kFormatVersion = 1;

struct CacheHeader {
  char magic[8];
  std::uint32_t version;
  std::uint32_t rule;
  std::uint64_t payload_bytes;
  std::uint64_t checksum;
};
static_assert(sizeof(CacheHeader) == 32);

constexpr std::uint64_t kPayloadBytes = sizeof(double) * ValueTable::kMasks * ValueTable::kUpperSums;

std::uint64_t fnv1a(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < size; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

std::uint32_t rule_code(FullHouseRule rule) { return rule == FullHouseRule::five_of_a_kind_counts ? 1 : 2; }

}  // namespace

bool save_table(const ValueTable& table, const std::filesystem::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);

  CacheHeader header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.version = kFormatVersion;
  header.rule = rule_code(table.rule());
  header.payload_bytes = kPayloadBytes;
  header.checksum = fnv1a(table.data().data(), kPayloadBytes);

  // A unique temporary name: two servers starting together must not write
  // into the same file; the rename makes the finished file appear at once.
  std::random_device seed;
  auto tmp = path;
  tmp += ".tmp" + std::to_string(seed());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(&header), sizeof header);
    out.write(reinterpret_cast<const char*>(table.data().data()), static_cast<std::streamsize>(kPayloadBytes));
    out.flush();
    if (!out) {
      out.close();
      std::filesystem::remove(tmp, ec);
      return false;
    }
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return false;
  }
  return true;
}

std::shared_ptr<const ValueTable> load_table(const std::filesystem::path& path, FullHouseRule rule) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size != sizeof(CacheHeader) + kPayloadBytes) return nullptr;

  std::ifstream in(path, std::ios::binary);
  CacheHeader header{};
  if (!in.read(reinterpret_cast<char*>(&header), sizeof header)) return nullptr;
  if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0 || header.version != kFormatVersion ||
      header.rule != rule_code(rule) || header.payload_bytes != kPayloadBytes)
    return nullptr;

  auto table = std::make_shared<ValueTable>(rule);
  auto& values = table->data();
  if (!in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(kPayloadBytes)))
    return nullptr;
  if (fnv1a(values.data(), kPayloadBytes) != header.checksum) return nullptr;
  // No game scores more than 375 points: anything else is not our table.
  if (!std::all_of(values.begin(), values.end(), [](double v) { return v >= 0.0 && v <= 375.0; }))
    return nullptr;
  return table;
}

std::shared_ptr<const ValueTable> load_or_build_value_table(const std::filesystem::path& cache, FullHouseRule rule,
                                                      std::stop_token stop) {
  if (auto table = load_table(cache, rule)) return table;
  auto table = build_value_table(rule, 0, stop);
  if (table) save_table(*table, cache);
  return table;
}

}  // namespace wurlix::bots
