#pragma once

#include <algorithm>
#include <vector>

#include "server/game/scoreboard.hpp"

namespace wurlix::server {

// Highscores kept in memory and ranked as the store ranks them: highest first,
// ties in the order they were recorded. For tests and fuzz targets.
class MemoryScoreboard : public Scoreboard {
 public:
  std::vector<Highscore> top() override {
    std::vector<Highscore> sorted = entries;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Highscore& a, const Highscore& b) { return a.score > b.score; });
    if (sorted.size() > kHighscoreListLength) sorted.resize(kHighscoreListLength);
    return sorted;
  }
  bool record_game(const std::vector<FinalScore>& scores) override {
    ++games;
    for (const FinalScore& s : scores) entries.push_back({s.name, s.total});
    return true;
  }

  std::vector<Highscore> entries;
  int games = 0;
};

}  // namespace wurlix::server
