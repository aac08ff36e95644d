#pragma once

#include <filesystem>
#include <functional>

namespace wurlix {

// The three sound cues. Every failure means silence.
class ClientSoundManager {
 public:
  ClientSoundManager();
  void play_roll();
  void play_score();
  void play_win();

  std::filesystem::path sounds_dir;
  std::filesystem::path roll_file;
  std::filesystem::path score_file;
  std::filesystem::path win_file;

  // Told of every cue asked for, whether or not it sounds; tests observe cues here.
  enum class Cue { roll, score, win };
  std::function<void(Cue)> on_cue;
};

}  // namespace wurlix
