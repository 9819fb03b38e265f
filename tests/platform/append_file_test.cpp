// A log file held open for appending: creation, appends at the end, failures, and that every
// way out closes it.

#include "platform/append_file.hpp"
#include "support/file_mode.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utility>

namespace ordelt {
namespace {

namespace fs = std::filesystem;
using testing::modeOf;
using testing::readFile;
using testing::TempDir;

// How many of this process's descriptors point at `path`.
int descriptorsOn(const std::string& path) {
  int count = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == path && !ec) ++count;
  }
  return count;
}

TEST(AppendFile, CreatesAnOwnerOnlyFileAndAppendsAtItsEnd) {
  TempDir tmp;
  const std::string path = tmp / "session.log";
  {
    AppendFile file;
    ASSERT_TRUE(file.open(path));
    EXPECT_TRUE(file.append("one\n"));
    // Another writer's append in between: ours still go to the end.
    std::ofstream(path, std::ios::app) << "other\n";
    EXPECT_TRUE(file.append("two\n"));
    EXPECT_TRUE(file.append(""));
    EXPECT_EQ(readFile(path), "one\nother\ntwo\n"); // readable while held
  }
  EXPECT_EQ(modeOf(path), 0600u);

  // An existing file keeps its content and its mode.
  ::chmod(path.c_str(), 0640);
  appendOnce(path, "three\n");
  EXPECT_EQ(readFile(path), "one\nother\ntwo\nthree\n");
  EXPECT_EQ(modeOf(path), 0640u);
}

// Children never inherit the file, whoever starts them: esptool's runner closes what it does
// not pass on, but other ways of starting a program (a file manager, a browser) may not.
TEST(AppendFile, OpensForAppendingAndCloseOnExec) {
  TempDir tmp;
  const std::string path = tmp / "operation.log";
  AppendFile file;
  ASSERT_TRUE(file.open(path));
  std::string flags;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) != path || ec) continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      if (line.starts_with("flags:")) flags = line.substr(6);
    }
  }
  ASSERT_FALSE(flags.empty());
  const unsigned long value = std::stoul(flags, nullptr, 8);
  EXPECT_NE(value & O_CLOEXEC, 0u) << flags;
  EXPECT_NE(value & O_APPEND, 0u) << flags;
}

TEST(AppendFile, WhatCannotBeOpenedStaysClosedAndTakesNothing) {
  TempDir tmp;
  fs::create_directory(tmp / "dir.log");
  for (const std::string& path : {tmp / "missing/a.log", tmp / "dir.log"}) {
    SCOPED_TRACE(path);
    AppendFile file;
    EXPECT_FALSE(file.open(path));
    EXPECT_FALSE(file.isOpen());
    EXPECT_FALSE(file.append("lost\n"));
    appendOnce(path, "lost\n"); // no report, no crash
  }
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

TEST(AppendFile, EveryWayOutClosesTheFile) {
  TempDir tmp;
  const std::string a = tmp / "a.log";
  const std::string b = tmp / "b.log";
  {
    AppendFile file;
    ASSERT_TRUE(file.open(a));
    EXPECT_EQ(descriptorsOn(a), 1);
    // Opening another file lets the first go.
    ASSERT_TRUE(file.open(b));
    EXPECT_EQ(descriptorsOn(a), 0);
    EXPECT_EQ(descriptorsOn(b), 1);

    AppendFile moved(std::move(file));
    EXPECT_FALSE(file.isOpen()); // NOLINT(bugprone-use-after-move): moved-from is closed
    EXPECT_TRUE(moved.append("moved\n"));
    AppendFile assigned;
    ASSERT_TRUE(assigned.open(a));
    assigned = std::move(moved); // closes a, takes b
    EXPECT_EQ(descriptorsOn(a), 0);
    EXPECT_EQ(descriptorsOn(b), 1);
    assigned.close();
    EXPECT_EQ(descriptorsOn(b), 0);
    EXPECT_FALSE(assigned.append("closed\n"));
    ASSERT_TRUE(assigned.open(a));
  }
  EXPECT_EQ(descriptorsOn(a), 0); // the destructor
  appendOnce(b, "once\n");
  EXPECT_EQ(descriptorsOn(b), 0);
  EXPECT_EQ(readFile(b), "moved\nonce\n");
}

} // namespace
} // namespace ordelt
