// Builds the server's Debian package from this build tree and checks what it
// installs and declares; its systemd units through systemd-analyze; its config
// file against the server's own options; and the server started as the unit
// starts it: the shipped config, no home, a read-only root and only the state
// and cache directories writable.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/packaging/debian_packages.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/server_process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace wurlix::test;
using wurlix::testing::Launch;
using wurlix::testing::LineClient;
using wurlix::testing::ServerProcess;

namespace {

const fs::path kBuildDir = WURLIX_BUILD_DIR;
const fs::path kSourceDir = WURLIX_SOURCE_DIR;
const fs::path kWebDir = WURLIX_WEB_DIR;
const fs::path kServer = WURLIX_SERVER_PATH;
const std::string kPackage = "wurlix-server";
const std::string kConfig = "/etc/wurlix/server.conf";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool has_systemd_analyze() { return run({"sh", "-c", "command -v systemd-analyze"}, "/").exit_code == 0; }

// The long options `wurlix-server --help` lists (hidden test options are not
// listed), without the ones about the program itself.
std::set<std::string> options_of_help() {
  const Outcome help = run({kServer.string(), "--help"}, "/");
  std::set<std::string> options;
  const std::regex option(R"(^\s+(?:-\w,\s*)?--([a-z][a-z0-9-]*))");
  for (const std::string& line : lines_of(help.out)) {
    std::smatch m;
    if (std::regex_search(line, m, option)) options.insert(m[1]);
  }
  for (const char* meta : {"help", "version", "config"}) options.erase(meta);
  return options;
}

// The config file's settings as `# key = value` lines show them.
std::map<std::string, std::string> commented_settings(const std::string& config) {
  std::map<std::string, std::string> settings;
  const std::regex setting(R"(^# ([a-z][a-z0-9-]*) = (.+)$)");
  for (const std::string& line : lines_of(config)) {
    std::smatch m;
    if (std::regex_match(line, m, setting)) settings[m[1]] = m[2];
  }
  return settings;
}

// A command prefix that runs what follows it with the root read-only and only
// the folders `first` and `second` writable, in a mount namespace of its own:
// made as root, or else inside a user namespace of its own. How it was made,
// or nothing when neither can be made here.
struct ReadOnlyRoot {
  std::string how;
  std::vector<std::string> prefix;
};

std::optional<ReadOnlyRoot> read_only_root(const fs::path& first, const fs::path& second) {
  const std::vector<std::string> script = {
      "sh", "-c",
      R"(mount --bind "$1" "$1" && mount --bind "$2" "$2" && mount -o remount,bind,ro / && shift 2 && exec "$@")",
      "sh", first.string(), second.string()};
  const std::vector<ReadOnlyRoot> ways = {
      {"a mount namespace", {"unshare", "--mount", "--"}},
      {"a mount namespace in a user namespace", {"unshare", "--user", "--map-root-user", "--mount", "--"}}};
  for (ReadOnlyRoot way : ways) {
    way.prefix.insert(way.prefix.end(), script.begin(), script.end());
    std::vector<std::string> probe = way.prefix;
    probe.insert(probe.end(), {"sh", "-c", "! touch /wurlix-read-only-probe 2>/dev/null && touch \"$0\"/probe",
                               first.string()});
    if (run(probe, "/").exit_code == 0) {
      fs::remove(first / "probe");
      return way;
    }
  }
  return std::nullopt;
}

class ServerPackage : public ::testing::Test {
 protected:
  // One cpack run for all checks: it takes a while.
  static void SetUpTestSuite() { packages_ = new DebianPackages(kBuildDir); }
  static void TearDownTestSuite() {
    delete packages_;
    packages_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(packages_->deb(kPackage)) << "cpack made no server package:\n" << packages_->log();
  }

  static fs::path root() { return packages_->root(kPackage); }
  static fs::path unit(const std::string& name) { return root() / "lib/systemd/system" / name; }
  static std::string shipped_config() { return read_text(root() / kConfig.substr(1)); }

  static DebianPackages* packages_;
};
DebianPackages* ServerPackage::packages_ = nullptr;

TEST_F(ServerPackage, InstallsTheProgramUnitsConfigAndDocumentation) {
  // Installed path -> the file of the source tree it must be (empty: built).
  const std::map<std::string, std::string> expected = {
      {"etc/wurlix/server.conf", "packaging/server.conf"},
      {"lib/systemd/system/wurlix-server.service", "packaging/systemd/wurlix-server.service"},
      {"lib/systemd/system/wurlix-server.socket", "packaging/systemd/wurlix-server.socket"},
      {"usr/bin/wurlix-server", ""},
      {"usr/share/doc/wurlix-server/README.Debian", "packaging/debian/server/README.Debian"},
      {"usr/share/doc/wurlix-server/copyright", "packaging/debian/server/copyright"},
      {"usr/share/doc/wurlix-server/examples/haproxy/wurlix.cfg", "packaging/haproxy/wurlix.cfg"},
  };
  // The web client, every file of its build as it was built.
  std::map<std::string, fs::path> web_files;
  for (const auto& entry : fs::directory_iterator(kWebDir))
    web_files["usr/share/wurlix/web/" + entry.path().filename().string()] = entry.path();
  ASSERT_TRUE(web_files.contains("usr/share/wurlix/web/index.html")) << kWebDir;
  ASSERT_TRUE(web_files.contains("usr/share/wurlix/web/index.html.gz")) << kWebDir;
  std::set<std::string> installed;
  for (const auto& entry : fs::recursive_directory_iterator(root())) {
    if (!entry.is_directory()) installed.insert(fs::relative(entry.path(), root()).string());
  }
  std::set<std::string> wanted;
  for (const auto& [path, source] : expected) wanted.insert(path);
  for (const auto& [path, built] : web_files) wanted.insert(path);
  EXPECT_EQ(installed, wanted);
  for (const auto& [path, built] : web_files) EXPECT_EQ(read_text(root() / path), read_text(built)) << path;

  for (const auto& [path, source] : expected) {
    if (!source.empty()) {
      EXPECT_EQ(read_text(root() / path), read_text(kSourceDir / source)) << path;
    }
  }
  EXPECT_NE(fs::status(root() / "usr/bin/wurlix-server").permissions() & fs::perms::others_exec, fs::perms::none);
  EXPECT_EQ(packages_->field(kPackage, "Package"), kPackage + "\n");
}

TEST_F(ServerPackage, KeepsTheOperatorsConfigAndHasSoundMaintainerScripts) {
  const fs::path control = packages_->control(kPackage);
  // A conffile: an upgrade keeps the operator's edits (dpkg asks when both changed).
  EXPECT_EQ(read_text(control / "conffiles"), kConfig + "\n");
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    SCOPED_TRACE(script);
    ASSERT_TRUE(fs::exists(control / script));
    EXPECT_NE(fs::status(control / script).permissions() & fs::perms::others_exec, fs::perms::none);
    const Outcome syntax = run({"sh", "-n", (control / script).string()}, "/");
    EXPECT_EQ(syntax.exit_code, 0) << syntax.err;
  }
}

// Every library the program links must come with the package: what
// dpkg-shlibdeps found, so that apt installs what the server needs.
TEST_F(ServerPackage, DependsOnThePackageOfEveryLibraryItLinks) {
  const std::string field = packages_->field(kPackage, "Depends");
  std::set<std::string> depends;
  const std::regex name(R"(([a-z0-9][a-z0-9.+-]+)[^,]*(,\s*|\s*$))");
  for (auto it = std::sregex_iterator(field.begin(), field.end(), name); it != std::sregex_iterator(); ++it)
    depends.insert((*it)[1]);

  const Outcome dynamic = run({"readelf", "-d", (root() / "usr/bin/wurlix-server").string()}, "/");
  ASSERT_EQ(dynamic.exit_code, 0) << dynamic.err;
  std::vector<std::string> needed;
  const std::regex needed_entry(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  for (auto it = std::sregex_iterator(dynamic.out.begin(), dynamic.out.end(), needed_entry);
       it != std::sregex_iterator(); ++it)
    needed.push_back((*it)[1]);
  ASSERT_FALSE(needed.empty()) << dynamic.out;

  for (const std::string& soname : needed) {
    SCOPED_TRACE(soname);
    const Outcome owner = run({"dpkg", "-S", "*/" + soname}, "/");
    ASSERT_EQ(owner.exit_code, 0) << owner.err;
    bool declared = false;
    for (const std::string& line : lines_of(owner.out)) {
      const std::string package = line.substr(0, line.find_first_of(":,"));
      declared = declared || depends.contains(package);
    }
    EXPECT_TRUE(declared) << "owned by " << owner.out << "Depends: " << field;
  }
  // The libraries the server is built on, by name.
  for (const char* library : {"libqt6core6", "libqt6network6", "libsqlite3-0", "libpq5", "libsystemd0",
                              "libprometheus-cpp-core1.0"})
    EXPECT_TRUE(depends.contains(library)) << library << " not in " << field;
  EXPECT_NE(field.find("libicu"), std::string::npos) << field;
  // Gives the service's dynamic user its name (libpq, peer authentication).
  EXPECT_EQ(packages_->field(kPackage, "Recommends"), "libnss-systemd\n");
}

// The packaged program finds the packaged page by default: share/wurlix/web
// beside its bin/ folder, wherever the package was unpacked.
TEST_F(ServerPackage, PackagedServerServesThePackagedPageByDefault) {
  const TempDir dir("wurlix-packaged");
  Process::Options options;
  options.stderr_file = dir.path() / "server.log";
  Process server({(root() / "usr/bin/wurlix-server").string(), "--port", "0", "--bind", "127.0.0.1", "--highscores",
                  ":memory:", "--web", "127.0.0.1:0"},
                 options);
  const std::regex web("web client at http://127\\.0\\.0\\.1:(\\d+)/");
  std::smatch m;
  std::string log;
  for (const auto deadline = std::chrono::steady_clock::now() + 20s;
       !std::regex_search(log, m, web) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
    log = read_text(dir.path() / "server.log");
  }
  ASSERT_TRUE(std::regex_search(log, m, web)) << log;
  EXPECT_NE(log.find("web client files from " + (root() / "usr/share/wurlix/web").string()), std::string::npos) << log;
  LineClient client(std::stoi(m[1]));
  client.send_raw("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string answer = client.read_until(std::string(1, '\0'), 5s);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 200);
  EXPECT_NE(answer.find(read_text(root() / "usr/share/wurlix/web/index.html")), std::string::npos);
  server.signal(SIGTERM);
  EXPECT_TRUE(server.wait_for_end(10s));
}

TEST_F(ServerPackage, UnitsPassSystemdVerify) {
  if (!has_systemd_analyze()) GTEST_SKIP() << "systemd-analyze is not installed";
  // verify checks that ExecStart's program exists: the unpacked one stands in.
  const TempDir units("wurlix-units");
  std::string service = read_text(unit("wurlix-server.service"));
  const std::string exec_start = "ExecStart=/usr/bin/wurlix-server --config " + kConfig + "\n";
  ASSERT_NE(service.find(exec_start), std::string::npos) << service;
  ASSERT_TRUE(fs::is_regular_file(root() / kConfig.substr(1)));
  service.replace(service.find("/usr/bin/wurlix-server"), 22, (root() / "usr/bin/wurlix-server").string());
  {
    std::ofstream(units.path() / "wurlix-server.service") << service;
  }
  fs::copy_file(unit("wurlix-server.socket"), units.path() / "wurlix-server.socket");

  const Outcome verify = run({"systemd-analyze", "verify", "wurlix-server.service", "wurlix-server.socket"},
                             units.path(), {{"SYSTEMD_LOG_COLOR", "0"}});

  EXPECT_EQ(verify.exit_code, 0);
  // Clean: an unknown key or a bad value is only a warning to verify.
  EXPECT_EQ(verify.out + verify.err, "");
}

TEST_F(ServerPackage, ServiceSandboxRatesTwoOrBetter) {
  if (!has_systemd_analyze()) GTEST_SKIP() << "systemd-analyze is not installed";
  const Outcome security =
      run({"systemd-analyze", "security", "--offline=yes", "--no-pager", unit("wurlix-server.service").string()}, "/",
          {{"SYSTEMD_COLORS", "0"}});
  std::smatch m;
  const std::regex overall(R"(Overall exposure level for wurlix-server\.service: (\d+\.\d+))");
  ASSERT_TRUE(std::regex_search(security.out, m, overall)) << security.out << security.err;
  EXPECT_LE(std::stod(m[1]), 2.0) << security.out;
}

TEST_F(ServerPackage, SocketListensOnTheClientsPort) {
  const std::string socket = read_text(unit("wurlix-server.socket"));
  EXPECT_NE(socket.find("\nListenStream=55555\n"), std::string::npos) << socket;
  EXPECT_EQ(commented_settings(shipped_config())["port"], "55555");
}

TEST_F(ServerPackage, ConfigShowsEveryOptionOfTheServerCommented) {
  const std::string config = shipped_config();
  std::set<std::string> keys;
  for (const auto& [key, value] : commented_settings(config)) keys.insert(key);
  EXPECT_EQ(keys, options_of_help());
  // Every line is a comment or empty: the defaults hold until the operator changes one.
  for (const std::string& line : lines_of(config)) EXPECT_TRUE(line.empty() || line.starts_with("#")) << line;
}

TEST_F(ServerPackage, ServerAcceptsTheConfigWithEveryKeyUncommented) {
  const TempDir dir("wurlix-config");
  std::map<std::string, std::string> settings = commented_settings(shipped_config());
  ASSERT_FALSE(settings.empty());
  // What reaches outside the test goes to its own folder and a port the system picks.
  settings["highscores"] = "\"" + dir.file("highscores.sqlite3") + "\"";
  settings["game-queue"] = "\"" + dir.file("game_queue.sqlite3") + "\"";
  if (settings.contains("metrics")) settings["metrics"] = "\"127.0.0.1:0\"";
  if (settings.contains("web")) settings["web"] = "\"127.0.0.1:0\"";
  std::string uncommented;
  for (const auto& [key, value] : settings) uncommented += key + " = " + value + "\n";
  {
    std::ofstream(dir.path() / "server.conf") << uncommented;
  }

  // The command line's --port 0 --bind 127.0.0.1 win over the file's.
  ServerProcess server({"--config", dir.file("server.conf")});
  LineClient anna(server.port());
  EXPECT_EQ(anna.join("Anna"), "Anna");
  // The file was read: its highscore file is the one opened.
  EXPECT_TRUE(fs::exists(dir.path() / "highscores.sqlite3")) << uncommented << server.log();
  if (settings.contains("metrics")) {
    EXPECT_TRUE(server.log_contains("metrics for Prometheus at http://127.0.0.1:")) << server.log();
  }
  if (settings.contains("web")) EXPECT_TRUE(server.log_contains("web client at http://127.0.0.1:")) << server.log();
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
}

// As the unit runs it: the shipped config, no HOME, systemd's directories in
// STATE_DIRECTORY and CACHE_DIRECTORY and a read-only root with only those two
// writable. Where no mount namespace can be made the root stays writable, and
// the test ends skipped, saying so, after the rest has passed.
TEST_F(ServerPackage, ServerRunsWithoutHomeOnAReadOnlyRoot) {
  const TempDir dir("wurlix-sandbox");
  const fs::path state = dir.path() / "state";
  const fs::path cache = dir.path() / "cache";
  fs::create_directories(state);
  fs::create_directories(cache);
  Launch launch;
  launch.env = {{"HOME", std::nullopt},
                {"XDG_DATA_HOME", std::nullopt},
                {"XDG_CACHE_HOME", std::nullopt},
                {"XDG_RUNTIME_DIR", std::nullopt},
                {"STATE_DIRECTORY", state.string()},
                {"CACHE_DIRECTORY", cache.string()}};
  const std::optional<ReadOnlyRoot> sandbox = read_only_root(state, cache);
  if (sandbox) launch.prefix = sandbox->prefix;
  RecordProperty("read_only_root", sandbox ? sandbox->how : "none");

  // An empty --game-queue is its default (the state directory) again, over
  // the folder of its own that ServerProcess gives it.
  ServerProcess server({"--config", (root() / kConfig.substr(1)).string(), "--game-queue", ""}, launch);
  LineClient anna(server.port());
  EXPECT_EQ(anna.join("Anna"), "Anna");
  // The first person brings the strategy table, built once and kept in the cache.
  EXPECT_TRUE(server.log_contains("bot strategy table ready", 240s)) << server.log();
  EXPECT_TRUE(fs::exists(state / "highscores.sqlite3")) << server.log();
  EXPECT_TRUE(fs::exists(state / "game_queue.sqlite3")) << server.log();
  EXPECT_TRUE(fs::exists(cache / "bot_values.bin")) << server.log();
  EXPECT_TRUE(wurlix::testing::chat_round_trip(anna, anna, "noch da"));
  server.stop();
  EXPECT_EQ(server.wait_exit(1s), 0) << server.log();
  EXPECT_FALSE(server.sanitizer_reported()) << server.log();
  if (!sandbox)
    GTEST_SKIP() << "the root stayed writable: no mount namespace can be made here, as root or in a user namespace";
}

}  // namespace
