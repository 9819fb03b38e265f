#include "platform/dirs.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace ordelt {
namespace {

namespace fs = std::filesystem;

// The running test program is a file at an absolute path the system gave back whole.
TEST(Dirs, ExecutablePathIsThisProgram) {
  const std::string exe = executablePath().value();
  EXPECT_TRUE(fs::path(exe).is_absolute()) << exe;
  EXPECT_TRUE(fs::is_regular_file(exe)) << exe;
  EXPECT_NE(fs::path(exe).filename().string().find("ordelt_tests"), std::string::npos) << exe;
}

TEST(Dirs, TempDirIsAnExistingDirectoryWithoutTrailingSeparator) {
  const std::string dir = tempDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_TRUE(fs::is_directory(dir)) << dir;
  EXPECT_NE(dir.back(), '\\') << dir;
}

TEST(Dirs, UserFoldersAreAbsolute) {
  for (const auto& folder : {userConfigDir(), downloadsDir()}) {
    ASSERT_TRUE(folder.has_value()) << folder.error().text();
    EXPECT_TRUE(fs::path(*folder).is_absolute()) << *folder;
  }
}

} // namespace
} // namespace ordelt
