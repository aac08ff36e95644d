// Builds the client's Debian package from this build tree, unpacks it into a
// temporary root and checks the installed layout. Then a tool that links the
// client's own sound code is placed beside the installed client and asked,
// from an unrelated working directory, where it finds the sounds.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/packaging/debian_packages.hpp"
#include "tests/support/files.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace wurlix::test;

namespace {

const fs::path kBuildDir = WURLIX_BUILD_DIR;
const fs::path kAssets = WURLIX_ASSETS_DIR;
const fs::path kSoundTool = WURLIX_SOUND_TOOL;

class DebianPackage : public ::testing::Test {
 protected:
  // One cpack run for all checks: it takes a while. It makes the server's
  // package as well; these tests look at the client's.
  static void SetUpTestSuite() { packages_ = new DebianPackages(kBuildDir); }
  static void TearDownTestSuite() {
    delete packages_;
    packages_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(packages_->deb("wurlix")) << "cpack made no client package:\n" << packages_->log();
  }

  static fs::path root() { return packages_->root("wurlix"); }
  static std::string field(const std::string& name) { return packages_->field("wurlix", name); }

  static DebianPackages* packages_;
};
DebianPackages* DebianPackage::packages_ = nullptr;

TEST_F(DebianPackage, NamesTheClientAndItsLibraries) {
  EXPECT_EQ(field("Package"), "wurlix\n");
  const std::string depends = field("Depends");
  // Found by dpkg-shlibdeps in the client's binary, and listed for the mixer
  // that the client opens at run time.
  EXPECT_NE(depends.find("libqt6widgets6"), std::string::npos) << depends;
  EXPECT_NE(depends.find("libsdl2-mixer-2.0-0"), std::string::npos) << depends;
}

TEST_F(DebianPackage, InstallsProgramSoundsDesktopEntryAndIcon) {
  const fs::path usr = root() / "usr";
  EXPECT_TRUE((fs::status(usr / "bin/wurlix").permissions() & fs::perms::owner_exec) != fs::perms::none);
  for (const char* sound : {"roll.wav", "score.wav", "win.wav"}) {
    const fs::path installed = usr / "share/wurlix/wurlix_client_sounds" / sound;
    ASSERT_TRUE(fs::is_regular_file(installed)) << installed;
    EXPECT_EQ(read_text(installed), read_text(kAssets / sound)) << sound;
  }
  const std::string desktop = read_text(usr / "share/applications/wurlix.desktop");
  EXPECT_NE(desktop.find("\nExec=wurlix\n"), std::string::npos) << desktop;
  EXPECT_NE(desktop.find("\nIcon=wurlix\n"), std::string::npos) << desktop;
  EXPECT_TRUE(fs::is_regular_file(usr / "share/icons/hicolor/scalable/apps/wurlix.svg"));
  for (const char* size : {"48x48", "128x128", "256x256"}) {
    EXPECT_EQ(read_text(usr / "share/icons/hicolor" / size / "apps/wurlix.png").substr(0, 8), "\x89PNG\r\n\x1a\n")
        << size;
  }
  // The server is not part of the client's package.
  EXPECT_FALSE(fs::exists(usr / "bin/wurlix-server"));
}

TEST_F(DebianPackage, InstalledSoundCodeFindsTheSoundsFromAnyDirectory) {
  const fs::path bin = root() / "usr/bin";
  fs::copy_file(kSoundTool, bin / "wurlix_sound_tool", fs::copy_options::overwrite_existing);
  TempDir elsewhere;
  // Sounds in the working directory must not win over the installed ones.
  fs::copy(kAssets, elsewhere.path() / "wurlix_client_sounds", fs::copy_options::recursive);

  const Outcome tool = run({(bin / "wurlix_sound_tool").string(), "sounds_dir", "roll", "score", "win"},
                           elsewhere.path(), {{"SDL_AUDIODRIVER", "dummy"}});

  EXPECT_EQ(tool.exit_code, 0);
  EXPECT_EQ(tool.out, (root() / "usr/share/wurlix/wurlix_client_sounds").string() + "\n");
  EXPECT_EQ(tool.err, "");
}

}  // namespace
