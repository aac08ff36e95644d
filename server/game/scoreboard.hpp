#pragma once

#include <string>
#include <vector>

namespace wurlix::server {

inline constexpr int kHighscoreListLength = 10;

struct Highscore {
  std::string name;
  int score = 0;
};

struct FinalScore {
  std::string name;
  int total = 0;
};

// Where finished games are kept. The game asks for the list it broadcasts and
// hands over every finished game once.
class Scoreboard {
 public:
  virtual ~Scoreboard() = default;
  // The best kHighscoreListLength entries, highest first, ties earlier first.
  virtual std::vector<Highscore> top() = 0;
  // Records one game's totals together (all or none); false when nothing was written.
  virtual bool record_game(const std::vector<FinalScore>& scores) = 0;
  // Why the last record_game failed, for the log.
  virtual std::string last_error() const { return {}; }
};

}  // namespace wurlix::server
