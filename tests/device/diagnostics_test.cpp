/*
 * Checks diagnose() and the engine's startup check against a scripted serial board and a recording
 * command runner, comparing the events, files, file modes and results they leave. SetUp rebuilds
 * the engine with the fake port, short capture windows and a fixed clock, so that timestamps and
 * event lists can be compared exactly. A test scripts the board or the runner first, then calls
 * the engine, directly or through execute(), and reads back the operation directory. Events and
 * phases pile up across runs under the mutex mu, so a test that compares them after a second run
 * clears them first.
 */
#include "device/diagnose.hpp"
#include "support/engine_fixture.hpp"
#include "support/fake_serial_port.hpp"
#include "support/file_mode.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace ordelt {
namespace {

using namespace std::chrono_literals;
using testing::FakeSerialBoard;
using testing::modeOf;
using testing::readFile;
using testing::RecordedEvent;

constexpr const char* kPort = "/dev/ttyFAKE0";
// Shared by the failing verdicts: a second start, a missing or short separator, a brownout and a
// silent board give this one text, so the tests tell the cases apart by their traces and not by
// the message.
constexpr const char* kStartupFailure =
    "проверка запуска обнаружила повторный старт или ошибку прошивки";
constexpr const char* kStartupSummary = "Устройство запустилось без обнаруженных ошибок";
constexpr const char* kStartupDrySummary =
    "DRY RUN: сценарий проверки запуска завершен без обращения к устройству";

std::vector<std::string> fileNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // The directory is listed in no particular order, so the names are sorted for comparison with
  // fixed lists. Expected lists must follow byte order: "diagnostics-serial.txt" comes before
  // "diagnostics.json" because '-' (0x2D) sorts below '.' (0x2E).
  std::sort(names.begin(), names.end());
  return names;
}

class DiagnosticsTest : public testing::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // Kept in setups so that a later rebuild() with a change of its own still gets the fake port
    // and the fixed clock. That change is applied on top: one test replaces just the capture time,
    // another just the port opener.
    setups.push_back([this](EngineOptions& options) {
      options.openPort = board.opener();
      options.diagnoseCaptureTime = 300ms;
      options.startupCaptureTime = 300ms;
      options.now = [this] { return fixedNow; };
    });
    rebuild();
    for (const FirmwareTarget& t : engine->manifest().targets) {
      if (t.id == "esp32s3-wt32") target = t;
    }
    ASSERT_FALSE(target.id.empty());
    // The startup check counts this line as one start. It takes the version from the manifest, so
    // the tests need no edit when the version changes.
    banner = "[Boot] Firmware " + engine->manifest().firmwareVersion + ", env esp32s3-wt32";
  }

  // A fresh, empty operation directory.
  std::string newDir() {
    const std::string dir = tmp / ("op-" + std::to_string(dirCount++));
    std::filesystem::create_directories(dir);
    return dir;
  }

  // The board prints `log` once, right after the port opens.
  void boardPrints(const std::string& log) {
    board.script({{std::nullopt, {{log, std::nullopt}}}});
  }

  std::vector<RecordedEvent> eventsWithout(const std::string& level) {
    std::vector<RecordedEvent> out;
    for (const RecordedEvent& e : eventsCopy()) {
      if (e.level != level) out.push_back(e);
    }
    return out;
  }

  FakeSerialBoard board;
  FirmwareTarget target;
  std::string banner;
  WallClock::time_point fixedNow =
      std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 5h + 6min + 7s;
  int dirCount = 0;
};

TEST_F(DiagnosticsTest, DiagnoseRecordsTheLogReadsTheServiceRegionsAndDescribesTheBoard) {
  const std::string dir = newDir();
  boardPrints(banner + "\n[I] ready\n");
  Status failed =
      diagnose(CancelToken(), engine->deviceOperation("/opt/esptool", false, kPort, dir), target);
  ASSERT_FALSE(failed) << failed->text();

  // Both reads pass --after no_reset and go to separate files. The first covers 0xC00 = 3072 bytes
  // from 0x8000, so it ends at 0x8C00, below the start of the second at 0xE000.
  const std::vector<std::string> partitionRead = {
      "--chip",   "esp32s3",    "--port", kPort,   "--after",
      "no_reset", "read_flash", "0x8000", "0xC00", dir + "/diagnostics-partition-table.bin"};
  const std::vector<std::string> otadataRead = {
      "--chip",   "esp32s3",    "--port", kPort,    "--after",
      "no_reset", "read_flash", "0xE000", "0x2000", dir + "/diagnostics-otadata.bin"};
  EXPECT_EQ(runner.calls(), (std::vector<std::vector<std::string>>{partitionRead, otadataRead}));

  // Progress events carry their step out of 5, while the command events carry 0 of 0 because they
  // belong to no step. They also show plain "esptool" instead of the /opt/esptool path that is
  // run.
  const std::vector<RecordedEvent> expected = {
      {"info", "Собираю лог устройства", 3, 5},
      {"device", banner, 3, 5},
      {"device", "[I] ready", 3, 5},
      {"info", "Читаю служебные области flash", 4, 5},
      {"command", "esptool " + join(partitionRead, " "), 0, 0},
      {"command", "esptool " + join(otadataRead, " "), 0, 0},
  };
  EXPECT_EQ(eventsCopy(), expected);

  EXPECT_EQ(readFile(dir + "/diagnostics-serial.txt"), banner + "\n[I] ready\n");
  EXPECT_EQ(readFile(dir + "/diagnostics.json"), "{\n"
                                                 "  \"createdUtc\": \"2026-03-04T05:06:07Z\",\n"
                                                 "  \"firmwareVersion\": \"" +
                                                     engine->manifest().firmwareVersion +
                                                     "\",\n"
                                                     "  \"port\": \"/dev/ttyFAKE0\",\n"
                                                     "  \"target\": \"esp32s3-wt32\"\n"
                                                     "}");
  EXPECT_EQ(modeOf(dir + "/diagnostics.json"), 0600u);
  EXPECT_EQ(modeOf(dir + "/diagnostics-serial.txt"), 0600u);
  // The stand-in runner writes no .bin files; nothing else (no temporary file) is left behind.
  EXPECT_EQ(fileNames(dir),
            (std::vector<std::string>{"diagnostics-serial.txt", "diagnostics.json"}));
  // Diagnose never resets the board.
  EXPECT_TRUE(board.calls("DTR").empty());
  EXPECT_TRUE(board.calls("RTS").empty());
}

TEST_F(DiagnosticsTest, DiagnoseStopsAtTheFirstFailedRead) {
  const std::string dir = newDir();
  // Makes read_flash fail; the single recorded call then shows that the second read was not tried.
  // The serial log is saved before the reads and survives, whereas the JSON description comes
  // after them and is missing.
  runner.on("read_flash", {"", Error("exit status 2"), nullptr});
  Status failed =
      diagnose(CancelToken(), engine->deviceOperation("/opt/esptool", false, kPort, dir), target);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text(), "esptool завершился с ошибкой: exit status 2");
  EXPECT_EQ(runner.calls().size(), 1u);
  EXPECT_EQ(fileNames(dir), std::vector<std::string>{"diagnostics-serial.txt"});
}

TEST_F(DiagnosticsTest, DiagnoseEndsWhenThePortNeverOpens) {
  // The limit is rounded to whole seconds in the message: 600 ms reads as 1s, whereas the 300 ms
  // from SetUp reads as 0s, as in the startup capture failure below.
  rebuild([](EngineOptions& options) { options.diagnoseCaptureTime = 600ms; });
  const std::string dir = newDir();
  board.failWhenExhausted("no such file or directory");
  Status failed =
      diagnose(CancelToken(), engine->deviceOperation("/opt/esptool", false, kPort, dir), target);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text(),
            std::string("не удалось открыть ") + kPort + " за 1s: no such file or directory");
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_FALSE(std::filesystem::exists(dir + "/diagnostics.json"));
}

TEST_F(DiagnosticsTest, DryRunDiagnoseWritesOnlyTheSampleLogAndTheDescription) {
  const std::string dir = newDir();
  Status failed =
      diagnose(CancelToken(), engine->deviceOperation("esptool", true, kPort, dir), target);
  ASSERT_FALSE(failed) << failed->text();
  EXPECT_EQ(fileNames(dir),
            (std::vector<std::string>{"diagnostics-serial.txt", "diagnostics.json"}));
  EXPECT_EQ(readFile(dir + "/diagnostics-serial.txt"), banner + "\n");
  EXPECT_EQ(modeOf(dir + "/diagnostics-serial.txt"), 0600u);
  EXPECT_EQ(modeOf(dir + "/diagnostics.json"), 0600u);
  EXPECT_TRUE(board.openRequests().empty());
  EXPECT_TRUE(runner.calls().empty());
  const auto recorded = eventsCopy();
  EXPECT_EQ(std::count(recorded.begin(), recorded.end(),
                       RecordedEvent{"warning", "DRY RUN: команда пропущена", 0, 0}),
            2);
}

struct StartupCase {
  const char* name;
  std::string log; // after the banner placeholder is filled in
  bool passes;
};

// Passing takes exactly one banner, a separator of at least 20 '=' characters and no brownout
// line. The cases break one rule at a time where they can: 20 characters pass and 19 fail, and two
// complete starts fail on the count alone. A CAN send timeout is excused although its text reports
// an error, but it excuses no other line, as the brownout case shows.
TEST_F(DiagnosticsTest, StartupVerdictFollowsTheThreeCriteria) {
  const std::string separator = "====================";
  const std::string can = "[I][CAN] send_frame 0x101 ошибка: ESP_ERR_TIMEOUT";
  const StartupCase cases[] = {
      {"one start with separator and an excused CAN line",
       banner + "\n" + separator + "\n" + can + "\n[I] ready\n", true},
      {"two starts", banner + "\n" + separator + "\n" + banner + "\n" + separator + "\n", false},
      {"no separator", banner + "\n[I] ready\n", false},
      {"a shorter separator", banner + "\n===================\n", false},
      {"brownout", banner + "\n" + separator + "\n" + can + "\nBrownout detector was triggered\n",
       false},
      {"no start at all", separator + "\n", false},
      {"silent board", "", false},
  };
  for (const StartupCase& c : cases) {
    SCOPED_TRACE(c.name);
    boardPrints(c.log);
    OperationResult soFar;
    soFar.kind = "startup";
    soFar.operationDir = newDir();
    ExecuteOutcome out = engine->startupCheck(CancelToken(), {"startup", kPort, "", false}, soFar);
    EXPECT_EQ(readFile(soFar.operationDir + "/startup-serial.txt"), c.log);
    if (c.passes) {
      ASSERT_FALSE(out.error) << out.error->text();
      EXPECT_TRUE(out.result.success);
      EXPECT_EQ(out.result.summary, kStartupSummary);
    } else {
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.error->text(), kStartupFailure);
      EXPECT_FALSE(out.result.success);
      EXPECT_EQ(out.result.summary, "");
    }
    EXPECT_EQ(out.result.operationDir, soFar.operationDir);
  }
}

TEST_F(DiagnosticsTest, StartupResetsTheBoardAndNumbersItsStepsByKind) {
  // The dry run writes a sample log of its own, and the file comparison below holds it against
  // this separator, so the length has to match that sample exactly. A real run passes with 20
  // characters as well.
  const std::string separator = "==============================";
  struct KindCase {
    const char* kind;
    // A startup operation gives reset, capture and verdict steps 2, 3 and 4. Within a flash
    // operation the whole check is the last step, so all three report 5 of 5.
    int reset, capture, verdict;
  };
  for (const KindCase& k : {KindCase{"startup", 2, 3, 4}, KindCase{"flash", 5, 5, 5}}) {
    for (bool dryRun : {false, true}) {
      SCOPED_TRACE(std::string(k.kind) + (dryRun ? " dry" : ""));
      {
        std::lock_guard lock(mu);
        events.clear();
        phases.clear();
      }
      // A new board for each pass starts with no recorded calls; with a shared one, the dry run's
      // check for no open requests would see the port opened by the real run before it. The engine
      // is rebuilt in each pass to take the new opener.
      FakeSerialBoard fresh;
      rebuild([&fresh](EngineOptions& options) { options.openPort = fresh.opener(); });
      fresh.script({{std::nullopt, {{banner + "\n" + separator + "\n", std::nullopt}}}});
      OperationResult soFar;
      soFar.kind = k.kind;
      soFar.operationDir = newDir();
      ExecuteOutcome out = engine->startupCheck(CancelToken(), {k.kind, kPort, "", dryRun}, soFar);
      ASSERT_FALSE(out.error) << out.error->text();
      const std::string summary = dryRun ? kStartupDrySummary : kStartupSummary;
      EXPECT_EQ(out.result.summary, summary);

      std::vector<RecordedEvent> expected = {
          {"info", "Перезапускаю контроллер", k.reset, 5},
          {"info", "Собираю стартовый лог", k.capture, 5},
      };
      if (!dryRun) {
        expected.push_back({"device", banner, k.capture, 5});
        expected.push_back({"device", separator, k.capture, 5});
      }
      expected.push_back({"info", "Проверяю стартовый лог", k.verdict, 5});
      expected.push_back({"success", summary, 5, 5});
      EXPECT_EQ(eventsCopy(), expected);
      EXPECT_EQ(phasesCopy(), std::vector<std::string>{"startup"});

      EXPECT_EQ(readFile(soFar.operationDir + "/startup-serial.txt"),
                banner + "\n" + separator + "\n");
      EXPECT_EQ(modeOf(soFar.operationDir + "/startup-serial.txt"), 0600u);
      if (dryRun) {
        EXPECT_TRUE(fresh.openRequests().empty());
      } else {
        std::vector<std::string> lines;
        for (const auto& c : fresh.calls()) {
          if (c.what == "DTR" || c.what == "RTS") lines.push_back(c.what + (c.level ? "+" : "-"));
        }
        // DTR is released first and RTS is then pulsed. On the usual ESP32 auto-reset wiring RTS
        // holds the chip in reset, and a released DTR lets it start the application instead of the
        // serial bootloader.
        EXPECT_EQ(lines, (std::vector<std::string>{"DTR-", "RTS+", "RTS-"}));
      }
    }
  }
}

TEST_F(DiagnosticsTest, StartupCaptureFailureLeavesTheResultAsItWas) {
  board.failWhenExhausted("busy");
  OperationResult soFar;
  soFar.kind = "flash";
  soFar.target = "esp32s3-wt32";
  soFar.operationDir = newDir();
  ExecuteOutcome out = engine->startupCheck(CancelToken(), {"flash", kPort, "FLASH", false}, soFar);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), std::string("не удалось открыть ") + kPort + " за 0s: busy");
  EXPECT_FALSE(out.result.success);
  EXPECT_EQ(out.result.target, "esp32s3-wt32");
  EXPECT_EQ(out.result.summary, "");
  // A capture file that is already there is that file's error, and it is left untouched.
  ExecuteOutcome again =
      engine->startupCheck(CancelToken(), {"flash", kPort, "FLASH", false}, soFar);
  ASSERT_TRUE(again.error);
  // The first call created the file before its port failed to open, so this one stops there and
  // reports the file instead of "busy".
  EXPECT_EQ(again.error->text(), "open " + soFar.operationDir + "/startup-serial.txt: File exists");
}

TEST_F(DiagnosticsTest, DiagnoseAndStartupRunThroughExecute) {
  boardPrints(banner + "\n[I] ready\n");
  // The spaces and the capital letter show that execute() trims kind and port and lowers the case
  // of the kind. The request names no target, yet the result has one, since diagnose includes a
  // probe phase.
  ExecuteOutcome diagnosed =
      engine->execute(CancelToken(), {" Diagnose ", " /dev/ttyFAKE0 ", "", false});
  ASSERT_FALSE(diagnosed.error) << diagnosed.error->text();
  EXPECT_TRUE(diagnosed.result.success);
  EXPECT_EQ(diagnosed.result.summary, "Диагностика завершена");
  EXPECT_EQ(diagnosed.result.target, "esp32s3-wt32");
  EXPECT_EQ(fileNames(diagnosed.result.operationDir),
            (std::vector<std::string>{"diagnostics-serial.txt", "diagnostics.json",
                                      "operation.json", "operation.log"}));
  EXPECT_EQ(phasesCopy(), (std::vector<std::string>{"prepare", "probe", "diagnose", "finish"}));
  const std::string operationLog = readFile(diagnosed.result.operationDir + "/operation.log");
  EXPECT_NE(operationLog.find("[device] [I] ready\n"), std::string::npos) << operationLog;

  {
    std::lock_guard lock(mu);
    events.clear();
    phases.clear();
  }
  boardPrints(banner + "\n====================\n");
  ExecuteOutcome started = engine->execute(CancelToken(), {"startup", kPort, "", false});
  ASSERT_FALSE(started.error) << started.error->text();
  EXPECT_TRUE(started.result.success);
  EXPECT_EQ(started.result.summary, kStartupSummary);
  EXPECT_EQ(started.result.target, "");
  EXPECT_EQ(phasesCopy(), (std::vector<std::string>{"prepare", "startup", "finish"}));
  std::vector<int> steps;
  for (const RecordedEvent& e : eventsCopy())
    steps.push_back(e.step);
  // Two events of step 1 precede the reset at step 2. Step 3 has three: the capture notice, the
  // banner and the separator. The verdict is step 4 and the success message step 5.
  EXPECT_EQ(steps, (std::vector<int>{1, 1, 2, 3, 3, 3, 4, 5}));
  EXPECT_EQ(fileNames(started.result.operationDir),
            (std::vector<std::string>{"operation.json", "operation.log", "startup-serial.txt"}));
}

TEST_F(DiagnosticsTest, AFailedStartupThroughExecuteIsReportedWithItsText) {
  // The second banner alone makes this a repeated start; no separator follows it.
  boardPrints(banner + "\n====================\n" + banner + "\n");
  ExecuteOutcome out = engine->execute(CancelToken(), {"startup", kPort, "", false});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), kStartupFailure);
  EXPECT_EQ(eventsCopy().back(),
            (RecordedEvent{"error", std::string("Операция завершилась ошибкой: ") + kStartupFailure,
                           0, 0}));
}

} // namespace
} // namespace ordelt
