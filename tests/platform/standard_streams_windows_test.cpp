// The command line in a technician's console: the program prints UTF-8 there and gives the
// console its own code page back when it ends, so the next command typed in it prints as before.

#include "platform/dirs.hpp"
#include "platform/process.hpp"
#include "platform/utf16.hpp"
#include "support/child_run.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <iostream>
#include <string>
#include <windows.h>

namespace ordelt {
namespace {

// Run by TheCommandLineGivesTheConsoleItsCodePageBack as a child of its own: makes a console of
// its own in the Russian console's code page, runs the program's command line in it and tells
// the code page the console has afterwards.
TEST(ConsoleCodePageHelper, RunsTheCommandLineInAConsole) {
  const char* args = std::getenv("ORDELT_TEST_CONSOLE_ARGS");
  if (args == nullptr) GTEST_SKIP() << "run by another test only";
  if (GetConsoleOutputCP() == 0) {
    ASSERT_TRUE(AllocConsole()) << GetLastError();
  }
  ASSERT_TRUE(SetConsoleOutputCP(866)) << GetLastError();

  // Started as from a console: no handles of its own, so it prints into this console. The
  // console's program is the one a technician's `ordelt-tool --cli` runs.
  std::wstring line = L"\"" + toWide(ORDELT_TOOL_COM) + L"\" " + toWide(args);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &process))
      << GetLastError();
  ASSERT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
  DWORD exitCode = 0;
  (void)GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  std::cout << "exit " << exitCode << " code page " << GetConsoleOutputCP() << std::endl;
}

TEST(ConsoleCodePage, TheCommandLineGivesTheConsoleItsCodePageBack) {
  Result<std::string> self = executablePath();
  ASSERT_TRUE(self) << self.error().text();
  // An operation that ends normally, and a usage error that ends at once.
  const struct {
    const char* args;
    int exitCode;
  } cases[] = {
      {"--cli --operation erase --port COM9 --confirm ERASE --dry-run", 0},
      {"--cli --operation nonsense", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto helper =
        ChildProcess::start(*self, {"--gtest_filter=ConsoleCodePageHelper.*"},
                            {{"ORDELT_TEST_CONSOLE_ARGS", c.args}, {"WINEDEBUG", "-all"}});
    ASSERT_TRUE(helper) << helper.error().text();
    const testing::ChildRun done = testing::readChildToEnd(**helper);
    ASSERT_EQ(done.exitCode, 0) << done.output;
    EXPECT_NE(done.output.find("exit " + std::to_string(c.exitCode) + " code page 866"),
              std::string::npos)
        << done.output;
  }
}

} // namespace
} // namespace ordelt
