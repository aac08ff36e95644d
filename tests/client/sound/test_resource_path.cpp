#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "client/sound/resource_path.hpp"
#include "tests/support/files.hpp"

namespace fs = std::filesystem;

namespace {

// This test binary has no data directory beside it, so the base is the
// working directory as it is at each call.
TEST(ResourcePath, FollowsTheWorkingDirectoryOfEachCall) {
  ASSERT_TRUE(wurlix::installed_data_dir().empty());
  const fs::path before = fs::current_path();
  wurlix::test::TempDir first;
  wurlix::test::TempDir second;

  fs::current_path(first.path());
  const fs::path in_first = wurlix::resource_path("wurlix_client_sounds");
  fs::current_path(second.path());
  const fs::path in_second = wurlix::resource_path("wurlix_client_sounds");
  fs::current_path(before);

  EXPECT_EQ(in_first, fs::canonical(first.path()) / "wurlix_client_sounds");
  EXPECT_EQ(in_second, fs::canonical(second.path()) / "wurlix_client_sounds");
  EXPECT_TRUE(in_first.is_absolute());
}

}  // namespace
