#include "client/sound/client_sound_manager.hpp"

#include <system_error>

#include "client/sound/audio_output.hpp"
#include "client/sound/resource_path.hpp"

namespace wurlix {

SoundAvailability::operator bool() const { return AudioOutput::instance().wait_available(); }

ClientSoundManager::ClientSoundManager()
    : sounds_dir(resource_path("wurlix_client_sounds")),
      roll_file(sounds_dir / "roll.wav"),
      score_file(sounds_dir / "score.wav"),
      win_file(sounds_dir / "win.wav") {}

void ClientSoundManager::play_roll() {
  if (on_cue) on_cue(Cue::roll);
  play_file(roll_file);
}
void ClientSoundManager::play_score() {
  if (on_cue) on_cue(Cue::score);
  play_file(score_file);
}
void ClientSoundManager::play_win() {
  if (on_cue) on_cue(Cue::win);
  play_file(win_file);
}

void ClientSoundManager::play_file(const std::filesystem::path& file) {
  // Tested at every call, so a file that appears later is played.
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return;
  // The first cue starts the audio worker: until then sound costs nothing.
  AudioOutput& output = AudioOutput::instance();
  if (output.known_silent()) return;
  output.play(file);
}

}  // namespace wurlix
