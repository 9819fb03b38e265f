/*
 * Runs whole operations through engine->execute while a scripted runner plays esptool, and
 * compares the outcome with the calls made, the events and phases reported, and the logs and
 * record on disk. Replies are chosen by esptool subcommand, and a test replaces one with runner.on
 * before it runs the operation. Options such as the clock or the time limit are changed through
 * rebuild. Cancellation and expiry are tested with replies that block until the operation's token
 * is done, so the engine is caught in the middle of a step.
 */
#include "records/time_stamp.hpp"
#include "support/engine_fixture.hpp"
#include "support/scoped_env.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace ordelt {
namespace {

using testing::EngineFixture;
using testing::readFile;
using testing::RecordedEvent;
using Reply = testing::ScriptedRunner::Reply;

class EngineTest : public EngineFixture {
 protected:
  // Tests fill the request with braces in the order kind, device, confirmation, dry run. Without a
  // token of its own, a run gets one that nobody cancels.
  ExecuteOutcome run(OperationRequest request, CancelToken token = CancelToken()) {
    return engine->execute(token, request);
  }
};

struct RefusalCase {
  const char* kind;
  const char* device;
  const char* confirmation;
  const char* error;
};

// Kind and device are trimmed and the kind is lower-cased, so "  Reboot " is reported as "reboot"
// and a device of blanks counts as none. The confirmation gets no such treatment: "ERASE " and
// "erase" are both refused, and "ERASE" does not confirm a flash.
constexpr RefusalCase kRefusals[] = {
    {"diagnose", "", "", "выберите последовательный порт"},
    {"diagnose", "   ", "", "выберите последовательный порт"},
    {"reboot", "", "", "выберите последовательный порт"}, // the port is tested first
    {"  Reboot ", "/dev/ttyUSB0", "", "неизвестная операция \"reboot\""},
    {"ports", "/dev/ttyUSB0", "", "неизвестная операция \"ports\""},
    {"erase", "/dev/ttyUSB0", "", "операция стирания не подтверждена"},
    {"erase", "/dev/ttyUSB0", "erase", "операция стирания не подтверждена"},
    {"erase", "/dev/ttyUSB0", "ERASE ", "операция стирания не подтверждена"},
    {" FLASH ", "/dev/ttyUSB0", "flash", "операция прошивки не подтверждена"},
    {"flash", "/dev/ttyUSB0", " FLASH", "операция прошивки не подтверждена"},
    {"flash", "/dev/ttyUSB0", "ERASE", "операция прошивки не подтверждена"},
};

TEST_F(EngineTest, RefusesBadRequestsBeforeAnyDirectoryExists) {
  for (const RefusalCase& c : kRefusals) {
    SCOPED_TRACE(std::string(c.kind) + "|" + c.device + "|" + c.confirmation);
    // A dry run is held to the same rules, including the confirmation.
    for (bool dryRun : {false, true}) {
      ExecuteOutcome out = run({c.kind, c.device, c.confirmation, dryRun});
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.error->text(), c.error);
      EXPECT_FALSE(out.result.success);
      EXPECT_TRUE(out.result.operationDir.empty());
    }
  }
  // Checked once after the loops, so a directory or an esptool call left by any of the refusals
  // would show.
  EXPECT_TRUE(operationDirs().empty());
  EXPECT_TRUE(runner.calls().empty());
}

TEST_F(EngineTest, EraseRunsEndToEnd) {
  // The blanks and the capital are deliberate: the result, the calls and the events below must
  // show the cleaned values.
  ExecuteOutcome out = run({" Erase ", "  /dev/ttyUSB0 ", "ERASE", false});
  ASSERT_FALSE(out.error) << out.error->text();

  const OperationResult& r = out.result;
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.kind, "erase");
  EXPECT_EQ(r.device, "/dev/ttyUSB0");
  EXPECT_EQ(r.target, "esp32s3-wt32");
  EXPECT_EQ(r.summary, "Flash полностью очищена");
  ASSERT_FALSE(r.operationDir.empty());
  EXPECT_EQ(std::filesystem::path(r.operationDir).parent_path().string(), r.sessionDir);

  // The first two calls cannot know the chip yet and pass "auto"; the erase names the chip they
  // detected.
  const std::vector<std::vector<std::string>> expectedCalls = {
      {"--chip", "auto", "--port", "/dev/ttyUSB0", "chip_id"},
      {"--chip", "auto", "--port", "/dev/ttyUSB0", "flash_id"},
      {"--chip", "esp32s3", "--port", "/dev/ttyUSB0", "erase_flash"},
  };
  EXPECT_EQ(runner.calls(), expectedCalls);

  // The numbers are the step and the count of steps. Command lines and esptool's output belong to
  // no step and carry 0 and 0.
  const std::vector<RecordedEvent> expectedEvents = {
      {"info", "Сессия: " + r.sessionDir, 1, 5},
      {"info", "Операция: " + r.operationDir, 1, 5},
      {"info", "Определяю контроллер и размер flash", 2, 5},
      {"command", "esptool --chip auto --port /dev/ttyUSB0 chip_id", 0, 0},
      {"tool", "Chip is ESP32-S3 (QFN56) (revision v0.2)", 0, 0},
      {"command", "esptool --chip auto --port /dev/ttyUSB0 flash_id", 0, 0},
      {"tool", "Detected flash size: 16MB", 0, 0},
      {"success", "Обнаружен WT32-SC01 Plus, ESP32-S3, 16 MB", 2, 5},
      {"warning", "Стирание flash подтверждено", 3, 5},
      {"warning", "Стираю flash", 4, 5},
      {"command", "esptool --chip esp32s3 --port /dev/ttyUSB0 erase_flash", 0, 0},
      {"tool", "Chip erase completed successfully", 0, 0},
      {"success", "Flash полностью очищена", 5, 5},
  };
  EXPECT_EQ(eventsCopy(), expectedEvents);
  EXPECT_EQ(phasesCopy(), (std::vector<std::string>{"prepare", "probe", "erase", "finish"}));

  // The operation log holds exactly the operation's own lines, from the session line on,
  // followed by the closing phase.
  const std::string log = readFile(r.operationDir + "/operation.log");
  std::vector<std::string> tags;
  std::size_t pos = 0;
  // A line looks like "[time] [tag] text", so "] [" marks the start of a tag three characters on.
  // Continuing from the tag's closing bracket moves the search past it, and since that bracket is
  // followed by the text, the same tag is not found twice.
  while ((pos = log.find("] [", pos)) != std::string::npos) {
    const std::size_t end = log.find(']', pos + 3);
    tags.push_back(log.substr(pos + 3, end - pos - 3));
    pos = end;
  }
  // These are the 13 events from above with three phase lines among them. The fourth phase, the
  // preparation, is missing because it is reported before the operation's directory exists.
  const std::vector<std::string> expectedTags = {
      "info",    "info",    "phase", "info",    "command", "tool", "command", "tool",
      "success", "warning", "phase", "warning", "command", "tool", "success", "phase"};
  EXPECT_EQ(tags, expectedTags);
  EXPECT_NE(log.find("] [info] Сессия: " + r.sessionDir + "\n"), std::string::npos);
  EXPECT_EQ(log.find("Подготавливаю операцию"), std::string::npos);
  EXPECT_NE(log.find("] [phase] Завершаю операцию\n"), std::string::npos);

  const std::string session = readFile(r.sessionDir + "/session.log");
  EXPECT_NE(session.find("] [phase] Подготавливаю операцию\n"), std::string::npos);
  // The operation's lines must stand in session.log as one unbroken run, identical to
  // operation.log.
  EXPECT_NE(session.find(log.substr(log.find("] [info] Сессия"))), std::string::npos);

  const std::string record = readFile(r.operationDir + "/operation.json");
  EXPECT_NE(record.find("\"success\": true"), std::string::npos);
  EXPECT_NE(record.find("\"summary\": \"Flash полностью очищена\""), std::string::npos);
  EXPECT_NE(record.find("\"target\": \"esp32s3-wt32\""), std::string::npos);
  // A successful operation has no "error" key at all, not an empty one.
  EXPECT_EQ(record.find("\"error\""), std::string::npos);
}

// An erase's records byte for byte: its operation.log from the session line to the closing
// phase, and session.log with the preparation line before the same lines.
TEST_F(EngineTest, EraseLogsBothFilesExactly) {
  // The logs print local time, so the zone is pinned to make the fixed clock below read the same
  // on any machine.
  testing::ScopedEnv utc("TZ", "UTC0");
  rebuild([](EngineOptions& options) {
    // The clock stands still, which gives all lines the same stamp and lets the files be compared
    // as a whole.
    options.now = [] {
      return WallClock::time_point(std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} +
                                   std::chrono::hours(6) + std::chrono::minutes(5) +
                                   std::chrono::seconds(3));
    };
  });
  ExecuteOutcome out = run({"erase", "/dev/ttyUSB0", "ERASE", false});
  ASSERT_FALSE(out.error) << out.error->text();

  const std::string at = "[2026-03-04 06:05:03] ";
  std::string expected;
  // The elements of a braced list in a range-for must have one type, which is why the plain
  // literals are wrapped in std::string.
  for (const std::string& line : {
           "[info] Сессия: " + out.result.sessionDir,
           "[info] Операция: " + out.result.operationDir,
           std::string("[phase] Определяю контроллер"),
           std::string("[info] Определяю контроллер и размер flash"),
           std::string("[command] esptool --chip auto --port /dev/ttyUSB0 chip_id"),
           std::string("[tool] Chip is ESP32-S3 (QFN56) (revision v0.2)"),
           std::string("[command] esptool --chip auto --port /dev/ttyUSB0 flash_id"),
           std::string("[tool] Detected flash size: 16MB"),
           std::string("[success] Обнаружен WT32-SC01 Plus, ESP32-S3, 16 MB"),
           std::string("[warning] Стирание flash подтверждено"),
           std::string("[phase] Стираю flash — отмена временно недоступна"),
           std::string("[warning] Стираю flash"),
           std::string("[command] esptool --chip esp32s3 --port /dev/ttyUSB0 erase_flash"),
           std::string("[tool] Chip erase completed successfully"),
           std::string("[success] Flash полностью очищена"),
           std::string("[phase] Завершаю операцию"),
       }) {
    expected += at + line + "\n";
  }
  EXPECT_EQ(readFile(out.result.operationDir + "/operation.log"), expected);
  EXPECT_EQ(readFile(out.result.sessionDir + "/session.log"),
            at + "[phase] Подготавливаю операцию\n" + expected);
  // Once the operation is over, neither log may still be held open.
  EXPECT_FALSE(engine->records().holdsLogFiles());
}

// An esptool that prints without end would fill the disk with the logs: one operation logs and
// reports a bounded share of its lines, says once that the rest is left out, and keeps every
// line of its own; the next operation has its share again.
TEST_F(EngineTest, EsptoolsLinesPastTheOperationsShareAreLeftOutOfTheLogs) {
  rebuild([](EngineOptions& options) { options.toolLogLimit = 4096; });
  std::string flood;
  // The 400 lines come to 7490 bytes with their newlines, well past the limit of 4096, so the cut
  // falls inside the flood.
  for (int i = 0; i < 400; ++i)
    flood += "Erasing region " + std::to_string(i) + "\n";
  runner.on("erase_flash", {flood + "Chip erase completed successfully", std::nullopt, nullptr});
  const std::string cut = "Вывод esptool за операцию превысил 4 КиБ, дальнейшие строки не "
                          "записаны в журнал";

  ExecuteOutcome first = run({"erase", "/dev/ttyUSB0", "ERASE", false});
  ASSERT_FALSE(first.error) << first.error->text();
  EXPECT_TRUE(first.result.success);
  std::size_t toolBytes = 0;
  int warnings = 0;
  for (const RecordedEvent& e : eventsCopy()) {
    // The added byte stands for the newline, which counts towards the limit.
    if (e.level == "tool") toolBytes += e.message.size() + 1;
    if (e.message == cut) ++warnings;
  }
  EXPECT_LE(toolBytes, 4096u);
  // A flood line has at most 19 bytes, so output cut at the first line that does not fit ends
  // close below 4096. A much smaller sum would mean that lines were dropped too early.
  EXPECT_GT(toolBytes, 4000u);
  EXPECT_EQ(warnings, 1);
  const std::string log = readFile(first.result.operationDir + "/operation.log");
  EXPECT_NE(log.find("] [warning] " + cut + "\n"), std::string::npos);
  EXPECT_EQ(log.find("Erasing region 399"), std::string::npos);
  // Even esptool's closing line is left out, yet the operation succeeded above: the outcome does
  // not depend on what was logged.
  EXPECT_EQ(log.find("Chip erase completed successfully"), std::string::npos);
  EXPECT_NE(log.find("] [success] Flash полностью очищена\n"), std::string::npos);

  // The same engine runs again with a short reply, so this line can appear only if the count
  // starts afresh with the operation.
  runner.on("erase_flash", {"Chip erase completed successfully", std::nullopt, nullptr});
  ExecuteOutcome second = run({"erase", "/dev/ttyUSB0", "ERASE", false});
  ASSERT_FALSE(second.error) << second.error->text();
  const std::string again = readFile(second.result.operationDir + "/operation.log");
  EXPECT_NE(again.find("] [tool] Chip erase completed successfully\n"), std::string::npos);
  EXPECT_EQ(again.find(cut), std::string::npos);
}

TEST_F(EngineTest, DryRunEraseTouchesNothing) {
  // The device need not exist, as no command is run; the target is filled in all the same.
  ExecuteOutcome out = run({"erase", "any-name", "ERASE", true});
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_TRUE(out.result.success);
  EXPECT_EQ(out.result.target, "esp32s3-wt32");
  EXPECT_EQ(out.result.summary, "DRY RUN: сценарий стирания завершен без обращения к устройству");
  EXPECT_TRUE(runner.calls().empty());
  int skipped = 0;
  for (const RecordedEvent& e : eventsCopy()) {
    if (e.message == "DRY RUN: команда пропущена") ++skipped;
  }
  // One for each command a real erase runs: chip_id, flash_id and erase_flash.
  EXPECT_EQ(skipped, 3);
  EXPECT_TRUE(std::filesystem::exists(out.result.operationDir + "/operation.json"));
}

TEST_F(EngineTest, EsptoolFailureEndsTheOperationWithItsText) {
  // A reply holds the output, an optional error and an optional function that runs during the
  // call. Only the erase fails here, so the probe has already set the target checked below.
  runner.on("erase_flash", {"A fatal error occurred", Error("exit status 2"), nullptr});
  ExecuteOutcome out = run({"erase", "/dev/ttyUSB0", "ERASE", false});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "esptool завершился с ошибкой: exit status 2");
  EXPECT_FALSE(out.result.success);
  EXPECT_EQ(out.result.target, "esp32s3-wt32");
  const std::vector<RecordedEvent> seen = eventsCopy();
  // back() on an empty vector is undefined, so this has to stop the test first.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(
      seen.back(),
      (RecordedEvent{"error",
                     "Операция завершилась ошибкой: esptool завершился с ошибкой: exit status 2", 0,
                     0}));
  const std::string record = readFile(out.result.operationDir + "/operation.json");
  EXPECT_NE(record.find("\"error\": \"esptool завершился с ошибкой: exit status 2\""),
            std::string::npos);
  EXPECT_NE(record.find("\"analysis\": "), std::string::npos);
  EXPECT_NE(record.find("\"success\": false"), std::string::npos);
}

TEST_F(EngineTest, CancelDuringProbeEndsAsUserStop) {
  auto [token, cancel] = CancelToken::withCancel(CancelToken());
  // The reply reports a killed process, but the operation's error must name the user's stop, not
  // that side effect.
  runner.on("chip_id", {"", Error("signal: killed"), testing::blockUntilDone});
  std::jthread canceller([&, cancel = cancel] {
    // The pause lets the operation get into chip_id. Cancelled before that, it could end without
    // the one call counted below.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    cancel();
  });
  ExecuteOutcome out = run({"erase", "/dev/ttyUSB0", "ERASE", false}, token);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "операция отменена пользователем");
  EXPECT_TRUE(out.error->is(ErrorKind::kCancelled));
  EXPECT_EQ(runner.calls().size(), 1u);
  // The closing phase is reported for a cancelled operation too.
  EXPECT_EQ(phasesCopy().back(), "finish");
  const std::string record = readFile(out.result.operationDir + "/operation.json");
  EXPECT_NE(record.find("\"error\": \"операция отменена пользователем\""), std::string::npos);
}

TEST_F(EngineTest, CancelJustBeforeEraseStopsBeforeEsptoolRuns) {
  auto [token, cancel] = CancelToken::withCancel(CancelToken());
  // The callback cancels while the confirmation event is being reported, so the stop lands exactly
  // between the probe and the erase, without timing.
  onEvent = [cancel = cancel](const RecordedEvent& e) {
    if (e.message == "Стирание flash подтверждено") cancel();
  };
  ExecuteOutcome out = run({"erase", "/dev/ttyUSB0", "ERASE", false}, token);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "операция отменена пользователем");
  // The subcommand comes last in these calls, so back() is enough to recognise an erase.
  for (const auto& call : runner.calls())
    EXPECT_NE(call.back(), "erase_flash");
  for (const RecordedEvent& e : eventsCopy())
    EXPECT_NE(e.message, "Стираю flash");
}

TEST_F(EngineTest, OverallLimitWinsEvenWhenTheLastStepSucceeded) {
  rebuild([](EngineOptions& options) { options.operationLimit = std::chrono::milliseconds(40); });
  // The erase itself outlives the limit but reports success, as a command might.
  runner.on("erase_flash",
            {"done", std::nullopt, [](const CancelToken& t) { testing::blockUntilDone(t); }});
  ExecuteOutcome out = run({"erase", "/dev/ttyUSB0", "ERASE", false});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "операция превысила общий таймаут 40ms");
  EXPECT_TRUE(out.error->is(ErrorKind::kExpired));
  EXPECT_FALSE(out.result.success);
}

TEST_F(EngineTest, BuiltInLimitReadsFifteenMinutes) {
  EXPECT_EQ(EngineOptions().operationLimit, std::chrono::minutes(15));
  rebuild([](EngineOptions& options) {
    options.operationLimit = std::chrono::nanoseconds::zero(); // falls back to the built-in limit
  });
  // A deadline that has already passed spares the test a wait of fifteen minutes. The message
  // still names the engine's own limit, which is how the fallback from zero becomes visible.
  auto [token, cancel] = CancelToken::withDeadline(CancelToken(), CancelToken::Clock::now());
  // A caller whose own deadline passed reads as expiry of the derived token too.
  ExecuteOutcome out = run({"erase", "/dev/ttyUSB0", "ERASE", false}, token);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "операция превысила общий таймаут 15 мин");
}

TEST_F(EngineTest, SecondOperationWhileOneRunsIsRefused) {
  std::atomic<bool> inProbe{false};
  auto [token, cancel] = CancelToken::withCancel(CancelToken());
  runner.on("chip_id", {"", Error("signal: killed"), [&](const CancelToken& t) {
                          inProbe = true;
                          testing::blockUntilDone(t);
                        }});
  std::jthread first([&, token = token] { run({"erase", "/dev/ttyUSB0", "ERASE", false}, token); });
  // Without this wait the second request might get in first and would not be refused.
  ASSERT_TRUE(testing::waitForFlag(inProbe));
  // The first operation is blocked inside its probe and reports nothing more, so the two counts
  // can change only through the second request.
  const std::size_t dirsBefore = operationDirs().size();
  const std::size_t eventsBefore = eventsCopy().size();

  ExecuteOutcome second = run({"diagnose", "/dev/ttyUSB1", "", false});
  ASSERT_TRUE(second.error);
  EXPECT_EQ(second.error->text(), "другая операция уже выполняется");
  EXPECT_TRUE(second.result.operationDir.empty());
  EXPECT_EQ(operationDirs().size(), dirsBefore);
  // The refusal says nothing into the running operation's log and leaves its phase alone: a
  // stop request still reaches the first operation through the slot.
  EXPECT_EQ(eventsCopy().size(), eventsBefore);
  // This call is also what releases the first operation. Without it the reply would go on blocking
  // and the join below would wait for it.
  EXPECT_FALSE(engine->guard().cancel());

  // The slot is free only when the first operation has returned, so the next run has to come after
  // this.
  first.join();
  (void)cancel;
  // The engine is free again afterwards.
  runner.on("chip_id", {"Chip is ESP32-S3", std::nullopt, nullptr});
  EXPECT_FALSE(run({"erase", "/dev/ttyUSB0", "ERASE", false}).error);
}

TEST_F(EngineTest, TwoOperationsInOneSecondGetDistinctDirectories) {
  // With a clock that stands still both operations get the same time stamp, and the second has to
  // find another name: the suffix "-001".
  const auto fixed = WallClock::now();
  rebuild([fixed](EngineOptions& options) { options.now = [fixed] { return fixed; }; });
  ExecuteOutcome a = run({"erase", "/dev/ttyUSB0", "ERASE", true});
  ExecuteOutcome b = run({"erase", "/dev/ttyUSB0", "ERASE", true});
  ASSERT_FALSE(a.error);
  ASSERT_FALSE(b.error);
  const std::string stamp = dirTimeStamp(fixed);
  EXPECT_EQ(std::filesystem::path(a.result.operationDir).filename(), stamp + "_erase");
  EXPECT_EQ(std::filesystem::path(b.result.operationDir).filename(), stamp + "_erase-001");
}

TEST_F(EngineTest, DryRunFlashTouchesNeitherNetworkNorDevice) {
  // Any request would be refused at once on this address.
  ExecuteOutcome out = run({" Flash ", "/dev/ttyUSB0", "FLASH", true});
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_TRUE(out.result.success);
  EXPECT_EQ(out.result.summary,
            "DRY RUN: сценарий прошивки и сверки завершен без обращения к устройству");
  EXPECT_EQ(out.result.target, "esp32s3-wt32");
  EXPECT_TRUE(runner.calls().empty());

  std::vector<std::string> commands;
  // A dry run reports its commands as events though it runs none of them, so the planned sequence
  // can be read from there.
  for (const auto& e : eventsCopy()) {
    if (e.level == "command") commands.push_back(e.message);
  }
  const std::string dir = out.result.operationDir;
  // One write puts three images at their offsets, then each image is read back from the same
  // offset: 0x0000, 0x8000 and 0x10000. The read size stays a placeholder because it comes from
  // the release, which a dry run does not fetch. "--after no_reset" tells esptool not to reset the
  // chip between these commands.
  const std::vector<std::string> expected = {
      "esptool --chip auto --port /dev/ttyUSB0 chip_id",
      "esptool --chip auto --port /dev/ttyUSB0 flash_id",
      "esptool --chip esp32s3 --port /dev/ttyUSB0 --after no_reset write_flash --flash_mode qio "
      "--flash_freq 80m --flash_size 16MB 0x0000 " +
          dir + "/firmware/bootloader_s3.bin 0x8000 " + dir +
          "/firmware/partitions_s3.bin 0x10000 " + dir + "/firmware/firmware_s3.bin",
      "esptool --chip esp32s3 --port /dev/ttyUSB0 --after no_reset read_flash 0x0000 "
      "<размер-из-release> " +
          dir + "/readback-bootloader_s3.bin",
      "esptool --chip esp32s3 --port /dev/ttyUSB0 --after no_reset read_flash 0x8000 "
      "<размер-из-release> " +
          dir + "/readback-partitions_s3.bin",
      "esptool --chip esp32s3 --port /dev/ttyUSB0 --after no_reset read_flash 0x10000 "
      "<размер-из-release> " +
          dir + "/readback-firmware_s3.bin",
  };
  EXPECT_EQ(commands, expected);
  // The paths in the commands are only names; no firmware was stored there. The startup log is
  // written nevertheless.
  EXPECT_FALSE(std::filesystem::exists(dir + "/firmware/bootloader_s3.bin"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/startup-serial.txt"));
  const std::vector<std::string> seen = phasesCopy();
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "download"), seen.end());
  // Only the presence of these phases is checked, not their order.
  for (const char* phase : {"write", "verify", "startup", "finish"}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), phase), seen.end()) << phase;
  }
}

TEST_F(EngineTest, ResourceDirectoryIsRemovedOnEveryWayOut) {
  run({"erase", "/dev/ttyUSB0", "ERASE", false});
  // The second run fails in its last command, so the loop below covers the way out after an error
  // as well as after success.
  runner.on("erase_flash", {"", Error("exit status 1"), nullptr});
  run({"erase", "/dev/ttyUSB0", "ERASE", false});
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
    // rfind with position 0 can match only at the start of the name, which makes this a prefix
    // test.
    EXPECT_EQ(entry.path().filename().string().rfind("ordelt-tool-resources-", 0),
              std::string::npos)
        << entry.path();
  }
}

} // namespace
} // namespace ordelt
