// Plays seeded single-player games with one bot level and prints the mean and
// standard deviation of the final scores. Game g draws from seed_seq{seed, g},
// so the figures do not depend on the number of threads.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "server/bots/bot_strategy.hpp"
#include "server/bots/simulate.hpp"

int main(int argc, char** argv) {
  using namespace wurlix::bots;
  CLI::App app{"Simulates single-player games of a Wurlix bot level"};
  std::string level_text = "hard";
  long games = 100000;
  std::uint64_t seed = 1;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::string cache;
  app.add_option("--level", level_text, "easy, medium or hard")->check(CLI::IsMember({"easy", "medium", "hard"}));
  app.add_option("--games", games, "number of games")->check(CLI::PositiveNumber);
  app.add_option("--seed", seed, "seed of the first game");
  app.add_option("--threads", threads, "worker threads")->check(CLI::Range(1u, 64u));
  app.add_option("--table-cache", cache, "value table cache file (built when missing or invalid)");
  CLI11_PARSE(app, argc, argv);

  const Level level = *parse_level(level_text);
  std::shared_ptr<const ValueTable> table;
  if (level == Level::hard) table = cache.empty() ? build_value_table() : load_or_build_value_table(cache);
  const Strategy strategy(level, table);

  std::vector<int> totals(static_cast<std::size_t>(games));
  std::atomic<long> next{0};
  const auto start = std::chrono::steady_clock::now();
  auto work = [&] {
    for (long g; (g = next.fetch_add(1)) < games;) {
      std::seed_seq seq{seed, static_cast<std::uint64_t>(g)};
      std::mt19937_64 rng(seq);
      totals[static_cast<std::size_t>(g)] = play_solo_game(strategy, rng).total;
    }
  };
  std::vector<std::jthread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  pool.clear();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  double sum = 0, sum_sq = 0;
  for (int t : totals) sum += t;
  const double mean = sum / static_cast<double>(games);
  for (int t : totals) sum_sq += (t - mean) * (t - mean);
  const double sd = games > 1 ? std::sqrt(sum_sq / static_cast<double>(games - 1)) : 0.0;
  const auto [lo, hi] = std::minmax_element(totals.begin(), totals.end());
  std::printf("level %s games %ld seed %llu: mean %.2f sd %.2f (standard error %.2f) min %d max %d, %.1f s\n",
              level_text.c_str(), games, static_cast<unsigned long long>(seed), mean, sd,
              sd / std::sqrt(static_cast<double>(games)), *lo, *hi, seconds);
  if (table) std::printf("table expectation of the empty sheet: %.4f\n", table->start_value());
}
