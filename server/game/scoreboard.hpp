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
// hands over every finished game once; neither may wait on a database.
class Scoreboard {
 public:
  virtual ~Scoreboard() = default;
  // The best kHighscoreListLength entries, highest first, ties earlier first.
  virtual std::vector<Highscore> top() = 0;
  // Takes one game's totals, stored together (all or none); false when the
  // game could not be kept at all.
  virtual bool record_game(const std::vector<FinalScore>& scores) = 0;
  // Why the last record_game returned false, for the log.
  virtual std::string last_error() const { return {}; }
};

}  // namespace wurlix::server
