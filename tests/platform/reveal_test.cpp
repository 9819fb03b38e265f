// Showing an archive in the file manager: the helper programs are stand-ins found through PATH
// that write down how they were called.

#include "platform/reveal.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace ordelt {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

class RevealTest : public ::testing::Test {
 protected:
  // A program in the test's PATH that writes its arguments, one per line, to NAME.args.
  void addProgram(const std::string& name) {
    fs::create_directories(bin);
    const std::string path = bin + "/" + name;
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > "
                        << (tmp / (name + ".args.tmp")) << "\n/bin/mv "
                        << (tmp / (name + ".args.tmp")) << " " << (tmp / (name + ".args")) << "\n";
    ::chmod(path.c_str(), 0700);
  }

  // The arguments the program was started with, once it has written them (up to 10 s).
  std::string argumentsOf(const std::string& name) {
    const std::string path = tmp / (name + ".args");
    for (int i = 0; i < 1000 && !fs::exists(path); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return testing::readFile(path);
  }

  TempDir tmp;
  std::string bin = tmp / "bin";
};

TEST_F(RevealTest, AsksTheFileManagerToSelectTheFile) {
  addProgram("gdbus");
  addProgram("xdg-open");
  ScopedEnv path("PATH", bin + ":/usr/bin:/bin");
  ASSERT_FALSE(revealInFileManager("/home/техник/Ordelt Tool/session 1's.zip"));
  EXPECT_EQ(argumentsOf("gdbus"),
            "call\n--session\n--dest\norg.freedesktop.FileManager1\n--object-path\n"
            "/org/freedesktop/FileManager1\n--method\norg.freedesktop.FileManager1.ShowItems\n"
            "['file:///home/%D1%82%D0%B5%D1%85%D0%BD%D0%B8%D0%BA/Ordelt%20Tool/"
            "session%201%27s.zip']\n\n");
  EXPECT_FALSE(fs::exists(tmp / "xdg-open.args"));
}

TEST_F(RevealTest, OpensTheFolderWhenTheFileManagerCannotBeAsked) {
  addProgram("xdg-open");
  ScopedEnv path("PATH", bin);
  ASSERT_FALSE(revealInFileManager("/data/sessions/session.zip"));
  EXPECT_EQ(argumentsOf("xdg-open"), "/data/sessions\n");
}

TEST_F(RevealTest, NothingToStart) {
  fs::create_directories(bin);
  ScopedEnv path("PATH", bin);
  Status failed = revealInFileManager("/data/session.zip");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text(), "не удалось открыть Проводник: start xdg-open: No such file or "
                            "directory");
}

} // namespace
} // namespace ordelt
