#include "client/sound/audio_output.hpp"

#include <SDL.h>
#include <SDL_mixer.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace wurlix {
namespace {

constexpr const char* kMixerLibrary = "libSDL2_mixer-2.0.so.0";
constexpr int kRate = 44100;
constexpr int kChunkFrames = 1024;  // about 23 ms of latency
// The device stays open this long after a sound ends: rolls follow each other
// within seconds, and an open device costs a running SDL audio thread.
constexpr auto kKeepOpen = std::chrono::seconds(4);
// How long exit waits for the worker to close the device and SDL.
constexpr auto kExitGrace = std::chrono::milliseconds(200);

AudioOutput* g_output = nullptr;

// ALSA reports a missing card on stderr by default; sound failures stay silent.
void ignore_alsa_error(const char*, int, const char*, int, const char*, ...) {}

void quiet_alsa() {
  void* alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_NOLOAD);
  if (!alsa) return;
  using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
  using SetHandler = int (*)(Handler);
  if (auto set = reinterpret_cast<SetHandler>(dlsym(alsa, "snd_lib_error_set_handler"))) {
    set(&ignore_alsa_error);
  }
  dlclose(alsa);  // only drops the reference that RTLD_NOLOAD took
}

template <typename F>
bool bind(void* library, F& function, const char* name) {
  function = reinterpret_cast<F>(dlsym(library, name));
  return function != nullptr;
}

}  // namespace

// The few SDL and SDL_mixer functions used, resolved from the loaded library.
struct AudioOutput::Api {
  SDL_bool (*SetHint)(const char*, const char*) = nullptr;
  int (*InitSubSystem)(Uint32) = nullptr;
  void (*Quit)() = nullptr;
  const char* (*GetCurrentAudioDriver)() = nullptr;
  SDL_RWops* (*RWFromFile)(const char*, const char*) = nullptr;
  int (*OpenAudio)(int, Uint16, int, int) = nullptr;
  void (*CloseAudio)() = nullptr;
  int (*AllocateChannels)(int) = nullptr;
  Mix_Chunk* (*LoadWAV_RW)(SDL_RWops*, int) = nullptr;
  void (*FreeChunk)(Mix_Chunk*) = nullptr;
  int (*PlayChannelTimed)(int, Mix_Chunk*, int, int) = nullptr;
  int (*Playing)(int) = nullptr;
  void (*ChannelFinished)(void (*)(int)) = nullptr;

  bool load() {
    void* mixer = dlopen(kMixerLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!mixer) return false;
    // The library stays loaded for the rest of the run: SDL keeps state in it.
    return bind(mixer, SetHint, "SDL_SetHint") && bind(mixer, InitSubSystem, "SDL_InitSubSystem") &&
           bind(mixer, Quit, "SDL_Quit") &&
           bind(mixer, GetCurrentAudioDriver, "SDL_GetCurrentAudioDriver") &&
           bind(mixer, RWFromFile, "SDL_RWFromFile") && bind(mixer, OpenAudio, "Mix_OpenAudio") &&
           bind(mixer, CloseAudio, "Mix_CloseAudio") &&
           bind(mixer, AllocateChannels, "Mix_AllocateChannels") &&
           bind(mixer, LoadWAV_RW, "Mix_LoadWAV_RW") && bind(mixer, FreeChunk, "Mix_FreeChunk") &&
           bind(mixer, PlayChannelTimed, "Mix_PlayChannelTimed") &&
           bind(mixer, Playing, "Mix_Playing") &&
           bind(mixer, ChannelFinished, "Mix_ChannelFinished");
  }
};

AudioOutput& AudioOutput::instance() {
  // Made on first use and never destroyed (see the class comment).
  static AudioOutput* const output = new AudioOutput;
  return *output;
}

AudioOutput::AudioOutput() : api_(new Api) {
  g_output = this;
  std::thread([this] {
    run();
    std::lock_guard lock(mutex_);
    worker_done_ = true;
    stopped_.notify_all();
  }).detach();
  std::atexit(&AudioOutput::stop_at_exit);
}

void AudioOutput::stop_at_exit() {
  std::unique_lock lock(g_output->mutex_);
  g_output->stop_ = true;
  g_output->wake_.notify_one();
  g_output->stopped_.wait_for(lock, kExitGrace, [] { return g_output->worker_done_; });
}

void AudioOutput::play(std::filesystem::path file) {
  {
    std::lock_guard lock(mutex_);
    if (available_ == false) return;
    // Only the newest request matters: it would replace any older one anyway.
    pending_ = std::move(file);
  }
  wake_.notify_one();
}

bool AudioOutput::known_silent() const {
  std::lock_guard lock(mutex_);
  return available_ == false;
}

bool AudioOutput::wait_available() const {
  std::unique_lock lock(mutex_);
  probed_.wait(lock, [this] { return available_.has_value(); });
  return *available_;
}

// Called by SDL_mixer on its audio thread with the audio lock held: it only
// wakes the worker, which never calls SDL_mixer while holding mutex_.
void AudioOutput::on_channel_finished(int) {
  if (!g_output) return;
  {
    std::lock_guard lock(g_output->mutex_);
    g_output->finished_ = true;
  }
  g_output->wake_.notify_one();
}

void AudioOutput::run() {
  const bool available = probe();
  {
    std::lock_guard lock(mutex_);
    available_ = available;
    if (!available) pending_.reset();
  }
  probed_.notify_all();
  if (!available) {
    shut_down_sdl();
    return;  // nothing will ever play: no thread stays behind
  }

  using Clock = std::chrono::steady_clock;
  bool playing = false;
  // The probe left the device open for the cue that started it; without one
  // it closes at once, so an idle client runs no audio thread.
  Clock::time_point close_at = Clock::now();
  std::unique_lock lock(mutex_);
  auto has_work = [this] { return stop_ || pending_.has_value() || finished_; };
  while (!stop_) {
    if (pending_) {
      std::filesystem::path file = std::move(*pending_);
      pending_.reset();
      finished_ = false;
      lock.unlock();
      playing = start(file);
      lock.lock();
      if (!playing) close_at = Clock::now() + kKeepOpen;
    } else if (finished_) {
      // Also raised when a new sound cuts the old one off: ask the mixer.
      finished_ = false;
      lock.unlock();
      playing = device_open_ && api_->Playing(0) != 0;
      lock.lock();
      if (!playing) close_at = Clock::now() + kKeepOpen;
    } else if (device_open_ && !playing) {
      if (!wake_.wait_until(lock, close_at, has_work)) {
        lock.unlock();
        close_device();
        lock.lock();
      }
    } else {
      wake_.wait(lock, has_work);
    }
  }
  lock.unlock();
  shut_down_sdl();
}

bool AudioOutput::probe() {
  if (!api_->load()) return false;
  sdl_loaded_ = true;
  quiet_alsa();
  api_->SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  api_->SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "Wurlix");
  if (api_->InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
  quiet_alsa();  // in case SDL loaded ALSA only now
  // "dummy" and "disk" open without any output: they are no sound facility.
  const char* driver = api_->GetCurrentAudioDriver();
  if (!driver || std::strcmp(driver, "dummy") == 0 || std::strcmp(driver, "disk") == 0) return false;
  return open_device();
}

bool AudioOutput::open_device() {
  if (device_open_) return true;
  if (api_->OpenAudio(kRate, AUDIO_S16SYS, 2, kChunkFrames) != 0) return false;
  device_open_ = true;
  // One channel: a sound started while another plays replaces it.
  api_->AllocateChannels(1);
  api_->ChannelFinished(&AudioOutput::on_channel_finished);
  return true;
}

void AudioOutput::close_device() {
  if (!device_open_) return;
  api_->CloseAudio();
  device_open_ = false;
  // Decoded for the device's format, which the next opening may change.
  for (auto& [file, chunk] : chunks_) api_->FreeChunk(chunk);
  chunks_.clear();
}

bool AudioOutput::start(const std::filesystem::path& file) {
  if (!open_device()) return false;
  auto found = chunks_.find(file);
  if (found == chunks_.end()) {
    SDL_RWops* source = api_->RWFromFile(file.c_str(), "rb");
    if (!source) return false;
    Mix_Chunk* chunk = api_->LoadWAV_RW(source, 1);
    if (!chunk) return false;
    found = chunks_.emplace(file, chunk).first;
  }
  return api_->PlayChannelTimed(0, found->second, 0, -1) == 0;
}

void AudioOutput::shut_down_sdl() {
  close_device();
  // SDL_Quit rather than SDL_QuitSubSystem: it also frees the hints. No
  // other part of the program uses SDL.
  if (sdl_loaded_) api_->Quit();
  sdl_loaded_ = false;
}

}  // namespace wurlix
