#pragma once

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

struct Mix_Chunk;

namespace wurlix {

// The process's one audio output: SDL2_mixer with a single channel, driven by
// one worker thread, made at the first cue. SDL2_mixer is loaded with dlopen
// on that thread, so the program's start pays neither for loading the SDL
// libraries (about 40 of them) nor for opening the audio device. The device is open only while a sound plays and for a few
// seconds after it; otherwise the worker sleeps on a condition variable and
// SDL runs no audio thread.
//
// The output lives until the process ends and is never destroyed: opening
// the device can hang on a slow sound server, and exit must not wait for it.
// At exit the worker is asked to stop and given a moment to close SDL; one
// that does not manage is left behind.
class AudioOutput {
 public:
  static AudioOutput& instance();

  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  // Plays `file` on the one channel, replacing what plays there. Returns at once.
  void play(std::filesystem::path file);
  // True once the probe has found no audio output.
  bool known_silent() const;
  // Waits for the probe and says whether an audio output exists.
  bool wait_available() const;

 private:
  struct Api;

  AudioOutput();
  ~AudioOutput() = delete;

  static void stop_at_exit();
  void run();
  bool probe();
  bool open_device();
  void close_device();
  bool start(const std::filesystem::path& file);
  void shut_down_sdl();
  static void on_channel_finished(int channel);

  mutable std::mutex mutex_;
  mutable std::condition_variable probed_;
  std::condition_variable wake_;
  std::condition_variable stopped_;
  std::optional<bool> available_;
  std::optional<std::filesystem::path> pending_;
  bool finished_ = false;
  bool stop_ = false;
  bool worker_done_ = false;

  // Touched by the worker thread only.
  Api* api_ = nullptr;
  bool sdl_loaded_ = false;
  bool device_open_ = false;
  std::map<std::filesystem::path, Mix_Chunk*> chunks_;
};

}  // namespace wurlix
