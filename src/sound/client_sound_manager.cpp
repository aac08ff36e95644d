/*
 * Resolves the sound folder and the cue file paths once, at construction, and passes each cue
 * request to on_cue.
 */
#include "client_sound_manager.hpp"

#include "resource_path.hpp"

namespace wurlix {

// TODO(sound): playback. Until then every cue is silent.
ClientSoundManager::ClientSoundManager()
    : sounds_dir(resource_path("wurlix_client_sounds")),
      roll_file(sounds_dir / "roll.wav"),
      score_file(sounds_dir / "score.wav"),
      win_file(sounds_dir / "win.wav") {}

// Calling an empty std::function throws, so on_cue is tested first.
void ClientSoundManager::play_roll() { if (on_cue) on_cue(Cue::roll); }
void ClientSoundManager::play_score() { if (on_cue) on_cue(Cue::score); }
void ClientSoundManager::play_win() { if (on_cue) on_cue(Cue::win); }

}  // namespace wurlix
