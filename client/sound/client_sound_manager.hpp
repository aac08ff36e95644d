#pragma once

#include <filesystem>
#include <functional>

namespace wurlix {

// Whether an audio output exists: a real audio driver (not SDL's "dummy" or
// "disk") opened a playback device. Found out once per process, on the audio
// worker, at the first cue that has a file to play or the first reading of
// HAS_SOUND, whichever comes first; reading it waits for that answer.
struct SoundAvailability {
  explicit operator bool() const;
};
inline constexpr SoundAvailability HAS_SOUND{};

// The three sound cues. Each call returns at once; the sound plays on the
// audio thread and replaces one still playing. Every failure means silence.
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

 private:
  static void play_file(const std::filesystem::path& file);
};

}  // namespace wurlix
