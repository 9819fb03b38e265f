// The app window of the Windows build: where Edge is looked for, the command line it is started
// with, and the fall-back to the default browser, through the replaceable starts. That Edge then
// shows the page in a window of its own only a real Windows desktop can show.

#include "platform/app_window_windows.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ordelt {
namespace {

using testing::ScopedEnv;

// The address holds no space and the profile path does, so the two show both the bare and the
// quoted form of an argument.
constexpr const char* kUrl = "http://127.0.0.1:50123/?token=0123abcd";
constexpr const char* kProfile = "C:\\Users\\Анна Б\\AppData\\Local\\Ordelt Tool\\browser";

TEST(AppWindowWindows, EdgeGetsTheAddressAndAProfileOfItsOwnAsOneArgumentEach) {
  EXPECT_EQ(edgeAppCommandLine(kUrl, kProfile), std::string("msedge.exe --app=") + kUrl +
                                                    " \"--user-data-dir=" + kProfile +
                                                    "\" --no-first-run --no-default-browser-check");
}

TEST(AppWindowWindows, EdgeIsLookedForPerMachineThenPerUser) {
  // All three variables get fixed values, so the expected list does not depend on where the test
  // machine keeps its programs. The order in the result is the order of search.
  ScopedEnv x86("ProgramFiles(x86)", "C:\\Program Files (x86)");
  ScopedEnv machine("ProgramFiles", "C:\\Program Files");
  ScopedEnv user("LOCALAPPDATA", "C:\\Users\\Анна\\AppData\\Local");
  EXPECT_EQ(edgeCandidates(),
            (std::vector<std::string>{
                "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
                "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe",
                "C:\\Users\\Анна\\AppData\\Local\\Microsoft\\Edge\\Application\\msedge.exe"}));

  // A variable without a value drops its candidate instead of yielding a path that starts at
  // "\Microsoft". Two paths remain, and the one from ProgramFiles moves to the front.
  ScopedEnv noX86("ProgramFiles(x86)", nullptr);
  EXPECT_EQ(edgeCandidates().size(), 2u);
  EXPECT_EQ(edgeCandidates().front(),
            "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe");
}

struct OpenCase {
  const char* name;
  std::set<std::string> installed; // the candidates that exist
  // Counts only once a candidate exists: the cases with nothing installed set it to true and still
  // expect no start.
  bool edgeStarts;
  bool defaultOpens;
  // Records the attempt, not its success: the Edge that does not start is named here too.
  std::string started; // the Edge started, empty when none
  // Also an attempt: in the last case the default browser is asked and fails.
  bool openedByDefault;
  std::optional<std::string> error;
};

TEST(AppWindowWindows, OpensEdgeElseTheDefaultBrowser) {
  const std::vector<std::string> candidates = {"C:\\a\\msedge.exe", "C:\\b\\msedge.exe"};
  const OpenCase cases[] = {
      {"both installed: the first",
       {"C:\\a\\msedge.exe", "C:\\b\\msedge.exe"},
       true,
       true,
       "C:\\a\\msedge.exe",
       false,
       std::nullopt},
      {"the second alone",
       {"C:\\b\\msedge.exe"},
       true,
       true,
       "C:\\b\\msedge.exe",
       false,
       std::nullopt},
      {"no Edge", {}, true, true, "", true, std::nullopt},
      {"an Edge that does not start",
       {"C:\\a\\msedge.exe"},
       false,
       true,
       "C:\\a\\msedge.exe",
       true,
       std::nullopt},
      {"nothing opens",
       {},
       true,
       false,
       "",
       true,
       "не удалось открыть окно программы: open: no handler"},
  };
  // Three lambdas stand in for the system, so no program is started. In the fourth case the first
  // path exists but its start fails, the address goes to the default browser, and the result is
  // success with the start's error dropped.
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string started;
    std::string commandLine;
    std::string opened;
    const Status status = openAppWindowWith(
        kUrl, kProfile, candidates,
        [&](const std::string& path) { return c.installed.count(path) != 0; },
        [&](const std::string& program, const std::string& line) -> Status {
          started = program;
          commandLine = line;
          if (!c.edgeStarts) return Error("start " + program + ": access denied");
          return std::nullopt;
        },
        [&](const std::string& url) -> Status {
          opened = url;
          if (!c.defaultOpens) return Error("open: no handler");
          return std::nullopt;
        });
    EXPECT_EQ(started, c.started);
    // Without a start the recorded line stays empty, so there is nothing to compare.
    if (!c.started.empty()) {
      EXPECT_EQ(commandLine, edgeAppCommandLine(kUrl, kProfile));
    }
    // An empty string here proves that the default browser was not asked, so a started Edge does
    // not open the page twice.
    EXPECT_EQ(opened, c.openedByDefault ? kUrl : "");
    EXPECT_EQ(status ? std::optional<std::string>(status->text()) : std::nullopt, c.error);
  }
}

TEST(AppWindowWindows, ProfileLivesInTheLocalApplicationData) {
  // Asks for the real folder of the current user, so only the end of the path is fixed.
  Result<std::string> profile = appWindowProfileDir();
  ASSERT_TRUE(profile) << profile.error().text();
  EXPECT_TRUE(profile->ends_with("\\AppData\\Local\\Ordelt Tool\\browser")) << *profile;
}

} // namespace
} // namespace ordelt
