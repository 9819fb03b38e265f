// The two programs of the Windows build: ordelt-tool.exe, the window program started from the
// Start menu, has no console, so none opens beside the page and none can end it; ordelt-tool.com,
// the same program for the console, runs in the console it was started with.

#include "platform/process.hpp"
#include "platform/utf16.hpp"
#include "support/child_run.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <windows.h>

namespace ordelt {
namespace {

TEST(ConsolePrograms, OnlyTheConsoleProgramHasAConsole) {
  const struct {
    const char* program;
    bool console;
  } cases[] = {
      {ORDELT_TOOL_EXE, false},
      {ORDELT_TOOL_COM, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    // Serving its page keeps it running until it is ended; the address it prints says it is up.
    auto started = ChildProcess::start(
        c.program, {}, {{"ORDELT_UI_LISTEN", "127.0.0.1:0"}, {"WINEDEBUG", "-all"}});
    ASSERT_TRUE(started) << started.error().text();
    ChildProcess& program = **started;
    std::string seen;
    ASSERT_TRUE(testing::readLineStartingWith(program, "http://", seen, std::chrono::seconds(120)))
        << seen;

    // Attaching to a process's console needs none of one's own, and fails when it has none.
    (void)FreeConsole();
    const bool attached = AttachConsole(static_cast<DWORD>(program.pid())) != 0;
    const DWORD error = GetLastError();
    if (attached) (void)FreeConsole();
    EXPECT_EQ(attached, c.console) << "AttachConsole: " << error;
    EXPECT_FALSE(program.terminate());
    (void)program.wait();
  }
}

// Started from the Start menu the window program has no standard handles at all: what it prints
// goes nowhere and it ends as it would with them.
TEST(ConsolePrograms, TheWindowProgramRunsWithoutStandardHandles) {
  const struct {
    const char* args;
    DWORD exitCode;
  } cases[] = {
      {"--version", 0},
      {"--cli --operation erase --port COM9 --confirm ERASE --dry-run", 0},
      {"--cli --operation nonsense", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::wstring line = L"\"" + toWide(ORDELT_TOOL_EXE) + L"\" " + toWide(c.args);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES; // and every handle none
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &process))
        << GetLastError();
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 120000), WAIT_OBJECT_0);
    DWORD exitCode = 0;
    (void)GetExitCodeProcess(process.hProcess, &exitCode);
    if (exitCode == STILL_ACTIVE) (void)TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    EXPECT_EQ(exitCode, c.exitCode);
  }
}

} // namespace
} // namespace ordelt
