// The support archive as the page asks for it, and showing an archive again.

#include "app/app.hpp"
#include "core/text.hpp"
#include "engine/engine.hpp"
#include "support/app_fixture.hpp"
#include "support/engine_fixture.hpp"
#include "support/recording_shell.hpp"
#include "support/virtual_board.hpp"
#include "support/zip_inspect.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace ordelt {
namespace {

namespace fs = std::filesystem;
using testing::RecordingShell;
using testing::TempDir;

// Replaces the file manager with a recorder, so the tests can see which paths would have been
// shown without opening anything. The shell passed to startup records the events and log lines
// that the tests compare.
class AppArchiveTest : public testing::ScriptedAppTest {
 protected:
  void SetUp() override {
    ScriptedAppTest::SetUp();
    app->revealPath = [this](const std::string& path) -> Status {
      std::lock_guard lock(mu);
      revealed.push_back(path);
      // A Status holds an error or nothing, so nullopt means success, and EXPECT_FALSE on a Status
      // elsewhere in these tests asserts that the call worked.
      return revealFails ? Status(Error("не удалось открыть Проводник: start gdbus: No such "
                                        "file or directory"))
                         : std::nullopt;
    };
    app->startup(shell);
  }
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::mutex mu;
  std::vector<std::string> revealed;
  // Read at each reveal, not when the callback is installed, so a test can switch the failure on
  // after SetUp or halfway through.
  bool revealFails = false;
};

// With a working file manager, one call has to leave the archive beside its session directory,
// show it once and announce it once.
TEST_F(AppArchiveTest, BuildsRevealsAndAnnounces) {
  Result<SupportArchive> archive = app->CreateSupportArchive();
  ASSERT_TRUE(archive) << archive.error().text();
  const std::string session = app->engine()->records().currentSessionDir();
  EXPECT_EQ(archive->path, session + ".zip");
  EXPECT_EQ(archive->sessionDir, session);
  EXPECT_TRUE(archive->opened);
  EXPECT_TRUE(fs::exists(archive->path));
  EXPECT_EQ(revealed, std::vector<std::string>{archive->path});
  // The event must carry the same record that the call returned, so the expected payload is built
  // from the result itself.
  const std::string record = writeJson(toJson(*archive), JsonStyle::kCompact);
  EXPECT_EQ(shell->named("archive:ready"), std::vector<std::string>{record});
  // The key is left out altogether when the reveal worked, not sent as an empty string.
  EXPECT_EQ(record.find("openError"), std::string::npos);
}

// A reveal that fails does not fail the build: the call still succeeds and the archive is still
// announced, with the reason in openError and opened set to false.
TEST_F(AppArchiveTest, FileManagerThatCannotStartStillGivesTheArchive) {
  revealFails = true;
  Result<SupportArchive> archive = app->CreateSupportArchive();
  ASSERT_TRUE(archive) << archive.error().text();
  EXPECT_FALSE(archive->opened);
  EXPECT_EQ(archive->openError,
            "не удалось открыть Проводник: start gdbus: No such file or directory");
  EXPECT_TRUE(fs::exists(archive->path));
  EXPECT_EQ(shell->named("archive:ready"),
            std::vector<std::string>{writeJson(toJson(*archive), JsonStyle::kCompact)});
  const std::string logLine = "failed to reveal support archive " + archive->path +
                              ": не удалось открыть Проводник: start gdbus: No such file or "
                              "directory";
  // Comparing the whole list also proves that the failure is logged once and that no other error
  // is logged.
  EXPECT_EQ(shell->errors(), std::vector<std::string>{logLine});
  // The same line must reach the log kept in the session directory, not just the shell.
  EXPECT_NE(testing::readFile(archive->sessionDir + "/session.log").find(logLine),
            std::string::npos);
}

TEST_F(AppArchiveTest, RefusedWhileADeviceOperationRuns) {
  std::atomic<bool> probing = false;
  // The scripted chip_id step raises the flag and then blocks until its token is done, which holds
  // the erase operation open for as long as the test needs it.
  runner.on("chip_id", {"", std::nullopt, [&probing](const CancelToken& token) {
                          probing = true;
                          testing::blockUntilDone(token);
                        }});
  std::thread operation([this] { app->RunOperation({"erase", "/dev/ttyUSB0", "ERASE", false}); });
  // Without this wait the archive could be requested before the operation had begun, and it would
  // then not be refused.
  ASSERT_TRUE(testing::waitForFlag(probing));
  Result<SupportArchive> refused = app->CreateSupportArchive();
  // Cancelling releases the blocked chip_id step so that the join can return. The refusal was
  // captured before this, while the operation was still running.
  app->CancelOperation();
  operation.join();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "дождитесь завершения текущей операции");
  EXPECT_TRUE(shell->named("archive:ready").empty());
}

TEST_F(AppArchiveTest, FailedBuildIsWrappedAndNotAnnounced) {
  const std::string session = app->engine()->records().currentSessionDir();
  // Uses up the names the archive could take, so the build fails while looking for a free one,
  // before there is anything to show or announce.
  testing::takeEveryArchiveName(session);
  Result<SupportArchive> failed = app->CreateSupportArchive();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "не удалось собрать архив сессии: не удалось подобрать уникальное имя архива");
  EXPECT_TRUE(shell->named("archive:ready").empty());
  EXPECT_TRUE(revealed.empty());
}

// Only an archive this program could have built is shown: a regular ".zip" file below the
// diagnostics root, reached without links, "." or "..". Everything else gets one text, so the
// bridge tells nothing about files elsewhere.
TEST_F(AppArchiveTest, RevealArchiveShowsOnlyArchivesUnderTheDiagnosticsRoot) {
  const std::string root = tmp / "root";
  const std::string session = app->engine()->records().currentSessionDir();
  // Cases below depend on the session lying directly under the root: session + "/../a.zip" then
  // leads to the real root/a.zip, so its refusal is due to the dot-dot and not to a missing file.
  ASSERT_EQ(fs::path(session).parent_path(), fs::path(root));
  std::ofstream(root + "/a.zip") << "PK";
  std::ofstream(session + "/inner.ZIP") << "PK";
  fs::create_directories(root + "/folder.zip");
  std::ofstream(root + "/notes.txt") << "x";
  std::ofstream(root + "/zip") << "x";
  std::ofstream(tmp / "outside.zip") << "PK";
  fs::create_directories(tmp / "elsewhere");
  std::ofstream(tmp / "elsewhere/x.zip") << "PK";
  fs::create_symlink("/etc/passwd", root + "/system.zip");
  // The target is an archive that is accepted under its own path, so this one can be refused only
  // for being a link.
  fs::create_symlink(root + "/a.zip", root + "/alias.zip");
  fs::create_symlink(tmp / "elsewhere", root + "/linked");
  fs::create_symlink(session, root + "/session-link");
  const std::string refused = "указанный путь не является ZIP-архивом из каталога диагностики";
  // Refused paths are mostly near misses that break one condition: folder.zip has the right name
  // but is a directory, and "zip" is a regular file without the dot. The upper-case inner.ZIP
  // shows that the case of the extension does not matter.
  struct Case {
    const char* name;
    std::string path;
    std::string error; // empty: accepted and shown as trimmed
  } cases[] = {
      {"in the root", root + "/a.zip", ""},
      {"in a session, upper case", session + "/inner.ZIP", ""},
      {"surrounding space", "  " + root + "/a.zip\t", ""},
      {"doubled slash", root + "//a.zip", ""},
      {"empty", "", "путь к архиву не указан"},
      {"blank", "   ", "путь к архиву не указан"},
      {"outside the root", tmp / "outside.zip", refused},
      {"the root itself", root, refused},
      {"symlink to a system file", root + "/system.zip", refused},
      {"symlink to an archive in the root", root + "/alias.zip", refused},
      {"symlinked directory to outside", root + "/linked/x.zip", refused},
      {"symlinked directory inside", root + "/session-link/inner.ZIP", refused},
      {"relative", "root/a.zip", refused},
      {"bare name", "a.zip", refused},
      {"directory", root + "/folder.zip", refused},
      {"missing", root + "/absent.zip", refused},
      {"missing directory", root + "/absent/a.zip", refused},
      {"not a zip", root + "/notes.txt", refused},
      {"no extension", root + "/zip", refused},
      {"dot-dot out of the root", root + "/../outside.zip", refused},
      {"dot-dot back into the root", session + "/../a.zip", refused},
      {"dot", root + "/./a.zip", refused},
      {"trailing slash", root + "/a.zip/", refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder keeps adding to its list, so each case starts with an empty one.
    revealed.clear();
    Status result = app->RevealArchive(c.path);
    if (c.error.empty()) {
      EXPECT_FALSE(result) << result->text();
      // Only the surrounding space is removed: "  <root>/a.zip\t" is shown as "<root>/a.zip",
      // while the doubled slash in "<root>//a.zip" is passed on as given.
      EXPECT_EQ(revealed, std::vector<std::string>{trimSpace(c.path)});
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->text(), c.error);
      EXPECT_TRUE(revealed.empty());
    }
  }
  // The file manager's own failure comes back unchanged.
  revealFails = true;
  Status failed = app->RevealArchive(root + "/a.zip");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text(), "не удалось открыть Проводник: start gdbus: No such file or directory");
}

// The archive the page was just given is the one it asks to see again.
TEST_F(AppArchiveTest, RevealArchiveShowsABuiltArchive) {
  Result<SupportArchive> archive = app->CreateSupportArchive();
  ASSERT_TRUE(archive) << archive.error().text();
  // Building the archive has already shown it once; clearing leaves only what RevealArchive does.
  revealed.clear();
  EXPECT_FALSE(app->RevealArchive(archive->path));
  EXPECT_EQ(revealed, std::vector<std::string>{archive->path});
}

// The program going away while the session is packed ends the packing: no archive and no
// temporary file are left, and the record says the archive was not built.
TEST(AppArchiveShutdown, EndsThePackingAndLeavesNoTemporaryFile) {
  TempDir tmp;
  testing::ScopedEnv tempDir(testing::kTempDirVariable, tmp.path());
  testing::ScriptedRunner runner;
  // Starts as null because the engine's options are set up before the app pointer exists. Until it
  // is stored below, the callback only passes messages on.
  std::atomic<App*> shuttingDown{nullptr};
  auto app = testing::appWithScriptedEngine(tmp / "root", runner, [&](EngineOptions& options) {
    // The init-capture copies the previous callback before the assignment replaces it, so the
    // wrapper forwards to the old one and not to itself.
    options.emit = [emit = options.emit, &shuttingDown](
                       const std::string& level, const std::string& message, int step, int total) {
      // Shutdown is triggered by the progress message that announces the packing, which ties it to
      // that moment without sleeps or guessed timing.
      if (message == "Упаковываю сессию в ZIP") {
        if (App* target = shuttingDown.load()) target->shutdown();
      }
      if (emit) emit(level, message, step, total);
    };
  });
  ASSERT_NE(app->engine(), nullptr);
  std::vector<std::string> revealed;
  testing::startRecordingReveals(*app, revealed);
  shuttingDown = app.get();

  Result<SupportArchive> built = app->CreateSupportArchive();
  ASSERT_FALSE(built);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // cause after it open.
  EXPECT_EQ(built.error().text().rfind("не удалось собрать архив сессии: ", 0), 0u)
      << built.error().text();
  EXPECT_TRUE(revealed.empty());
  const std::string session = app->engine()->records().currentSessionDir();
  // Searches the whole root, session directories included, because a leftover could lie beside a
  // session as well as inside it.
  for (const auto& entry : fs::recursive_directory_iterator(tmp / "root")) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.ends_with(".zip") || name.ends_with(".partial")) << entry.path();
  }
  // The check inside the loop would pass unnoticed if no directory ended in "_support", so the
  // flag proves that a record was really read.
  bool recorded = false;
  for (const auto& entry : fs::directory_iterator(session)) {
    if (!entry.path().filename().string().ends_with("_support")) continue;
    const std::string record = testing::readFile(entry.path() / "operation.json");
    EXPECT_NE(record.find("\"success\": false"), std::string::npos) << record;
    recorded = true;
  }
  EXPECT_TRUE(recorded);
}

TEST(AppArchiveWithoutEngine, RevealArchiveRefusesEverything) {
  TempDir tmp;
  auto app = App::NewApp(
      [](EmitFn) -> Result<std::unique_ptr<operationEngine>> { return fail("no manifest"); });
  std::ofstream(tmp / "a.zip") << "PK";
  bool shown = false;
  app->revealPath = [&](const std::string&) -> Status {
    shown = true;
    return std::nullopt;
  };
  Status result = app->RevealArchive(tmp / "a.zip");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text(), "указанный путь не является ZIP-архивом из каталога диагностики");
  EXPECT_FALSE(shown);
}

TEST_F(AppArchiveTest, RevealOfAnEmptyPathReportsItInTheRecord) {
  // This lower-case variant returns a whole SupportArchive instead of a Status, so the refusal
  // arrives in openError with opened false, and the current session directory is still filled in.
  const SupportArchive record = app->revealArchive("");
  EXPECT_FALSE(record.opened);
  EXPECT_EQ(record.openError, "путь к архиву не указан");
  EXPECT_EQ(record.sessionDir, app->engine()->records().currentSessionDir());
  EXPECT_TRUE(revealed.empty());
}

TEST_F(AppArchiveTest, OpenMonitorIsClosedFirstAndItsRecordIsInside) {
  // The board sends one line and then sleeps for five seconds, which leaves the monitor open and
  // idle when the archive is requested.
  testing::VirtualBoard board(tmp.path(), R"({"steps": [{"line": "boot"}, {"sleep_ms": 5000}]})");
  ASSERT_TRUE(board.ready()) << board.startError();
  ASSERT_FALSE(app->Connect(board.port(), 115200));
  // Waiting for the first data makes sure the monitor is really reading before the archive has to
  // close it.
  ASSERT_TRUE(shell->waitForEvents("serial:data", 1));

  Result<SupportArchive> archive = app->CreateSupportArchive();
  ASSERT_TRUE(archive) << archive.error().text();

  // The page hears the monitor close before the archive is announced.
  std::vector<std::string> order;
  for (const testing::Emitted& e : shell->events()) {
    if (e.name == "serial:connection" || e.name == "archive:ready") order.push_back(e.name);
  }
  // The first connection event comes from Connect and the second from the close, which has to come
  // before archive:ready.
  EXPECT_EQ(order,
            (std::vector<std::string>{"serial:connection", "serial:connection", "archive:ready"}));
  // The closing event resets the device and the rate too: 115200 from Connect becomes 0.
  EXPECT_EQ(shell->named("serial:connection").back(),
            R"({"connected":false,"device":"","baudRate":0})");

  std::string monitorRecord;
  for (const auto& entry : fs::directory_iterator(archive->sessionDir)) {
    if (entry.path().filename().string().ends_with("_monitor")) {
      // Kept relative to the session directory, because the same string is used below to open the
      // file on disk and to match an entry name in the archive.
      monitorRecord = entry.path().filename().string() + "/operation.json";
    }
  }
  ASSERT_FALSE(monitorRecord.empty());
  const std::string record = testing::readFile(archive->sessionDir + "/" + monitorRecord);
  // A monitor closed by the archive request counts as finished normally, not as a failed
  // operation.
  EXPECT_NE(record.find("\"success\": true"), std::string::npos) << record;
  std::string why;
  // A null result means the archive could not be inspected, and why then gives the reason for the
  // failure message.
  const nlohmann::json inside = testing::inspectZip(archive->path, &why);
  ASSERT_FALSE(inside.is_null()) << why;
  bool found = false;
  for (const auto& entry : inside.at("entries"))
    found = found || entry.at("name") == monitorRecord;
  EXPECT_TRUE(found) << inside.dump();
}

// Creating an archive without an engine gives one fixed text; the factory's own error, here the
// damaged manifest, is not part of it.
TEST(AppArchiveWithoutEngine, AnswersResourcesNotLoaded) {
  auto app = App::NewApp([](EmitFn) -> Result<std::unique_ptr<operationEngine>> {
    return fail("манифест поврежден: syntax error");
  });
  Result<SupportArchive> refused = app->CreateSupportArchive();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "ресурсы Ordelt Tool не загружены");
}

} // namespace
} // namespace ordelt
