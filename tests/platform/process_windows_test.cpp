// ChildProcess on Windows with real children: cmd.exe, and this test program itself, whose
// Google Test prints back the filter it was given, so an argument can be seen as the child's
// C runtime parsed it (a filter that matches no test runs none).

#include "platform/child_lifetime.hpp"
#include "platform/dirs.hpp"
#include "platform/process.hpp"
#include "support/child_run.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <windows.h>

namespace ordelt {
namespace {

using namespace std::chrono_literals;
using testing::ChildRun;
using testing::readChildToEnd;
using testing::TempDir;

TEST(ChildProcessWindows, BothStreamsOnOnePipeAndTheExitStatus) {
  auto child = ChildProcess::start("cmd.exe", {"/c", "echo out&& echo err 1>&2&& exit 3"},
                                   {{"ORDELT_UNUSED", "1"}});
  ASSERT_TRUE(child) << child.error().text();
  ChildRun done = readChildToEnd(**child, 7);
  EXPECT_EQ(done.output, "out\r\nerr \r\n");
  ASSERT_TRUE(done.status);
  EXPECT_EQ(done.status->text(), "exit status 3");
  EXPECT_EQ((*child)->exitCode(), 3);
  // Collected once; later calls give the same outcome and kill nothing.
  EXPECT_EQ((*child)->wait()->text(), "exit status 3");
  EXPECT_EQ((*child)->terminate()->text(), "process already finished");
}

TEST(ChildProcessWindows, EnvironmentEntriesAddToAndReplaceTheProgramsOwn) {
  auto child = ChildProcess::start("cmd.exe", {"/c", "echo %ORDELT_ADDED%-%PATH_CASE_TEST%"},
                                   {{"ORDELT_ADDED", "yes"}, {"path_case_test", "replaced"}});
  ASSERT_TRUE(child) << child.error().text();
  ChildRun done = readChildToEnd(**child, 7);
  EXPECT_FALSE(done.status);
  EXPECT_EQ(done.output, "yes-replaced\r\n");
}

TEST(ChildProcessWindows, ArgumentsReachTheChildAsGiven) {
  Result<std::string> self = executablePath();
  ASSERT_TRUE(self) << self.error().text();
  const std::string cases[] = {
      "plain",
      "with space",
      R"(quote " inside)",
      R"(trailing backslash\)",
      R"(back\slash\\ and \"quoted\")",
  };
  for (const std::string& arg : cases) {
    SCOPED_TRACE(arg);
    auto child = ChildProcess::start(*self, {"--gtest_filter=" + arg + ":-x"}, {});
    ASSERT_TRUE(child) << child.error().text();
    ChildRun done = readChildToEnd(**child, 7);
    EXPECT_FALSE(done.status);
    EXPECT_NE(done.output.find("Note: Google Test filter = " + arg + ":-x"), std::string::npos)
        << done.output;
  }
}

// Also for a child that outlives the program, whose output goes to a file.
TEST(ChildProcessWindows, AReadWaitsNoLongerThanItsTimeOut) {
  for (const bool outlive : {false, true}) {
    SCOPED_TRACE(outlive ? "outliving" : "ordinary");
    std::optional<ChildrenOutliveProgram> scope;
    if (outlive) scope.emplace();
    auto child = ChildProcess::start("cmd.exe", {"/c", "ping -n 30 127.0.0.1 >NUL"}, {});
    scope.reset();
    ASSERT_TRUE(child) << child.error().text();
    char buffer[16];
    const auto before = std::chrono::steady_clock::now();
    Result<ProcessRead> read = (*child)->read(buffer, sizeof buffer, 100);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->bytes, 0u);
    EXPECT_FALSE(read->ended);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_FALSE((*child)->terminate());
    ChildRun done = readChildToEnd(**child);
    ASSERT_TRUE(done.status);
    EXPECT_EQ(done.status->text(), "signal: killed");
  }
}

// cmd.exe starts ping.exe, which holds the pipe too (as its standard error): only when the whole
// job ends does the pipe end, so an ended pipe shows the grandchild gone.
TEST(ChildProcessWindows, TerminateEndsTheChildWithEverythingItStarted) {
  auto child =
      ChildProcess::start("cmd.exe", {"/c", "echo started&& ping -n 60 127.0.0.1 >NUL"}, {});
  ASSERT_TRUE(child) << child.error().text();
  std::string seen;
  ASSERT_TRUE(testing::readLineStartingWith(**child, "started", seen)) << seen;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE((*child)->terminate());
  ChildRun done = readChildToEnd(**child, 7);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  ASSERT_TRUE(done.status);
  EXPECT_EQ(done.status->text(), "signal: killed");
  EXPECT_EQ((*child)->exitCode(), std::nullopt);
}

TEST(ChildProcessWindows, AProgramThatCannotStartSaysSo) {
  auto child = ChildProcess::start("ordelt-no-such-program", {}, {});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().text().rfind("start ordelt-no-such-program: ", 0), 0u)
      << child.error().text();
}

TEST(ChildProcessWindows, DroppingARunningChildEndsIt) {
  HANDLE watched = nullptr;
  {
    auto child = ChildProcess::start("cmd.exe", {"/c", "ping -n 60 127.0.0.1 >NUL"}, {});
    ASSERT_TRUE(child) << child.error().text();
    watched = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>((*child)->pid()));
    ASSERT_NE(watched, nullptr);
  }
  EXPECT_EQ(WaitForSingleObject(watched, 0), WAIT_OBJECT_0);
  CloseHandle(watched);
}

// Run by OutlivingChildrenSurviveTheProgramsEnd as a child of its own: starts a cmd.exe that
// writes the marker file after a few seconds, inside a ChildrenOutliveProgram scope when asked,
// tells its id, and waits to be killed.
TEST(ChildProcessWindowsHelper, StartsAWriterAndWaits) {
  const char* marker = std::getenv("ORDELT_TEST_MARKER");
  const char* outlive = std::getenv("ORDELT_TEST_OUTLIVE");
  if (marker == nullptr || outlive == nullptr) GTEST_SKIP() << "run by another test only";
  const std::vector<std::string> args = {"/c", "ping -n 3 127.0.0.1 >NUL && echo written>" +
                                                   std::string(marker)};
  Result<std::unique_ptr<ChildProcess>> writer = [&] {
    if (std::string(outlive) != "1") return ChildProcess::start("cmd.exe", args, {});
    const ChildrenOutliveProgram scope;
    return ChildProcess::start("cmd.exe", args, {});
  }();
  ASSERT_TRUE(writer) << writer.error().text();
  std::cout << "writer " << (*writer)->pid() << std::endl;
  std::this_thread::sleep_for(120s);
}

// A program ended from outside (killed, its console closed) while its esptool writes: the write
// runs to its end only when it was started to outlive the program; any other child goes with it.
TEST(ChildProcessWindows, OutlivingChildrenSurviveTheProgramsEnd) {
  Result<std::string> self = executablePath();
  ASSERT_TRUE(self) << self.error().text();
  for (const bool outlive : {true, false}) {
    SCOPED_TRACE(outlive ? "outliving" : "ordinary");
    TempDir dir;
    const std::string marker = dir.path() + "\\marker.txt";
    auto program = ChildProcess::start(
        *self, {"--gtest_filter=ChildProcessWindowsHelper.StartsAWriterAndWaits"},
        {{"ORDELT_TEST_MARKER", marker}, {"ORDELT_TEST_OUTLIVE", outlive ? "1" : "0"}});
    ASSERT_TRUE(program) << program.error().text();
    std::string seen;
    const std::optional<std::string> told =
        testing::readLineStartingWith(**program, "writer ", seen);
    ASSERT_TRUE(told) << seen;
    const DWORD writerId = std::stoul(*told);
    HANDLE writer = OpenProcess(SYNCHRONIZE, FALSE, writerId);
    ASSERT_NE(writer, nullptr) << seen;

    // The program alone, as the system ends it: nothing of its own runs to end its children.
    EXPECT_FALSE((*program)->kill());
    (void)(*program)->wait();
    EXPECT_EQ(WaitForSingleObject(writer, 60000), WAIT_OBJECT_0) << "the writer never ended";
    CloseHandle(writer);
    EXPECT_EQ(std::filesystem::exists(marker), outlive);
  }
}

// The temporary directory is one of the test's own while this lives, so that what the process
// layer leaves there shows.
class OwnTemporaryDirectory {
 public:
  OwnTemporaryDirectory() {
    wchar_t old[32768];
    const DWORD n = GetEnvironmentVariableW(L"TMP", old, 32768);
    if (n > 0 && n < 32768) old_ = std::wstring(old, n);
    SetEnvironmentVariableW(L"TMP", std::filesystem::path(dir_.path()).wstring().c_str());
  }
  ~OwnTemporaryDirectory() { SetEnvironmentVariableW(L"TMP", old_ ? old_->c_str() : nullptr); }
  OwnTemporaryDirectory(const OwnTemporaryDirectory&) = delete;
  OwnTemporaryDirectory& operator=(const OwnTemporaryDirectory&) = delete;
  // Whether it is empty, or becomes so within a few seconds: the system closes the handles of an
  // ended child (and of the console host Wine starts beside it) a moment after its end is
  // signalled, and the file goes only with the last of them.
  bool empty() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::is_empty(dir_.path())) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  TempDir dir_;
  std::optional<std::wstring> old_;
};

// A child that must outlive the program writes to a file rather than a pipe; it is read as a
// pipe is, and the file goes with the last handle to it.
TEST(ChildProcessWindows, AnOutlivingChildsOutputArrivesWholeThroughAFileThatGoes) {
  const OwnTemporaryDirectory temporary;
  {
    const ChildrenOutliveProgram scope;
    auto child = ChildProcess::start("cmd.exe", {"/c", "echo out&& echo err 1>&2&& exit 3"}, {});
    ASSERT_TRUE(child) << child.error().text();
    ChildRun done = readChildToEnd(**child, 3);
    EXPECT_EQ(done.output, "out\r\nerr \r\n");
    ASSERT_TRUE(done.status);
    EXPECT_EQ(done.status->text(), "exit status 3");
    EXPECT_EQ(done.exitCode, 3);
  }
  EXPECT_TRUE(temporary.empty());
}

// Run by OnlyAnOutlivingChildWritesOnOnceItsReaderIsGone as a child of its own: writes a line
// every 50 ms and ends with exit status 1 at the first write that fails, as esptool does; after
// the last line it writes the marker file.
TEST(ChildProcessWindowsHelper, WritesLinesUntilItsOutputFails) {
  const char* marker = std::getenv("ORDELT_TEST_LINES_MARKER");
  if (marker == nullptr) GTEST_SKIP() << "run by another test only";
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  for (int i = 0; i < 10; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    DWORD written = 0;
    if (!WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) {
      std::_Exit(1);
    }
    std::this_thread::sleep_for(50ms);
  }
  std::ofstream(marker) << "done";
}

TEST(ChildProcessWindows, OnlyAnOutlivingChildWritesOnOnceItsReaderIsGone) {
  Result<std::string> self = executablePath();
  ASSERT_TRUE(self) << self.error().text();
  for (const bool outlive : {true, false}) {
    SCOPED_TRACE(outlive ? "outliving" : "ordinary");
    TempDir dir;
    const std::string marker = dir.path() + "\\finished";
    const std::vector<std::string> args = {
        "--gtest_filter=ChildProcessWindowsHelper.WritesLinesUntilItsOutputFails"};
    const EnvironmentEntries env = {{"ORDELT_TEST_LINES_MARKER", marker}};
    auto child = [&] {
      if (!outlive) return ChildProcess::start(*self, args, env);
      const ChildrenOutliveProgram scope;
      return ChildProcess::start(*self, args, env);
    }();
    ASSERT_TRUE(child) << child.error().text();
    std::string seen;
    ASSERT_TRUE(testing::readLineStartingWith(**child, "line 0", seen)) << seen;
    (*child)->closeOutput();
    Status outcome = (*child)->wait();
    EXPECT_EQ(outcome ? outcome->text() : "", outlive ? "" : "exit status 1");
    EXPECT_EQ(std::filesystem::exists(marker), outlive);
  }
}

} // namespace
} // namespace ordelt
