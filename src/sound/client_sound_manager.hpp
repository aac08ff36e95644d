#pragma once

#include <filesystem>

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
};

}  // namespace wurlix
