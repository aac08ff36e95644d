// Speed of the computer players: building the value table (one and two
// threads), loading it from the cache, and one decision once it exists.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <unistd.h>

#include "server/bots/bot_strategy.hpp"

namespace {

using namespace wurlix;
using namespace wurlix::bots;

std::shared_ptr<const ValueTable> shared_table() {
  static const auto table = build_value_table();
  return table;
}

// Arguments: threads, and 0 for our Full House (five of a kind counts) or 1
// for the strict one. The counter start_ev is the expected score of a game.
void BM_BuildTable(benchmark::State& state) {
  const auto threads = static_cast<unsigned>(state.range(0));
  const auto rule = state.range(1) == 0 ? FullHouseRule::five_of_a_kind_counts : FullHouseRule::three_and_two_only;
  double ev = 0;
  for (auto _ : state) ev = build_value_table(rule, threads)->start_value();
  state.counters["start_ev"] = ev;
}
BENCHMARK(BM_BuildTable)
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_LoadTableFromCache(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("wurlix_bots_bench_" + std::to_string(::getpid()) + ".bin");
  save_table(*shared_table(), path);
  for (auto _ : state) benchmark::DoNotOptimize(load_table(path, FullHouseRule::five_of_a_kind_counts));
  std::filesystem::remove(path);
}
BENCHMARK(BM_LoadTableFromCache)->Unit(benchmark::kMillisecond);

// A decision between rolls: the costliest kind (both reroll stages are planned).
void BM_Decide(benchmark::State& state) {
  const auto level = static_cast<Level>(state.range(0));
  const Strategy strategy(level, shared_table());
  std::mt19937_64 rng(5);
  TurnView view;
  view.dice = {2, 5, 5, 3, 6};
  view.rolls_left = 2;
  view.sheet[0] = 3;   // Einser
  view.sheet[6] = 24;  // Dreierpasch
  view.sheet[12] = 21; // Chance
  for (auto _ : state) benchmark::DoNotOptimize(strategy.decide(view, rng));
  state.SetLabel(std::string(level_name(level)));
}
BENCHMARK(BM_Decide)
    ->Arg(static_cast<int>(Level::easy))
    ->Arg(static_cast<int>(Level::medium))
    ->Arg(static_cast<int>(Level::hard))
    ->Unit(benchmark::kMicrosecond);

}  // namespace
