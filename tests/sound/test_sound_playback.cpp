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

#include "process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wurlix::test::Process;
using wurlix::test::read_text;
using wurlix::test::TempDir;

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
  std::vector<int16_t> stop() {
    parec_->signal(SIGINT);
    parec_->wait(5s);
    const std::string bytes = read_text(file_);
    return samples_of(bytes, 0, bytes.size());
  }

 private:
  TempDir dir_;
  fs::path file_;
  std::unique_ptr<Process> parec_;
};

struct ToolRun {
  std::optional<int> exit_code;
  std::string out;
  std::string err;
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

  ToolRun run_tool(const std::vector<std::string>& steps, const fs::path& cwd,
                   std::map<std::string, std::optional<std::string>> env) {
    std::vector<std::string> argv{kTool};
    argv.insert(argv.end(), steps.begin(), steps.end());
    Process::Options options;
    options.cwd = cwd;
    options.env = std::move(env);
    options.stdout_file = output_.path() / "out";
    options.stderr_file = output_.path() / "err";
    Process tool(argv, options);
    ToolRun run;
    run.exit_code = tool.wait(30s);
    run.out = read_text(output_.path() / "out");
    run.err = read_text(output_.path() / "err");
    return run;
  }

  static PulseServer* pulse_;
  TempDir output_;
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
  const int wait_ms = static_cast<int>(expected.active_seconds * 1000) + 700;
  const ToolRun run =
      run_tool({"has_sound", step, "sleep:" + std::to_string(wait_ms)}, cwd_.path(), pulse_->env());
  const Sound recorded = measure(recording.stop());

  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "HAS_SOUND=1\n");
  EXPECT_EQ(run.err, "");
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
  const ToolRun run = run_tool({"win", "sleep:600", "score", "sleep:1000"}, cwd_.path(), pulse_->env());
  const std::vector<int16_t> samples = recording.stop();
  const Sound recorded = measure(samples);

  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  // The recording ends with the whole score chime alone, and win was heard
  // before it but cut short: played on, it would fill all of its 2 s.
  const auto score_samples = static_cast<size_t>(score.active_seconds * kRate);
  ASSERT_GT(recorded.active_end, score_samples);
  const double tail = energy_of(samples, recorded.active_end - score_samples, recorded.active_end);
  EXPECT_NEAR(tail / score.energy, 1.0, 0.2);
  EXPECT_GT(recorded.active_seconds, score.active_seconds + 0.2);
  EXPECT_LT(recorded.active_seconds, 0.75 * win.active_seconds);
}

TEST_F(SoundPlayback, MissingFolderIsSilent) {
  Recording recording(*pulse_);
  const ToolRun run = run_tool({"roll", "score", "win", "sleep:700"}, cwd_.path(), pulse_->env());
  const Sound recorded = measure(recording.stop());

  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_LE(recorded.peak, kSilenceThreshold);
}

TEST_F(SoundPlayback, FileAddedAfterStartIsPlayed) {
  const Sound roll = measure(read_wav(kAssets / "roll.wav"));
  Recording recording(*pulse_);
  std::vector<std::string> argv{kTool, "roll", "sleep:300", "mark", "wait", "roll", "sleep:1500"};
  Process::Options options;
  options.cwd = cwd_.path();
  options.env = pulse_->env();
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  options.stderr_file = output_.path() / "err";
  Process tool(argv, options);
  ASSERT_TRUE(tool.wait_for_line("mark", 10s));
  copy_sounds_into(cwd_.path());
  tool.write_line("go");
  EXPECT_EQ(tool.wait(30s), 0);
  const Sound recorded = measure(recording.stop());

  EXPECT_EQ(read_text(output_.path() / "err"), "");
  // Exactly one roll: the second call, made after the file appeared.
  EXPECT_GE(recorded.active_seconds, 0.95 * roll.active_seconds);
  EXPECT_NEAR(recorded.energy / roll.energy, 1.0, 0.2);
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
  const ToolRun run = run_tool({"has_sound", "roll", "score", "win", "sleep:500"}, cwd_.path(), env);
  const Sound recorded = measure(recording.stop());

  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "HAS_SOUND=0\n");
  EXPECT_EQ(run.err, "");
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
