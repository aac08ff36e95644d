// What the sound cues cost: ClientSoundManager's constructor (at start), the
// first cue's call on the UI thread, the time until the audio worker knows
// whether there is an audio output, the memory that adds, and SDL's steps one
// by one (--steps). Figures: bench/README.md.
#include <SDL.h>
#include <SDL_mixer.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "client/sound/client_sound_manager.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long field_kib(const char* file, const std::string& name) {
  std::ifstream status(file);
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
  }
  return -1;
}
long rss_kib() { return field_kib("/proc/self/status", "VmRSS:"); }
// Pages that are this process's alone (not shared with other programs).
long private_kib() {
  return field_kib("/proc/self/smaps_rollup", "Private_Clean:") +
         field_kib("/proc/self/smaps_rollup", "Private_Dirty:");
}

// The same steps as the probe, timed one by one (run in a second process).
int steps() {
  auto start = Clock::now();
  void* mixer = dlopen("libSDL2_mixer-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!mixer) return 1;
  std::printf("dlopen SDL2_mixer+SDL2   %7.2f ms\n", ms_since(start));
  auto init = reinterpret_cast<int (*)(Uint32)>(dlsym(mixer, "SDL_InitSubSystem"));
  auto driver = reinterpret_cast<const char* (*)()>(dlsym(mixer, "SDL_GetCurrentAudioDriver"));
  auto open = reinterpret_cast<int (*)(int, Uint16, int, int)>(dlsym(mixer, "Mix_OpenAudio"));
  auto close = reinterpret_cast<void (*)()>(dlsym(mixer, "Mix_CloseAudio"));
  start = Clock::now();
  const int initialised = init(SDL_INIT_AUDIO);
  std::printf("SDL_InitSubSystem(AUDIO) %7.2f ms (driver %s)\n", ms_since(start),
              initialised == 0 && driver() ? driver() : "none");
  start = Clock::now();
  const int opened = open(44100, AUDIO_S16SYS, 2, 1024);
  std::printf("Mix_OpenAudio            %7.2f ms (%s)\n", ms_since(start), opened == 0 ? "open" : "failed");
  if (opened == 0) {
    start = Clock::now();
    close();
    std::printf("Mix_CloseAudio           %7.2f ms\n", ms_since(start));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--steps") return steps();
  const long rss_before = rss_kib();
  const long private_before = private_kib();
  auto start = Clock::now();
  wurlix::ClientSoundManager sounds;
  std::printf("constructor (UI thread)  %7.3f ms\n", ms_since(start));
  start = Clock::now();
  sounds.play_roll();
  std::printf("first play_roll (UI)     %7.3f ms\n", ms_since(start));
  const bool has_sound = static_cast<bool>(wurlix::HAS_SOUND);
  std::printf("probe done (worker)      %7.2f ms, HAS_SOUND=%d\n", ms_since(start), has_sound ? 1 : 0);
  const long rss_after = rss_kib();
  const long private_after = private_kib();
  std::printf("RSS +%ld KiB, private +%ld KiB\n", rss_after - rss_before, private_after - private_before);
  return 0;
}
