// The erase operation from the command line, as a technician's script runs it: the built
// executable, the esptool stand-in as esptool, records in a throwaway configuration directory.

#include "support/fake_esptool.hpp"
#include "support/run_tool.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ordelt {
namespace {

namespace fs = std::filesystem;
using testing::FakeEsptool;
using testing::readFile;
using testing::TempDir;

class EraseEndToEnd : public ::testing::Test {
 protected:
  // Creates the home and temporary directories but not the configuration directory, which is left
  // for the program to create.
  void SetUp() override {
    fs::create_directories(tmp / "home");
    fs::create_directories(tmp / "tmp");
    launcher = fake.writeLauncher();
    // A board whose flash holds something, so the erase is visible.
    std::ofstream(fake.flashPath(), std::ios::binary) << std::string(4096, '\x5A');
  }

  // Reads `launcher` at the moment of the call, so a test that rewrites the launcher must store
  // the new value before calling this.
  testing::ToolRun runCli(std::vector<std::string> args, testing::EnvOverrides extra = {}) {
    testing::EnvOverrides env = {{"HOME", tmp / "home"},
                                 {"XDG_CONFIG_HOME", tmp / "config"},
                                 {"TMPDIR", tmp / "tmp"},
                                 {"ORDELT_ESPTOOL", launcher}};
    env.insert(env.end(), extra.begin(), extra.end());
    return testing::runTool(ORDELT_TOOL_BINARY, args, env);
  }

  // Walks two levels, sessions and then the operations inside them. The iterator throws when the
  // diagnostics directory does not exist, so call this only after a run that kept records.
  // Directory order is unspecified, so index 0 identifies an operation only while there is exactly
  // one.
  std::vector<fs::path> operationDirs() {
    std::vector<fs::path> dirs;
    const fs::path root = fs::path(tmp / "config") / "Ordelt Tool" / "diagnostics";
    for (const auto& session : fs::directory_iterator(root)) {
      if (!session.is_directory()) continue;
      for (const auto& op : fs::directory_iterator(session.path())) {
        // session.json and session.log lie beside the operation directories and must not be
        // counted.
        if (op.is_directory()) dirs.push_back(op.path());
      }
    }
    return dirs;
  }

  // The Python settings esptool is given depend on what the user set; none is set here.
  testing::ScopedEnv noUtf8{"PYTHONUTF8", nullptr};
  testing::ScopedEnv noEncoding{"PYTHONIOENCODING", nullptr};
  testing::ScopedEnv noBuffering{"PYTHONUNBUFFERED", nullptr};
  TempDir tmp;
  FakeEsptool fake{tmp.path()};
  std::string launcher;
};

TEST_F(EraseEndToEnd, TextOutputRecordsAndEsptoolCalls) {
  testing::ToolRun run =
      runCli({"--cli", "--operation", "erase", "--port", "/dev/ttyFAKE0", "--confirm", "ERASE"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");

  // The first two calls identify the board with `--chip auto`; the erase then names the detected
  // chip. The comparison is exact, so an extra, missing or reordered call fails the test.
  const std::vector<std::vector<std::string>> expectedCalls = {
      {"--chip", "auto", "--port", "/dev/ttyFAKE0", "chip_id"},
      {"--chip", "auto", "--port", "/dev/ttyFAKE0", "flash_id"},
      {"--chip", "esp32s3", "--port", "/dev/ttyFAKE0", "erase_flash"},
  };
  EXPECT_EQ(fake.calls(), expectedCalls);
  for (const auto& record : fake.callRecords()) {
    EXPECT_EQ(record["term"], "dumb");
    EXPECT_EQ(record["no_color"], "1");
    EXPECT_EQ(record["python_utf8"], "1");
    EXPECT_EQ(record["python_io_encoding"], "utf-8");
    EXPECT_EQ(record["python_unbuffered"], "1");
  }
  // All 4096 bytes started as 0x5A, so a single one left means that part of the flash was not
  // erased.
  const std::string flash = readFile(fake.flashPath());
  EXPECT_EQ(flash.find('\x5A'), std::string::npos) << "the flash was not erased";

  ASSERT_EQ(operationDirs().size(), 1u);
  const fs::path opDir = operationDirs()[0];
  const fs::path sessionDir = opDir.parent_path();
  // Skips the 19 characters in front of the operation kind without checking them; the rest must be
  // exactly the kind. A name shorter than 19 characters makes `substr` throw.
  EXPECT_EQ(opDir.filename().string().substr(19), "_erase");
  // With start position 0, `rfind` can match only at the beginning, which makes this a prefix
  // test.
  EXPECT_EQ(sessionDir.filename().string().rfind("session-", 0), 0u);

  // Progress lines in order, the summary last.
  const std::string out = run.out;
  const std::vector<std::string> inOrder = {
      "[info] Сессия: " + sessionDir.string() + "\n",
      "[info] Операция: " + opDir.string() + "\n",
      "[info] Определяю контроллер и размер flash\n",
      "[command] esptool --chip auto --port /dev/ttyFAKE0 chip_id\n",
      "[tool] Chip type:          ESP32-S3 (QFN56) (revision v0.2)\n",
      "[command] esptool --chip auto --port /dev/ttyFAKE0 flash_id\n",
      "[tool] Detected flash size: 16MB\n",
      "[success] Обнаружен WT32-SC01 Plus, ESP32-S3, 16 MB\n",
      "[warning] Стирание flash подтверждено\n",
      "[warning] Стираю flash\n",
      "[command] esptool --chip esp32s3 --port /dev/ttyFAKE0 erase_flash\n",
      "[success] Flash полностью очищена\nFlash полностью очищена\n",
  };
  // `at` is the byte just past the last match, so a piece of 10 bytes found at 40 makes the next
  // search start at 50. Other lines may stand between the pieces, but their order is fixed.
  std::size_t at = 0;
  for (const std::string& piece : inOrder) {
    const std::size_t found = out.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << piece << "\n" << out;
    at = found + piece.size();
  }
  // The last piece must also end the output, so nothing may follow the summary.
  EXPECT_EQ(at, out.size());

  // Records: session.json, both logs, operation.json; owner-only modes.
  const nlohmann::json session = nlohmann::json::parse(readFile(sessionDir / "session.json"));
  // A literal, so this line has to change together with the program's version.
  EXPECT_EQ(session["toolVersion"], "0.4.10");
  EXPECT_EQ(session["operatingSystem"], "linux");
  EXPECT_EQ(session["firmwareVersion"], "2026.3.4");
  const nlohmann::json record = nlohmann::json::parse(readFile(opDir / "operation.json"));
  EXPECT_EQ(record["kind"], "erase");
  EXPECT_EQ(record["device"], "/dev/ttyFAKE0");
  EXPECT_EQ(record["target"], "esp32s3-wt32");
  EXPECT_EQ(record["success"], true);
  EXPECT_EQ(record["summary"], "Flash полностью очищена");
  // A successful record must lack these keys altogether; `contains` would also be true for a key
  // holding null.
  EXPECT_FALSE(record.contains("error"));
  EXPECT_FALSE(record.contains("analysis"));

  const std::string opLog = readFile(opDir / "operation.log");
  // The leading "] " closes the prefix of the log line, so the check does not depend on what that
  // prefix holds.
  EXPECT_NE(opLog.find("] [command] esptool --chip esp32s3 --port /dev/ttyFAKE0 erase_flash\n"),
            std::string::npos);
  EXPECT_NE(opLog.find("] [phase] Стираю flash — отмена временно недоступна\n"), std::string::npos);
  const std::string sessionLog = readFile(sessionDir / "session.log");
  // The first line of the operation log, line feed included, must appear unchanged in the session
  // log.
  EXPECT_NE(sessionLog.find(opLog.substr(0, opLog.find('\n') + 1)), std::string::npos);

  for (const fs::path& p : {sessionDir, opDir}) {
    // `perms::all` also covers the set-user-ID, set-group-ID and sticky bits, so the mode must be
    // exactly 0700; the files below must be exactly 0600.
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
  }
  for (const fs::path& p : {sessionDir / "session.json", sessionDir / "session.log",
                            opDir / "operation.json", opDir / "operation.log"}) {
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << p;
  }
  // The per-operation copy of esptool and the resources is gone.
  EXPECT_TRUE(fs::is_empty(tmp / "tmp"));
}

TEST_F(EraseEndToEnd, JsonOutputIsOneObjectInFieldOrder) {
  testing::ToolRun run = runCli(
      {"--cli", "--operation", "erase", "--port", "/dev/ttyFAKE0", "--confirm", "ERASE", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  // One line feed in total means that `--json` keeps the progress lines off standard output.
  ASSERT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
  const fs::path opDir = operationDirs().at(0);
  const std::string expected =
      R"({"kind":"erase","device":"/dev/ttyFAKE0","success":true,"target":"esp32s3-wt32","sessionDir":")" +
      opDir.parent_path().string() + R"(","operationDir":")" + opDir.string() +
      R"(","summary":"Flash полностью очищена"})" + "\n";
  EXPECT_EQ(run.out, expected);
}

TEST_F(EraseEndToEnd, EsptoolFailureExitsOneWithItsTextAndRecord) {
  // Only `erase_flash` is named as failing, so detection still succeeds and the failure comes from
  // the erase itself.
  fake.set("EXIT_CODE", "2").set("FAIL_COMMAND", "erase_flash");
  launcher = fake.writeLauncher();
  testing::ToolRun run =
      runCli({"--cli", "--operation", "erase", "--port", "/dev/ttyFAKE0", "--confirm", "ERASE"});
  // The program reports its own code 1; esptool's 2 appears only in the text.
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "Ошибка: esptool завершился с ошибкой: exit status 2\n");
  EXPECT_NE(run.out.find("[error] Операция завершилась ошибкой: esptool завершился с ошибкой: "
                         "exit status 2\n"),
            std::string::npos);
  const nlohmann::json record =
      nlohmann::json::parse(readFile(operationDirs().at(0) / "operation.json"));
  EXPECT_EQ(record["success"], false);
  EXPECT_EQ(record["error"], "esptool завершился с ошибкой: exit status 2");
  // The advice stands beside the raw error in the record and does not replace it.
  EXPECT_EQ(record["analysis"],
            "Не удалось стабильно связаться с контроллером. Проверьте выбранный порт, USB-кабель "
            "и другие программы, использующие порт.");
}

// What esptool prints reaches a technician's terminal as text: a new window title, a cleared
// screen, a cursor query (whose answer the terminal would type in) and a clipboard write arrive
// escaped, on standard output and standard error alike, while the records keep every byte.
TEST_F(EraseEndToEnd, ControlCharactersReachATerminalEscaped) {
  const std::string hostile = "\x1b]0;owned\x07\x1b[2J\x1b[6n\x1b]52;c;b3duZWQ=\x07\xc2\x9b"
                              "31mred\x7f end";
  // Exit 127 puts esptool's last line into the error as well, so standard error carries it too.
  fake.set("FAIL_COMMAND", "erase_flash").set("EXIT_CODE", "127").set("FAIL_MESSAGE", hostile);
  launcher = fake.writeLauncher();
  const std::vector<std::string> args = {"--cli",         "--operation", "erase", "--port",
                                         "/dev/ttyFAKE0", "--confirm",   "ERASE"};
  // Repeats the environment of `runCli`, which has no way to pass the extra arguments that the
  // terminal run needs.
  const testing::EnvOverrides env = {{"HOME", tmp / "home"},
                                     {"XDG_CONFIG_HOME", tmp / "config"},
                                     {"TMPDIR", tmp / "tmp"},
                                     {"ORDELT_ESPTOOL", launcher}};
  const std::string escaped = "\\u001b]0;owned\\u0007\\u001b[2J\\u001b[6n\\u001b]52;c;b3duZWQ="
                              "\\u0007\\u009b31mred\\u007f end";

  // The final `true` runs the program on a terminal: both streams arrive together in `shown.out`,
  // and line feeds come back as \r\n.
  testing::ToolRun shown =
      testing::runTool(ORDELT_TOOL_BINARY, args, env, std::chrono::seconds(60), {}, {}, true);
  ASSERT_EQ(shown.exitCode, 1) << shown.out;
  for (const char control : {'\x1b', '\x07', '\x7f'}) {
    EXPECT_EQ(shown.out.find(control), std::string::npos) << int(control) << "\n" << shown.out;
  }
  // Searched as a pair, since 9B alone is also an ordinary continuation byte in Cyrillic text: "Л"
  // is D0 9B.
  EXPECT_EQ(shown.out.find("\xc2\x9b"), std::string::npos);
  // Once as esptool's line on standard output, once in the error on standard error.
  const std::size_t first = shown.out.find("[tool] A fatal error occurred: " + escaped + "\r\n");
  ASSERT_NE(first, std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("Ошибка: ", first), std::string::npos);
  // The escaped text is 86 bytes long and its first copy starts 31 bytes after `first`, behind the
  // line's prefix. Searching from `first` + 86 therefore begins inside that copy and can find only
  // a later one.
  EXPECT_NE(shown.out.find(escaped, first + escaped.size()), std::string::npos);

  // A pipe gets the bytes as they are, and so do the records.
  testing::ToolRun piped = runCli(args);
  ASSERT_EQ(piped.exitCode, 1) << piped.err;
  EXPECT_NE(piped.out.find("[tool] A fatal error occurred: " + hostile + "\n"), std::string::npos);
  EXPECT_NE(piped.err.find(hostile), std::string::npos);
  // Both runs share one configuration directory, so this covers the terminal run's log as well as
  // the piped one's.
  for (const fs::path& dir : operationDirs()) {
    EXPECT_NE(readFile(dir / "operation.log").find(hostile), std::string::npos) << dir;
  }
}

// A technician who set Python's text settings for a reason of his own keeps them; what he left
// unset is still given.
TEST_F(EraseEndToEnd, PythonSettingsTheUserMadeAreKept) {
  testing::ToolRun run =
      runCli({"--cli", "--operation", "erase", "--port", "/dev/ttyFAKE0", "--confirm", "ERASE"},
             {{"PYTHONUTF8", "0"}, {"PYTHONIOENCODING", "cp1251:replace"}});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const std::vector<nlohmann::json> records = fake.callRecords();
  // Stops here on a wrong count, so the loop below cannot pass by having nothing to check.
  ASSERT_EQ(records.size(), 3u);
  for (const auto& record : records) {
    EXPECT_EQ(record["python_utf8"], "0");
    EXPECT_EQ(record["python_io_encoding"], "cp1251:replace");
    EXPECT_EQ(record["python_unbuffered"], "1");
  }
}

TEST_F(EraseEndToEnd, WrongFlashSizeStopsBeforeErasing) {
  // An ESP32 reporting 16 MB contradicts the 4 MB that the program expects of that board.
  fake.set("CHIP", "ESP32").set("FLASH_SIZE", "16MB");
  launcher = fake.writeLauncher();
  testing::ToolRun run =
      runCli({"--cli", "--operation", "erase", "--port", "/dev/ttyFAKE0", "--confirm", "ERASE"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "Ошибка: размер flash не соответствует ESP32 DEVKIT1, 4 MB\n");
  // Only the two detection calls were made; the erase was never started.
  EXPECT_EQ(fake.calls().size(), 2u);
  EXPECT_NE(readFile(fake.flashPath()).find('\x5A'), std::string::npos);
}

TEST_F(EraseEndToEnd, DryRunRunsNoEsptool) {
  // The port does not exist and nothing is detected, yet the printed command already names
  // esp32s3.
  testing::ToolRun run = runCli(
      {"--cli", "--operation", "erase", "--port", "whatever", "--confirm", "ERASE", "--dry-run"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(fake.calls().empty());
  // Both lines form one search text, so the warning must directly follow the command it skips.
  EXPECT_NE(run.out.find("[command] esptool --chip esp32s3 --port whatever erase_flash\n"
                         "[warning] DRY RUN: команда пропущена\n"),
            std::string::npos);
  EXPECT_TRUE(
      run.out.ends_with("DRY RUN: сценарий стирания завершен без обращения к устройству\n"));
}

} // namespace
} // namespace ordelt
