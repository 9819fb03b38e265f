// Showing a file in Explorer: the command line built for awkward paths, checked through the
// replaceable start, and the system's start itself with a program that is not Explorer. That
// Explorer then really selects the file only a real Windows desktop can show.

#include "platform/reveal.hpp"
#include "platform/reveal_windows.hpp"
#include "platform/utf16.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <windows.h>

namespace ordelt {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

struct Started {
  std::string program;
  std::string commandLine;
};

// revealInFileManagerWith with a start that only writes down what it was asked to start.
Started revealRecorded(const std::string& path) {
  Started seen;
  const Status status = revealInFileManagerWith(
      path, [&](const std::string& program, const std::string& commandLine) -> Status {
        seen = {program, commandLine};
        return std::nullopt;
      });
  EXPECT_FALSE(status) << status->text();
  return seen;
}

std::string systemFolder(UINT (*query)(LPWSTR, UINT)) {
  wchar_t buffer[MAX_PATH];
  const UINT n = query(buffer, MAX_PATH);
  return fromWide(std::wstring_view(buffer, n < MAX_PATH ? n : 0));
}

TEST(RevealWindows, TheFileIsOneFieldOfExplorersCommandLine) {
  const struct {
    const char* path;
    const char* commandLine;
  } cases[] = {
      {R"(C:\Users\техник\Ordelt Tool\session 1.zip)",
       R"(explorer.exe /select,"C:\Users\техник\Ordelt Tool\session 1.zip")"},
      // Explorer wants backslashes; a leading one can no longer read as a switch.
      {"C:/Users/a/sessions/s.zip", R"(explorer.exe /select,"C:\Users\a\sessions\s.zip")"},
      {"/root,C:\\x", R"(explorer.exe /select,"\root,C:\x")"},
      // Commas and equals signs separate Explorer's fields, except inside quotes.
      {R"(C:\a,b=c\s, 2.zip)", R"(explorer.exe /select,"C:\a,b=c\s, 2.zip")"},
      // A quote is doubled, so it cannot end the field and start another.
      {R"(C:\x",/root,"C:\evil)", R"(explorer.exe /select,"C:\x"",\root,""C:\evil")"},
      // Backslashes are plain to Explorer, before the closing quote too.
      {R"(C:\sessions\)", R"(explorer.exe /select,"C:\sessions\")"},
      {R"(\\server\share\s.zip)", R"(explorer.exe /select,"\\server\share\s.zip")"},
  };
  const std::string windows = systemFolder(GetWindowsDirectoryW);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Started started = revealRecorded(c.path);
    EXPECT_EQ(started.commandLine, c.commandLine);
    EXPECT_EQ(started.program, windows + "\\explorer.exe");
  }
}

TEST(RevealWindows, AStartFailureNamesExplorer) {
  const Status failed =
      revealInFileManagerWith("C:\\s.zip", [](const std::string&, const std::string& commandLine) {
        return startDetached("C:\\ordelt-no-such-folder\\explorer.exe", commandLine);
      });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text().rfind("не удалось открыть Проводник: start "
                                 "C:\\ordelt-no-such-folder\\explorer.exe: ",
                                 0),
            0u)
      << failed->text();
}

// The system's start with cmd.exe in Explorer's place: the program runs with the command line as
// given, nothing waits for it, and (where the system counts them) none of its handles stays open
// here.
TEST(RevealWindows, StartDetachedStartsAndKeepsNoHandle) {
  TempDir tmp;
  const std::string cmd = systemFolder(GetSystemDirectoryW) + "\\cmd.exe";
  DWORD handlesBefore = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &handlesBefore));
  for (int i = 0; i < 3; ++i) {
    const std::string marker = tmp / ("started " + std::to_string(i));
    ASSERT_FALSE(startDetached(cmd, "cmd.exe /c echo started> \"" + marker + "\""));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(std::filesystem::exists(marker)) << marker;
  }
  DWORD handlesAfter = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &handlesAfter));
  // Wine counts no handles (its count is always 0); Windows does.
  if (handlesBefore > 0) {
    EXPECT_EQ(handlesAfter, handlesBefore);
  }
}

} // namespace
} // namespace ordelt
