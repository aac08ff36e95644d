// The connection table against a std::map as the model: ids that count up,
// connections that end in any order, some that stay through long churn.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "server/net/id_table.hpp"

using wurlix::server::IdTable;

namespace {

struct Entry {
  std::uint64_t id;
};

void expect_same(const IdTable<Entry>& table, const std::map<std::uint64_t, Entry*>& model, std::uint64_t last_id) {
  ASSERT_EQ(table.size(), model.size());
  for (std::uint64_t id = 1; id <= last_id; ++id) {
    const auto it = model.find(id);
    Entry* found = table.find(id);
    ASSERT_EQ(found, it == model.end() ? nullptr : it->second) << "id " << id;
  }
  std::size_t visited = 0;
  table.for_each([&](Entry& e) {
    ++visited;
    EXPECT_EQ(model.at(e.id), &e);
  });
  EXPECT_EQ(visited, model.size());
}

}  // namespace

// (seed, connections, chance in 100 that a step ends one, ids kept for the whole run)
class IdTableChurn : public ::testing::TestWithParam<std::tuple<unsigned, int, int, int>> {};

TEST_P(IdTableChurn, FindsWhatIsInItAndNothingElse) {
  const auto [seed, steps, end_chance, long_lived] = GetParam();
  std::mt19937 rng(seed);
  IdTable<Entry> table;
  std::map<std::uint64_t, Entry*> model;
  std::uint64_t next_id = 0;
  std::vector<std::uint64_t> kept;
  for (int i = 0; i < long_lived; ++i) {
    const std::uint64_t id = ++next_id;
    model[id] = &table.insert(id, std::make_unique<Entry>(Entry{id}));
    kept.push_back(id);
  }
  for (int step = 0; step < steps; ++step) {
    if (!model.empty() && static_cast<int>(rng() % 100) < end_chance) {
      // Any open one ends, but not those kept.
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      if (std::find(kept.begin(), kept.end(), it->first) != kept.end()) continue;
      std::unique_ptr<Entry> taken = table.take(it->first);
      ASSERT_EQ(taken.get(), it->second);
      model.erase(it);
      ASSERT_EQ(table.take(taken->id), nullptr);  // gone is gone
    } else {
      const std::uint64_t id = ++next_id;
      model[id] = &table.insert(id, std::make_unique<Entry>(Entry{id}));
    }
    if (step % 97 == 0) expect_same(table, model, next_id + 3);
  }
  expect_same(table, model, next_id + 3);
  for (const std::uint64_t id : kept) EXPECT_NE(table.find(id), nullptr);
  table.clear();
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table.find(kept.empty() ? 1 : kept.front()), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Runs, IdTableChurn,
                         ::testing::Values(std::tuple{1u, 3000, 50, 0},    // steady churn
                                           std::tuple{2u, 3000, 10, 0},    // mostly growing
                                           std::tuple{3u, 20000, 55, 5},   // a few stay through long churn
                                           std::tuple{4u, 5000, 90, 40},   // many stay, most others end at once
                                           std::tuple{5u, 2000, 0, 0}));   // only growing
