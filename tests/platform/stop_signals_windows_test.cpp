// The end of the user's session as the Windows programs get it: WM_QUERYENDSESSION and
// WM_ENDSESSION sent to a hidden top-level window of the program, which a console control
// handler never sees for a program without a console or with user32.dll loaded. The helper is
// this test program itself in a mode of its own, and the window program serving its page.

#include "platform/child_lifetime.hpp"
#include "platform/dirs.hpp"
#include "platform/process.hpp"
#include "platform/stop_signals.hpp"
#include "support/child_run.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <gtest/gtest.h>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <windows.h>

namespace ordelt {
namespace {

using namespace std::chrono_literals;

constexpr wchar_t kSessionWindowClass[] = L"OrdeltToolSessionEnd";

// Run by the tests below as a child of their own: catches the stop requests, starts a child
// that outlives the program when asked (a write's esptool as far as the program knows), tells
// that child's id, and prints every stop request it gets until it is ended.
TEST(StopSignalsWindowsHelper, TellsEveryStopRequest) {
  const char* writer = std::getenv("ORDELT_TEST_WRITER");
  if (writer == nullptr) GTEST_SKIP() << "run by another test only";
  ASSERT_FALSE(catchStopSignals());
  std::mutex mu;
  int count = 0;
  StopSignalWatcher watcher([&](StopSignal signal) {
    std::lock_guard lock(mu);
    std::cout << "stop " << ++count << " " << stopSignalName(signal) << std::endl;
  });
  std::unique_ptr<ChildProcess> child;
  if (std::string(writer) == "1") {
    const ChildrenOutliveProgram scope;
    auto started = ChildProcess::start("cmd.exe", {"/c", "ping -n 90 127.0.0.1 >NUL"}, {});
    ASSERT_TRUE(started) << started.error().text();
    child = std::move(*started);
    std::cout << "writer " << child->pid() << std::endl;
  }
  std::cout << "ready" << std::endl;
  std::this_thread::sleep_for(120s);
}

// The program's hidden window, once it has made it.
HWND sessionWindowOf(DWORD processId) {
  struct Search {
    DWORD processId;
    HWND found;
  } search{processId, nullptr};
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (search.found == nullptr && std::chrono::steady_clock::now() < deadline) {
    EnumWindows(
        [](HWND window, LPARAM param) -> BOOL {
          auto* s = reinterpret_cast<Search*>(param);
          DWORD owner = 0;
          GetWindowThreadProcessId(window, &owner);
          wchar_t name[64] = {};
          GetClassNameW(window, name, 64);
          if (owner != s->processId || std::wstring(name) != kSessionWindowClass) return TRUE;
          s->found = window;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    if (search.found == nullptr) std::this_thread::sleep_for(50ms);
  }
  return search.found;
}

// What the window answered, or nothing when it did not answer in time.
std::optional<LRESULT> send(HWND window, UINT message, WPARAM wParam, UINT timeoutMs = 30000) {
  DWORD_PTR answer = 0;
  if (SendMessageTimeoutW(window, message, wParam, ENDSESSION_LOGOFF, SMTO_NORMAL, timeoutMs,
                          &answer) == 0) {
    return std::nullopt;
  }
  return static_cast<LRESULT>(answer);
}

struct Helper {
  std::unique_ptr<ChildProcess> process;
  HWND window = nullptr;
  DWORD writer = 0;
  std::string seen;

  ~Helper() {
    if (process) {
      (void)process->kill();
      (void)process->wait();
    }
    // Started to outlive the helper, so ended here.
    if (writer != 0) {
      if (HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, writer)) {
        TerminateProcess(h, 1);
        WaitForSingleObject(h, 30000);
        CloseHandle(h);
      }
    }
  }
};

void startHelper(Helper& helper, bool writing) {
  Result<std::string> self = executablePath();
  ASSERT_TRUE(self) << self.error().text();
  auto started =
      ChildProcess::start(*self, {"--gtest_filter=StopSignalsWindowsHelper.TellsEveryStopRequest"},
                          {{"ORDELT_TEST_WRITER", writing ? "1" : "0"}, {"WINEDEBUG", "-all"}});
  ASSERT_TRUE(started) << started.error().text();
  helper.process = std::move(*started);
  if (writing) {
    const auto told = testing::readLineStartingWith(*helper.process, "writer ", helper.seen);
    ASSERT_TRUE(told) << helper.seen;
    helper.writer = std::stoul(*told);
  }
  ASSERT_TRUE(testing::readLineStartingWith(*helper.process, "ready", helper.seen)) << helper.seen;
  helper.window = sessionWindowOf(static_cast<DWORD>(helper.process->pid()));
  ASSERT_NE(helper.window, nullptr) << "no session window; output:\n" << helper.seen;
}

// The helper's `number`th stop request, by the name of its signal.
std::optional<std::string> stop(Helper& helper, int number, std::chrono::seconds limit = 60s) {
  return testing::readLineStartingWith(*helper.process, "stop " + std::to_string(number) + " ",
                                       helper.seen, limit);
}

// The query asks whether the session may end: yes, unless a write runs. Either way it is a stop
// request, as the console's close is.
TEST(StopSignalsWindows, TheSessionEndQueryIsAStopRequest) {
  const struct {
    bool writing;
    LRESULT answer;
  } cases[] = {{false, TRUE}, {true, FALSE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.writing ? "while writing" : "idle");
    Helper helper;
    ASSERT_NO_FATAL_FAILURE(startHelper(helper, c.writing));
    EXPECT_EQ(send(helper.window, WM_QUERYENDSESSION, 0), std::optional<LRESULT>(c.answer));
    EXPECT_EQ(stop(helper, 1), std::optional<std::string>("SIGTERM")) << helper.seen;
  }
}

// Once the write's esptool has ended, the session may end again.
TEST(StopSignalsWindows, TheSessionMayEndOnceTheWriteHasEnded) {
  Helper helper;
  ASSERT_NO_FATAL_FAILURE(startHelper(helper, true));
  EXPECT_EQ(send(helper.window, WM_QUERYENDSESSION, 0), std::optional<LRESULT>(FALSE));
  HANDLE writer = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, helper.writer);
  ASSERT_NE(writer, nullptr);
  TerminateProcess(writer, 1);
  EXPECT_EQ(WaitForSingleObject(writer, 30000), WAIT_OBJECT_0);
  CloseHandle(writer);
  helper.writer = 0;
  EXPECT_EQ(send(helper.window, WM_QUERYENDSESSION, 0), std::optional<LRESULT>(TRUE));
  EXPECT_EQ(stop(helper, 1), std::optional<std::string>("SIGTERM")) << helper.seen;
  EXPECT_EQ(stop(helper, 2), std::optional<std::string>("SIGTERM")) << helper.seen;
}

// The session ending without a query first (forced) is a stop request of its own; after a query
// it is the same request, not a second one. One that was called off requests nothing.
TEST(StopSignalsWindows, TheSessionsEndIsOneStopRequest) {
  {
    SCOPED_TRACE("ended without a query");
    Helper helper;
    ASSERT_NO_FATAL_FAILURE(startHelper(helper, false));
    // The window holds the message while the program finishes its records: not waited for.
    (void)send(helper.window, WM_ENDSESSION, TRUE, 100);
    EXPECT_EQ(stop(helper, 1), std::optional<std::string>("SIGTERM")) << helper.seen;
  }
  {
    SCOPED_TRACE("called off, then queried and ended");
    Helper helper;
    ASSERT_NO_FATAL_FAILURE(startHelper(helper, false));
    EXPECT_EQ(send(helper.window, WM_ENDSESSION, FALSE), std::optional<LRESULT>(0));
    EXPECT_EQ(send(helper.window, WM_QUERYENDSESSION, 0), std::optional<LRESULT>(TRUE));
    // Answered only after the grace the program has to finish its records, so it has long
    // handed every stop it queued to the watcher.
    EXPECT_EQ(send(helper.window, WM_ENDSESSION, TRUE), std::optional<LRESULT>(0));
    EXPECT_EQ(stop(helper, 1), std::optional<std::string>("SIGTERM")) << helper.seen;
    EXPECT_FALSE(stop(helper, 2, 1s)) << helper.seen;
  }
}

// The window program serving its page ends on the end of the session as on Ctrl-C.
TEST(StopSignalsWindows, ThePageServingProgramEndsWithTheSession) {
  auto started = ChildProcess::start(ORDELT_TOOL_EXE, {},
                                     {{"ORDELT_UI_LISTEN", "127.0.0.1:0"}, {"WINEDEBUG", "-all"}});
  ASSERT_TRUE(started) << started.error().text();
  ChildProcess& program = **started;
  std::string seen;
  ASSERT_TRUE(testing::readLineStartingWith(program, "http://", seen, 120s)) << seen;
  const HWND window = sessionWindowOf(static_cast<DWORD>(program.pid()));
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(send(window, WM_QUERYENDSESSION, 0), std::optional<LRESULT>(TRUE));
  const testing::ChildRun done = testing::readChildToEnd(program, 4096, 60s);
  EXPECT_FALSE(done.status) << done.status->text() << "\n" << done.output;
  EXPECT_EQ(done.exitCode, 0) << done.output;
}

} // namespace
} // namespace ordelt
