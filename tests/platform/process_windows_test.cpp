// ChildProcess on Windows with real children: cmd.exe, and this test program itself, whose
// Google Test prints back the filter it was given, so an argument can be seen as the child's
// C runtime parsed it (a filter that matches no test runs none).

#include "platform/dirs.hpp"
#include "platform/process.hpp"
#include "support/child_run.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <windows.h>

namespace ordelt {
namespace {

using namespace std::chrono_literals;
using testing::ChildRun;
using testing::readChildToEnd;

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

TEST(ChildProcessWindows, AReadWaitsNoLongerThanItsTimeOut) {
  auto child = ChildProcess::start("cmd.exe", {"/c", "ping -n 30 127.0.0.1 >NUL"}, {});
  ASSERT_TRUE(child) << child.error().text();
  char buffer[16];
  const auto before = std::chrono::steady_clock::now();
  Result<ProcessRead> read = (*child)->read(buffer, sizeof buffer, 100);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->bytes, 0u);
  EXPECT_FALSE(read->ended);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_FALSE((*child)->terminate());
}

// cmd.exe starts ping.exe, which holds the pipe too (as its standard error): only when the whole
// job ends does the pipe end, so an ended pipe shows the grandchild gone.
TEST(ChildProcessWindows, TerminateEndsTheChildWithEverythingItStarted) {
  auto child =
      ChildProcess::start("cmd.exe", {"/c", "echo started&& ping -n 60 127.0.0.1 >NUL"}, {});
  ASSERT_TRUE(child) << child.error().text();
  std::string seen;
  char buffer[64];
  while (seen.find("started\r\n") == std::string::npos) {
    Result<ProcessRead> read = (*child)->read(buffer, sizeof buffer, 5000);
    ASSERT_TRUE(read);
    ASSERT_FALSE(read->ended) << seen;
    ASSERT_GT(read->bytes, 0u) << seen;
    seen.append(buffer, read->bytes);
  }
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

} // namespace
} // namespace ordelt
