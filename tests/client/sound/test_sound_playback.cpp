// Plays the client's cues through its own sound code into a private
// PulseAudio server with a null sink, records the sink's monitor and checks
// what arrived. Each case runs wurlix_sound_tool as a fresh process, since
// HAS_SOUND is fixed for a process's life.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/silent_socket.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace wurlix::test;

namespace {

constexpr int kRate = 44100;
constexpr int kSilenceThreshold = 100;  // about -50 dBFS
const fs::path kAssets = WURLIX_ASSETS_DIR;
const std::string kTool = WURLIX_SOUND_TOOL;

std::vector<int16_t> samples_of(const std::string& bytes, size_t offset, size_t size) {
  std::vector<int16_t> samples(size / 2);
  std::memcpy(samples.data(), bytes.data() + offset, samples.size() * 2);
  return samples;
}

// The samples of a 16-bit mono WAV file.
std::vector<int16_t> read_wav(const fs::path& file) {
  const std::string bytes = read_text(file);
  size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + pos + 4, 4);
    if (bytes.compare(pos, 4, "data") == 0) {
      return samples_of(bytes, pos + 8, std::min<size_t>(size, bytes.size() - pos - 8));
    }
    pos += 8 + size + (size & 1);
  }
  return {};
}

struct Sound {
  double active_seconds = 0;  // first to last sample above the silence threshold
  double energy = 0;          // sum of squares, full scale = 1
  int peak = 0;
  size_t active_end = 0;      // one past the last sample above the threshold
};

double energy_of(const std::vector<int16_t>& samples, size_t begin, size_t end) {
  double energy = 0;
  for (size_t i = begin; i < end; ++i) energy += (samples[i] / 32768.0) * (samples[i] / 32768.0);
  return energy;
}

Sound measure(const std::vector<int16_t>& samples) {
  Sound sound;
  ptrdiff_t first = -1;
  ptrdiff_t last = -1;
  for (size_t i = 0; i < samples.size(); ++i) {
    const int value = std::abs(static_cast<int>(samples[i]));
    sound.peak = std::max(sound.peak, value);
    sound.energy += (samples[i] / 32768.0) * (samples[i] / 32768.0);
    if (value > kSilenceThreshold) {
      if (first < 0) first = static_cast<ptrdiff_t>(i);
      last = static_cast<ptrdiff_t>(i);
    }
  }
  if (first >= 0) {
    sound.active_seconds = static_cast<double>(last - first + 1) / kRate;
    sound.active_end = static_cast<size_t>(last + 1);
  }
  return sound;
}

// A private PulseAudio server with one null sink, for the whole test suite.
class PulseServer {
 public:
  PulseServer() {
    fs::create_directories(dir_.path() / "home");
    fs::create_directories(dir_.path() / "run");
    fs::permissions(dir_.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(dir_.path() / "client.conf") << "autospawn = no\n";
    socket_ = (dir_.path() / "run" / "pulse.sock").string();
    Process::Options options;
    options.env = base_env();
    options.env["PULSE_SERVER"] = std::nullopt;
    options.stderr_file = dir_.path() / "daemon.log";
    daemon_ = std::make_unique<Process>(
        std::vector<std::string>{"pulseaudio", "--daemonize=no", "--system=false", "-n",
                                 "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
                                 "--log-target=stderr",
                                 "--load=module-null-sink sink_name=wurlix_test rate=44100 channels=2",
                                 "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_},
        options);
    for (int attempt = 0; attempt < 100 && !ready_; ++attempt) {
      Process::Options probe;
      probe.env = env();
      Process info({"pactl", "list", "short", "sinks"}, probe);
      ready_ = info.wait(5s) == 0;
      if (!ready_) std::this_thread::sleep_for(100ms);
    }
  }

  bool ready() const { return ready_; }
  std::string log() const { return read_text(dir_.path() / "daemon.log"); }

  // What a client process of this server needs in its environment.
  std::map<std::string, std::optional<std::string>> env() const {
    auto values = base_env();
    values["PULSE_SERVER"] = "unix:" + socket_;
    values["SDL_AUDIODRIVER"] = "pulseaudio";
    return values;
  }

 private:
  std::map<std::string, std::optional<std::string>> base_env() const {
    return {{"HOME", (dir_.path() / "home").string()},
            {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()},
            {"PULSE_CLIENTCONFIG", (dir_.path() / "client.conf").string()}};
  }

  TempDir dir_;
  std::string socket_;
  std::unique_ptr<Process> daemon_;
  bool ready_ = false;
};

// Records the null sink's monitor as 16-bit mono samples while it lives.
class Recording {
 public:
  explicit Recording(const PulseServer& pulse) : file_(dir_.path() / "monitor.raw") {
    Process::Options options;
    options.env = pulse.env();
    options.stdout_file = file_;
    parec_ = std::make_unique<Process>(
        std::vector<std::string>{"parec", "--device=wurlix_test.monitor", "--format=s16le",
                                 "--rate=44100", "--channels=1", "--latency-msec=20", "--raw"},
        options);
    // The monitor delivers silence all the time: data flowing means recording.
    for (int i = 0; i < 500; ++i) {
      std::error_code error;
      if (fs::file_size(file_, error) >= 4410 && !error) return;
      std::this_thread::sleep_for(10ms);
    }
  }
  std::vector<int16_t> samples() const {
    const std::string bytes = read_text(file_);
    return samples_of(bytes, 0, bytes.size());
  }
  std::vector<int16_t> stop() {
    parec_->signal(SIGINT);
    parec_->wait(5s);
    return samples();
  }
  // Waits until sound has been heard for `seconds`.
  bool wait_heard_for(double seconds) const {
    return wait_until([&](const Sound& heard, size_t) { return heard.active_seconds >= seconds; });
  }
  // Waits until sound was heard and has been followed by half a second of silence.
  bool wait_sound_ended() const {
    return wait_until([](const Sound& heard, size_t total) {
      return heard.active_end > 0 && total - heard.active_end >= kRate / 2;
    });
  }

 private:
  template <typename Done>
  bool wait_until(Done done) const {
    // Generous: the sanitizer build on a busy machine can be slow to start a sound.
    for (int i = 0; i < 400; ++i) {
      const std::vector<int16_t> now = samples();
      if (done(measure(now), now.size())) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 public:

 private:
  TempDir dir_;
  fs::path file_;
  std::unique_ptr<Process> parec_;
};

// wurlix_sound_tool running the given steps, with stdin and stdout piped so
// that the test can hold it at "mark" / "wait" steps.
class Tool {
 public:
  Tool(const std::vector<std::string>& steps, const fs::path& cwd,
       std::map<std::string, std::optional<std::string>> env)
      : err_(dir_.path() / "err") {
    std::vector<std::string> argv{kTool};
    argv.insert(argv.end(), steps.begin(), steps.end());
    Process::Options options;
    options.cwd = cwd;
    options.env = std::move(env);
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    options.stderr_file = err_;
    process_ = std::make_unique<Process>(argv, options);
  }
  // Waits until the tool has printed `count` marks in all.
  bool reached_mark(int count = 1) {
    return process_->wait_for_output(
        [count](const std::string& out) {
          int marks = 0;
          for (size_t at = out.find("mark\n"); at != std::string::npos; at = out.find("mark\n", at + 1)) ++marks;
          return marks >= count;
        },
        30s);
  }
  void go_on() { process_->write_line("go"); }
  std::optional<int> finish() { return process_->wait(30s); }
  // Everything the tool printed: only what its steps asked for. After finish().
  std::string out() { return process_->piped_stdout(); }
  std::string err() const { return read_text(err_); }

 private:
  TempDir dir_;
  fs::path err_;
  std::unique_ptr<Process> process_;
};

// A working directory holding the client's sound folder, or not.
void copy_sounds_into(const fs::path& dir) {
  fs::copy(kAssets, dir / "wurlix_client_sounds", fs::copy_options::recursive);
}

class SoundPlayback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pulse_ = new PulseServer; }
  static void TearDownTestSuite() {
    delete pulse_;
    pulse_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(pulse_->ready()) << "PulseAudio did not start:\n" << pulse_->log(); }

  static PulseServer* pulse_;
  TempDir cwd_;
};
PulseServer* SoundPlayback::pulse_ = nullptr;

struct CueCase {
  const char* step;
  const char* file;
};

class WholeCue : public SoundPlayback, public ::testing::WithParamInterface<CueCase> {};

TEST_P(WholeCue, ArrivesWholeAtTheSink) {
  const auto [step, file] = GetParam();
  copy_sounds_into(cwd_.path());
  const Sound expected = measure(read_wav(kAssets / file));
  ASSERT_GT(expected.active_seconds, 0.2);

  Recording recording(*pulse_);
  Tool tool({"has_sound", step, "mark", "wait"}, cwd_.path(), pulse_->env());
  ASSERT_TRUE(tool.reached_mark());
  EXPECT_TRUE(recording.wait_sound_ended());
  tool.go_on();
  EXPECT_EQ(tool.finish(), 0);
  const Sound recorded = measure(recording.stop());

  EXPECT_EQ(tool.out(), "HAS_SOUND=1\nmark\n");
  EXPECT_EQ(tool.err(), "");
  std::printf("%s: recorded %.3f s of %.3f s, energy ratio %.3f\n", file, recorded.active_seconds,
              expected.active_seconds, recorded.energy / expected.energy);
  EXPECT_GE(recorded.active_seconds, 0.95 * expected.active_seconds);
  EXPECT_LE(recorded.active_seconds, 1.05 * expected.active_seconds + 0.05);
  EXPECT_NEAR(recorded.energy / expected.energy, 1.0, 0.2);
}

INSTANTIATE_TEST_SUITE_P(Cues, WholeCue,
                         ::testing::Values(CueCase{"roll", "roll.wav"}, CueCase{"score", "score.wav"},
                                           CueCase{"win", "win.wav"}),
                         [](const auto& info) { return std::string(info.param.step); });

TEST_F(SoundPlayback, NewCueReplacesThePlayingOne) {
  copy_sounds_into(cwd_.path());
  const Sound win = measure(read_wav(kAssets / "win.wav"));
  const Sound score = measure(read_wav(kAssets / "score.wav"));

  Recording recording(*pulse_);
  Tool tool({"win", "mark", "wait", "score", "mark", "wait"}, cwd_.path(), pulse_->env());
  ASSERT_TRUE(tool.reached_mark(1));
  ASSERT_TRUE(recording.wait_heard_for(0.4));
  tool.go_on();
  ASSERT_TRUE(tool.reached_mark(2));
  EXPECT_TRUE(recording.wait_sound_ended());
  tool.go_on();
  EXPECT_EQ(tool.finish(), 0);
  const std::vector<int16_t> samples = recording.stop();
  const Sound recorded = measure(samples);

  EXPECT_EQ(tool.err(), "");
  // The recording ends with the whole score chime alone, and win was heard
  // before it but cut short: played on, it would fill all of its 2 s.
  const auto score_samples = static_cast<size_t>(score.active_seconds * kRate);
  ASSERT_GT(recorded.active_end, score_samples);
  const double tail = energy_of(samples, recorded.active_end - score_samples, recorded.active_end);
  EXPECT_NEAR(tail / score.energy, 1.0, 0.2);
  EXPECT_GT(recorded.active_seconds, score.active_seconds + 0.3);
  EXPECT_LT(recorded.active_seconds, 0.75 * win.active_seconds);
}

TEST_F(SoundPlayback, MissingFolderIsSilent) {
  Recording recording(*pulse_);
  Tool tool({"has_sound", "roll", "score", "win", "sleep:1000"}, cwd_.path(), pulse_->env());
  EXPECT_EQ(tool.finish(), 0);
  const Sound recorded = measure(recording.stop());

  // The output was there: only the missing files kept the cues silent.
  EXPECT_EQ(tool.out(), "HAS_SOUND=1\n");
  EXPECT_EQ(tool.err(), "");
  EXPECT_LE(recorded.peak, kSilenceThreshold);
}

TEST_F(SoundPlayback, FileAddedAfterStartIsPlayed) {
  const Sound roll = measure(read_wav(kAssets / "roll.wav"));
  Recording recording(*pulse_);
  Tool tool({"has_sound", "roll", "sleep:300", "mark", "wait", "roll", "mark", "wait"}, cwd_.path(),
            pulse_->env());
  ASSERT_TRUE(tool.reached_mark(1));
  copy_sounds_into(cwd_.path());
  tool.go_on();
  ASSERT_TRUE(tool.reached_mark(2));
  EXPECT_TRUE(recording.wait_sound_ended());
  tool.go_on();
  EXPECT_EQ(tool.finish(), 0);
  const Sound recorded = measure(recording.stop());

  EXPECT_EQ(tool.err(), "");
  // Exactly one roll: the second call, made after the file appeared. Two
  // would double the energy, or the length if one followed the other; a
  // loaded machine stretches one roll's recording by a few underruns of the
  // sound server (seen: 0.57 s for a 0.50 s roll), never by half of it.
  EXPECT_GE(recorded.active_seconds, 0.95 * roll.active_seconds);
  EXPECT_LT(recorded.active_seconds, 1.5 * roll.active_seconds);
  EXPECT_NEAR(recorded.energy / roll.energy, 1.0, 0.2);
}

// A sound server that takes the connection and never answers holds the
// opening of the device for half a minute: the program ends without waiting
// for it.
TEST_F(SoundPlayback, ExitDoesNotWaitForTheDeviceToOpen) {
  copy_sounds_into(cwd_.path());
  SilentSocket hanging(cwd_.path() / "hanging.sock");
  auto env = pulse_->env();
  env["PULSE_SERVER"] = "unix:" + hanging.path().string();
  Tool tool({"roll", "mark", "wait"}, cwd_.path(), env);
  ASSERT_TRUE(tool.reached_mark());
  // The audio worker is now opening the device, on this hanging server.
  ASSERT_TRUE(hanging.wait_for_client(20s));
  const auto asked = std::chrono::steady_clock::now();
  tool.go_on();
  EXPECT_EQ(tool.finish(), 0);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  EXPECT_LT(took, 3s) << "the program took " << took.count() << " ms to end";
  EXPECT_EQ(tool.out(), "mark\n");
  EXPECT_EQ(tool.err(), "");
}

// No audio output: HAS_SOUND is false, nothing plays, nothing is printed.
struct NoDeviceCase {
  const char* name;
  std::map<std::string, std::optional<std::string>> env;
};

class NoDevice : public SoundPlayback, public ::testing::WithParamInterface<NoDeviceCase> {};

TEST_P(NoDevice, SilentAndQuiet) {
  copy_sounds_into(cwd_.path());
  auto env = pulse_->env();
  for (const auto& [name, value] : GetParam().env) env[name] = value;
  if (env.count("SDL_AUDIODRIVER") && env["SDL_AUDIODRIVER"] == "alsa" &&
      fs::exists("/proc/asound/cards") && read_text("/proc/asound/cards").find('[') != std::string::npos) {
    GTEST_SKIP() << "this machine has a sound card";
  }

  Recording recording(*pulse_);
  Tool tool({"has_sound", "roll", "score", "win", "sleep:500"}, cwd_.path(), env);
  EXPECT_EQ(tool.finish(), 0);
  const Sound recorded = measure(recording.stop());

  EXPECT_EQ(tool.out(), "HAS_SOUND=0\n");
  EXPECT_EQ(tool.err(), "");
  EXPECT_LE(recorded.peak, kSilenceThreshold);
  // SDL's disk driver would have written its output file here.
  EXPECT_FALSE(fs::exists(cwd_.path() / "sdlaudio.raw"));
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, NoDevice,
    ::testing::Values(
        NoDeviceCase{"dummy_driver", {{"SDL_AUDIODRIVER", "dummy"}}},
        NoDeviceCase{"disk_driver", {{"SDL_AUDIODRIVER", "disk"}}},
        NoDeviceCase{"pulse_without_server", {{"PULSE_SERVER", "unix:/nonexistent/pulse.sock"}}},
        NoDeviceCase{"alsa_without_card", {{"SDL_AUDIODRIVER", "alsa"}, {"PULSE_SERVER", std::nullopt}}},
        NoDeviceCase{"no_driver_available",
                     {{"SDL_AUDIODRIVER", "pipewire"}, {"PULSE_SERVER", "unix:/nonexistent/pulse.sock"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
