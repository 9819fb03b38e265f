// Diagnose and the startup check end to end: the real serial layer and port opener on the
// virtual board's pseudo-terminal, esptool as the stand-in run by the real runner. Capture
// times are shortened through the engine's members; one dry run goes through the executable.

#include "device/capture.hpp"
#include "support/engine_fixture.hpp"
#include "support/fake_esptool.hpp"
#include "support/run_tool.hpp"
#include "support/virtual_board.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ordelt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeEsptool;
using testing::readFile;
using testing::RecordedEvent;
using testing::VirtualBoard;

// Runs the diagnose and startup operations against a scripted board and checks the outcome, the
// emitted events and the files written to the operation directory. The fixture puts the real
// command runner and port opener into the engine through a hook, and a test that needs another
// capture time calls rebuild again with just that change. Device output is checked twice: as
// events, read through deviceLines, and as raw text in the capture file. The cancellation test
// calls captureSerial directly, and the last test starts the executable, which the fixture's hooks
// cannot reach.
constexpr const char* kBanner = "[Boot] Firmware 2026.3.4, env esp32s3-wt32";
// These two end where the variable reason begins, so tests match them as prefixes, not as whole
// lines.
constexpr const char* kReadLost = "Чтение порта прервано, повторяю подключение: ";
constexpr const char* kOpenLost = "Порт временно недоступен: ";

class DeviceConsoleTest : public testing::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    launcher = fake.writeLauncher();
    ::setenv("ORDELT_ESPTOOL", launcher.c_str(), 1);
    // The hook has to be in the list before rebuild runs. Tests that later rebuild with only a new
    // capture time still depend on the real port opener set here.
    setups.push_back([](EngineOptions& options) {
      options.run = runCommand;
      options.openPort = defaultPortOpener;
      // Long enough for a whole boot log even on a loaded machine.
      options.diagnoseCaptureTime = 2s;
      options.startupCaptureTime = 2s;
    });
    rebuild();
  }
  void TearDown() override {
    ::unsetenv("ORDELT_ESPTOOL");
    EngineFixture::TearDown();
  }

  // Keeps the order of the events and drops the tool's own progress messages, which carry other
  // levels.
  std::vector<std::string> deviceLines() {
    std::vector<std::string> lines;
    for (const RecordedEvent& e : eventsCopy()) {
      if (e.level == "device") lines.push_back(e.message);
    }
    return lines;
  }

  static std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }

  // With a start position of 0, rfind can match only at the beginning, so the prefix appearing
  // later in a line is not counted.
  static std::size_t countStartingWith(const std::vector<std::string>& lines,
                                       const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; }));
  }

  // The directory belongs to the base class, which is constructed before this member, so its path
  // is ready here.
  FakeEsptool fake{tmp.path()};
  std::string launcher;
};

TEST_F(DeviceConsoleTest, DiagnoseRecordsTheBoardAndReadsBothServiceRegions) {
  // Pieces of three bytes cut the Cyrillic letters; the log still arrives whole.
  VirtualBoard board(tmp.path(), R"({"chunk": 3, "chunk_delay_ms": 1,
                                     "steps": [{"boot": true}, {"can_timeout": true}]})");
  ASSERT_TRUE(board.ready()) << board.startError();

  // The request holds the operation, the port, the confirmation word and the dry-run flag.
  // Diagnose is given no confirmation word.
  ExecuteOutcome out = engine->execute(CancelToken(), {"diagnose", board.port(), "", false});
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_EQ(out.result.summary, "Диагностика завершена");
  EXPECT_EQ(out.result.target, "esp32s3-wt32");

  const std::string dir = out.result.operationDir;
  // The first two calls let esptool detect the chip; the reads then name it. With no_reset esptool
  // leaves the chip unreset after a read. The whole list is compared, so an extra, missing or
  // reordered call fails.
  const std::vector<std::vector<std::string>> expectedCalls = {
      {"--chip", "auto", "--port", board.port(), "chip_id"},
      {"--chip", "auto", "--port", board.port(), "flash_id"},
      {"--chip", "esp32s3", "--port", board.port(), "--after", "no_reset", "read_flash", "0x8000",
       "0xC00", dir + "/diagnostics-partition-table.bin"},
      {"--chip", "esp32s3", "--port", board.port(), "--after", "no_reset", "read_flash", "0xE000",
       "0x2000", dir + "/diagnostics-otadata.bin"},
  };
  EXPECT_EQ(fake.calls(), expectedCalls);
  // The sizes are the lengths requested above: 0xC00 is 3072 bytes and 0x2000 is 8192.
  EXPECT_EQ(fs::file_size(dir + "/diagnostics-partition-table.bin"), 3072u);
  EXPECT_EQ(fs::file_size(dir + "/diagnostics-otadata.bin"), 8192u);

  const std::vector<std::string> lines = deviceLines();
  EXPECT_EQ(count(lines, kBanner), 1u);
  EXPECT_EQ(count(lines, "[CAN] Шина запущена, 500 кбит/с"), 1u);
  EXPECT_EQ(count(lines, "[CAN] send_frame 0x123 ошибка: ESP_ERR_TIMEOUT"), 1u);
  const std::string serial = readFile(dir + "/diagnostics-serial.txt");
  // The capture file keeps the board's CR LF endings, while the device events compared above carry
  // none.
  EXPECT_NE(serial.find(std::string(kBanner) + "\r\n"), std::string::npos) << serial;
  EXPECT_NE(serial.find("[Sensor] Температура платы 36.6 °C\r\n"), std::string::npos);

  const nlohmann::json description = nlohmann::json::parse(readFile(dir + "/diagnostics.json"));
  std::vector<std::string> keys;
  for (const auto& item : description.items())
    keys.push_back(item.key());
  // The parsed object iterates in key order, so this list is alphabetical whatever the order in
  // the file. Comparing whole lists also catches an unexpected extra key.
  EXPECT_EQ(keys, (std::vector<std::string>{"createdUtc", "firmwareVersion", "port", "target"}));
  EXPECT_EQ(description["port"], board.port());
  EXPECT_EQ(description["target"], "esp32s3-wt32");
  EXPECT_EQ(description["firmwareVersion"], "2026.3.4");
}

// The scenario adds a CAN timeout after the boot on purpose: that message alone must not fail the
// check.
TEST_F(DeviceConsoleTest, StartupPassesForOneCleanBoot) {
  VirtualBoard board(tmp.path(), R"({"steps": [{"boot": true}, {"can_timeout": true}]})");
  ASSERT_TRUE(board.ready()) << board.startError();
  ExecuteOutcome out = engine->execute(CancelToken(), {"startup", board.port(), "", false});
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_EQ(out.result.summary, "Устройство запустилось без обнаруженных ошибок");
  EXPECT_TRUE(fake.calls().empty()); // the startup check needs no esptool
  const std::string log = readFile(out.result.operationDir + "/startup-serial.txt");
  EXPECT_NE(log.find(kBanner), std::string::npos) << log;
  EXPECT_EQ(eventsCopy().back(),
            (RecordedEvent{"success", "Устройство запустилось без обнаруженных ошибок", 5, 5}));
}

// Two boots inside one capture window are a restart, even though each of them is complete.
TEST_F(DeviceConsoleTest, StartupFailsForABootLoop) {
  VirtualBoard board(tmp.path(), R"({"steps": [{"boot": true}, {"boot": true}]})");
  ASSERT_TRUE(board.ready()) << board.startError();
  ExecuteOutcome out = engine->execute(CancelToken(), {"startup", board.port(), "", false});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "проверка запуска обнаружила повторный старт или ошибку прошивки");
  // The failed verdict does not hold back output: both banners still reach the operator as device
  // lines.
  EXPECT_EQ(count(deviceLines(), kBanner), 2u);
}

TEST_F(DeviceConsoleTest, ABoardThatVanishesAndReturnsIsFollowed) {
  // The line begun before the board drops off the bus is finished after it returns.
  VirtualBoard board(tmp.path(), R"({"replay": false, "steps": [
      {"text": "[App] old run, half "}, {"sleep_ms": 300}, {"vanish_ms": 400},
      {"text": "a line\r\n"}, {"boot": true}]})");
  ASSERT_TRUE(board.ready()) << board.startError();
  // About 300 ms pass before the drop and 400 ms while the board is away, which leaves roughly 2.3
  // s of the 3 s window for the boot log.
  rebuild([](EngineOptions& options) { options.startupCaptureTime = 3s; });
  ExecuteOutcome out = engine->execute(CancelToken(), {"startup", board.port(), "", false});
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_TRUE(board.waitForStatus("returned", 1s));

  const std::vector<std::string> lines = deviceLines();
  EXPECT_EQ(count(lines, "[App] old run, half a line"), 1u) << join(lines, "\n");
  EXPECT_EQ(count(lines, kBanner), 1u);
  EXPECT_EQ(countStartingWith(lines, kReadLost), 1u);
  // Opens fail while the board is away; each distinct reason is told once.
  const std::size_t openLost = countStartingWith(lines, kOpenLost);
  // Only a lower bound is fixed, because how many different reasons turn up depends on when the
  // retries fall.
  EXPECT_GE(openLost, 1u);
  std::vector<std::string> reasons;
  for (const std::string& l : lines) {
    if (l.rfind(kOpenLost, 0) == 0) reasons.push_back(l);
  }
  // std::unique compares neighbours only, so equal reasons must be brought together first. A, B, A
  // sorts to A, A, B, and unique would then return one position before the end.
  std::sort(reasons.begin(), reasons.end());
  EXPECT_EQ(std::unique(reasons.begin(), reasons.end()), reasons.end());

  const std::string log = readFile(out.result.operationDir + "/startup-serial.txt");
  // The file has to open with the joined line, so neither a line break nor a reconnect message may
  // be written between the two halves.
  EXPECT_EQ(log.rfind("[App] old run, half a line\r\n", 0), 0u) << log;
}

TEST_F(DeviceConsoleTest, APortThatNeverOpensFailsNamingTheCaptureTime) {
  rebuild([](EngineOptions& options) { options.startupCaptureTime = 1s; });
  // Nothing creates this name in the temporary directory, so every attempt to open it fails.
  const std::string port = tmp / "ttyNONE";
  ExecuteOutcome out = engine->execute(CancelToken(), {"startup", port, "", false});
  ASSERT_TRUE(out.error);
  const std::string prefix = "не удалось открыть " + port + " за 1s: ";
  ASSERT_EQ(out.error->text().rfind(prefix, 0), 0u) << out.error->text();
  const std::string reason = out.error->text().substr(prefix.size());
  EXPECT_FALSE(reason.empty());
  // The whole second of failed attempts yields a single device line, with the same reason that
  // ends the error text.
  EXPECT_EQ(deviceLines(), std::vector<std::string>{kOpenLost + reason});
}

TEST_F(DeviceConsoleTest, CancellingACaptureOnASilentBoardStopsWithinOneReadTimeout) {
  VirtualBoard board(tmp.path(), R"({"steps": []})");
  ASSERT_TRUE(board.ready()) << board.startError();
  auto [token, cancel] = CancelToken::withCancel(CancelToken());
  // The init capture gives the thread its own copy of the cancel function, which comes from a
  // structured binding.
  std::jthread canceller([&board, cancel = cancel] {
    // The result is ignored: if the port is not opened within 5 s, cancel is still called, and the
    // 3 s bound below then fails the test.
    board.waitForStatus("open 1", 5s);
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  Status ended = captureSerial(token, defaultPortOpener, board.port(), 10s, true,
                               tmp / "capture.txt", [](const std::string&) {});
  const auto took = std::chrono::steady_clock::now() - started;
  canceller.join();
  ASSERT_TRUE(ended);
  // The kind separates a cancelled capture from one that failed for another reason; running the
  // full 10 s would break the time bound.
  EXPECT_TRUE(ended->is(ErrorKind::kCancelled));
  EXPECT_LT(took, 3s);
}

TEST(DeviceConsoleCliTest, DryRunStartupFromTheCommandLine) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "home");
  fs::create_directories(tmp / "tmp");
  VirtualBoard board(tmp.path(), R"({"steps": [{"boot": true}]})");
  ASSERT_TRUE(board.ready()) << board.startError();
  FakeEsptool fake(tmp.path());
  // The environment points the home, configuration and temporary directories into the test's own
  // directory, so the user's real records are not touched.
  testing::ToolRun run = testing::runTool(
      ORDELT_TOOL_BINARY, {"--cli", "--operation", "startup", "--port", board.port(), "--dry-run"},
      {{"HOME", tmp / "home"},
       {"XDG_CONFIG_HOME", tmp / "config"},
       {"TMPDIR", tmp / "tmp"},
       {"ORDELT_ESPTOOL", fake.writeLauncher()}});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");

  const fs::path root = fs::path(tmp / "config") / "Ordelt Tool" / "diagnostics";
  std::vector<fs::path> dirs;
  for (const auto& session : fs::directory_iterator(root)) {
    for (const auto& op : fs::directory_iterator(session.path())) {
      // A session directory holds log files next to its operation directories, so plain files are
      // passed over.
      if (op.is_directory()) dirs.push_back(op.path());
    }
  }
  ASSERT_EQ(dirs.size(), 1u);
  const fs::path opDir = dirs[0];
  const std::string summary =
      "DRY RUN: сценарий проверки запуска завершен без обращения к устройству";
  // The whole output is compared, so any added progress line breaks this test. The summary appears
  // twice, first as the success event and then as the final result.
  EXPECT_EQ(run.out, "[info] Сессия: " + opDir.parent_path().string() + "\n" +
                         "[info] Операция: " + opDir.string() + "\n" +
                         "[info] Перезапускаю контроллер\n"
                         "[info] Собираю стартовый лог\n"
                         "[info] Проверяю стартовый лог\n"
                         "[success] " +
                         summary + "\n" + summary + "\n");
  // The dry run writes a made-up log of the banner and a separator, with bare line feeds instead
  // of a board's CR LF.
  EXPECT_EQ(readFile(opDir / "startup-serial.txt"),
            std::string(kBanner) + "\n==============================\n");
  // The mask leaves the nine permission bits; the expected mode is 0600.
  EXPECT_EQ(fs::status(opDir / "startup-serial.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A dry run never opens the port, and runs no esptool.
  EXPECT_FALSE(board.waitForStatus("open 1", 200ms));
  EXPECT_TRUE(fake.calls().empty());
}

} // namespace
} // namespace ordelt
