/*
 * Runs captureSerial against a scripted serial board and checks the lines passed to the callback,
 * the bytes in the capture file and the calls made on the port. The fixture builds an engine whose
 * openPort is the fake board's opener; capture() takes that opener from the engine, runs one
 * capture and collects the result. The callback gets decoded lines mixed with notices about a lost
 * port, while the file gets only device bytes. The last tests judge finished log text with
 * firmwareLogHasFailure and containsAny, which need no board.
 */
#include "device/capture.hpp"
#include "support/engine_fixture.hpp"
#include "support/fake_serial_port.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace ordelt {
namespace {

using namespace std::chrono_literals;
using testing::FakeOpening;
using testing::FakePortCall;
using testing::FakeSerialBoard;
using testing::readFile;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kPort = "/dev/ttyFAKE0";
constexpr const char* kReadLost = "Чтение порта прервано, повторяю подключение: ";
constexpr const char* kOpenLost = "Порт временно недоступен: ";

struct Captured {
  Status error;
  std::vector<std::string> lines;
  std::string file;
  std::chrono::milliseconds took{0};
};

class CaptureTest : public testing::EngineFixture {
 protected:
  // capture() reads openPort from the engine's settings, so the engine is rebuilt once the fake
  // opener is in the options; tests then only script the board.
  void SetUp() override {
    EngineFixture::SetUp();
    setups.push_back([this](EngineOptions& options) { options.openPort = board.opener(); });
    rebuild();
  }

  // An existing file is refused, so a test that captures more than once must pass a different name
  // each time.
  Captured capture(std::chrono::nanoseconds duration, bool reset,
                   const CancelToken& token = CancelToken(),
                   const std::string& name = "capture.txt") {
    Captured out;
    const std::string path = tmp / name;
    const auto started = SteadyClock::now();
    out.error = captureSerial(
        token, engine->deviceOperation("", false, kPort, "").settings.openPort, kPort, duration,
        reset, path, [&](const std::string& line) { out.lines.push_back(line); });
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started);
    out.file = readFile(path);
    return out;
  }

  // Flattens the calls to names for order checks; the two modem lines get + for asserted and - for
  // released, so RTS+ then RTS- is one reset pulse.
  std::vector<std::string> callNames() {
    std::vector<std::string> names;
    for (const FakePortCall& c : board.calls()) {
      names.push_back(c.what == "DTR" || c.what == "RTS" ? c.what + (c.level ? "+" : "-") : c.what);
    }
    return names;
  }

  FakeSerialBoard board;
};

TEST_F(CaptureTest, ResetPulsesOnceOnTheFirstOpenAndFollowsTheBoardBack) {
  // An entry is one opening: an open error or none, then the reads, which carry data, an error or
  // both. Here the first opening reads a line and then breaks, the second fails, and the third
  // delivers again.
  board.script({
      {std::nullopt, {{"boot\n", std::nullopt}, {"", "read failed: EIO"}}},
      {"no such device", {}},
      {std::nullopt, {{"again\n", std::nullopt}}},
  });
  Captured out = capture(1s, true);

  // The message is evaluated only when the assertion fails, so error is not dereferenced while
  // empty.
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_EQ(out.lines,
            (std::vector<std::string>{"boot", std::string(kReadLost) + "read failed: EIO",
                                      std::string(kOpenLost) + "no such device", "again"}));
  EXPECT_EQ(out.file, "boot\nagain\n");
  // DTR released and RTS asserted hold the chip in reset; the board is not reset again when
  // the port comes back.
  const std::vector<std::string> expected = {"open",  "DTR-",        "RTS+", "RTS-",
                                             "close", "open-failed", "open", "close"};
  EXPECT_EQ(callNames(), expected);
  const auto rts = board.calls("RTS");
  ASSERT_EQ(rts.size(), 2u);
  const auto pulse = rts[1].at - rts[0].at;
  EXPECT_GE(pulse, 100ms);
  EXPECT_LT(pulse, 300ms);
  for (const auto& [name, baud] : board.openRequests()) {
    EXPECT_EQ(name, kPort);
    EXPECT_EQ(baud, 115200);
  }
}

TEST_F(CaptureTest, WithoutResetTheModemLinesAreLeftAlone) {
  board.script({{std::nullopt, {{"line\n", std::nullopt}}}});
  Captured out = capture(300ms, false);
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.lines, std::vector<std::string>{"line"});
  EXPECT_EQ(callNames(), (std::vector<std::string>{"open", "close"}));
}

TEST_F(CaptureTest, LinesSurviveReconnectionAndTheFileKeepsEveryByte) {
  // "Привет" cut inside its letters, an invalid byte, bytes that arrive with a read error, and a
  // last line without its line end.
  const std::string withError = "[Boot] Firmware 1\r\nhello wo";
  const std::string parts[] = {"rld\n\xD0", "\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1",
                               "\x82 \xFF end"};
  // The text "hello wo" comes together with the read error and must not be lost: it is held
  // through two failed opens and completed by "rld". The notices therefore appear before "hello
  // world". The second busy adds no notice.
  board.script({
      {std::nullopt, {{withError, "read failed: EIO"}}},
      {"busy", {}},
      {"busy", {}},
      {std::nullopt,
       {{parts[0], std::nullopt}, {parts[1], std::nullopt}, {parts[2], std::nullopt}}},
  });
  Captured out = capture(1200ms, false);

  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_EQ(out.lines, (std::vector<std::string>{
                           "[Boot] Firmware 1",
                           std::string(kReadLost) + "read failed: EIO",
                           std::string(kOpenLost) + "busy",
                           "hello world",
                           "Привет \xEF\xBF\xBD end",
                       }));
  // The file is raw: CR, the FF byte and the unfinished last line are there as received, while the
  // callback saw FF as U+FFFD.
  EXPECT_EQ(out.file, withError + parts[0] + parts[1] + parts[2]);
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "capture.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CaptureTest, EachDistinctProblemIsReportedOnceWhetherFromOpenOrRead) {
  // Openings 1 and 4 report A and B, and the last read reports C; the other three repeat the text
  // just reported. Three failed opens at 300 ms each take about 900 ms, so 1300 ms is enough to
  // reach C.
  board.script({
      {"A", {}},
      {"A", {}},                      // same text: silent
      {std::nullopt, {{"x\n", "A"}}}, // a read error shares the last problem
      {"B", {}},
      {std::nullopt, {{"", "B"}}},
      {std::nullopt, {{"", "C"}}},
  });
  Captured out = capture(1300ms, false);
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_EQ(out.lines,
            (std::vector<std::string>{std::string(kOpenLost) + "A", "x",
                                      std::string(kOpenLost) + "B", std::string(kReadLost) + "C"}));
}

TEST_F(CaptureTest, PortBusyForTheWholeTimeFailsAfterTheDeadline) {
  board.failWhenExhausted("device or resource busy");
  Captured out = capture(1s, true);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(),
            std::string("не удалось открыть ") + kPort + " за 1s: device or resource busy");
  EXPECT_EQ(out.lines,
            std::vector<std::string>{std::string(kOpenLost) + "device or resource busy"});
  EXPECT_GE(out.took, 1s);
  EXPECT_LT(out.took, 1600ms);
  // Retried every 300 ms, not in a busy loop.
  EXPECT_GE(board.openRequests().size(), 3u);
  // Tries at about 0, 300, 600 and 900 ms make four; the bounds leave one either way for timing.
  EXPECT_LE(board.openRequests().size(), 5u);
  EXPECT_EQ(out.file, "");
  // Reset was asked for, but without an open port no modem line can be touched.
  EXPECT_TRUE(board.calls("DTR").empty());
}

TEST_F(CaptureTest, NoTimeMeansNoOpenAttemptAndAnEmptyReason) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {{0s, "0s"}, {-1s, "-1s"}};
  int n = 0;
  for (const auto& [duration, named] : cases) {
    SCOPED_TRACE(named);
    Captured out =
        capture(duration, true, CancelToken(), "capture-" + std::to_string(n++) + ".txt");
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->text(),
              std::string("не удалось открыть ") + kPort + " за " + named + ": ");
    EXPECT_TRUE(out.lines.empty());
  }
  EXPECT_TRUE(board.openRequests().empty());
}

TEST(CaptureOpenFailureTextTest, NamesTheDurationInWholeSeconds) {
  // Rounds to the nearest second with halves away from zero: 1499ms gives 1s, 1500ms gives 2s and
  // -1500ms gives -2s. -400ms becomes plain 0s, and the rounded value is then written in the short
  // form, so 90s is 1m30s.
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {20s, "20s"},  {25s, "25s"},   {1499ms, "1s"},   {1500ms, "2s"},
      {400ms, "0s"}, {-400ms, "0s"}, {-1500ms, "-2s"}, {90s, "1m30s"},
  };
  for (const auto& [duration, named] : cases) {
    SCOPED_TRACE(named);
    EXPECT_EQ(captureOpenFailureText("/dev/ttyUSB0", duration, "busy"),
              std::string("не удалось открыть /dev/ttyUSB0 за ") + named + ": busy");
  }
}

TEST_F(CaptureTest, AnExistingCaptureFileIsRefusedAtOnce) {
  const std::string path = tmp / "capture.txt";
  // The temporary stream closes at the end of the statement, so the content is in the file before
  // the capture starts.
  std::ofstream(path) << "old";
  Captured out = capture(10s, true);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "open " + path + ": File exists");
  EXPECT_EQ(out.file, "old");
  EXPECT_LT(out.took, 100ms);
  EXPECT_TRUE(board.openRequests().empty());
}

TEST_F(CaptureTest, AMissingDirectoryIsRefusedAtOnce) {
  Captured out = capture(10s, true, CancelToken(), "missing/capture.txt");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(),
            "open " + (tmp / "missing/capture.txt") + ": No such file or directory");
  EXPECT_TRUE(board.openRequests().empty());
}

struct CancelCase {
  const char* name;
  std::vector<FakeOpening> script;
  bool cancelOnResetPulse; // else cancelled 300 ms after the start
};

TEST_F(CaptureTest, CancellationStopsWithinOneReadTimeout) {
  const CancelCase cases[] = {
      {"while reading", {{std::nullopt, {{"half a li", std::nullopt}}}}, false},
      {"while waiting to reopen", {{"busy", {}}, {"busy", {}}, {"busy", {}}}, false},
      {"during the reset pulse", {{std::nullopt, {}}}, true},
  };
  int n = 0;
  for (const CancelCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSerialBoard fresh;
    rebuild([&fresh](EngineOptions& options) { options.openPort = fresh.opener(); });
    fresh.script(c.script);
    auto [token, cancel] = CancelToken::withCancel(CancelToken());
    // Joined when the iteration ends, also after a failed assertion, so the cancelling thread does
    // not outlive its case.
    std::jthread canceller;
    if (c.cancelOnResetPulse) {
      // Cancels from the board's hook when RTS is asserted, so the cancel falls within the pulse
      // without relying on a sleep.
      fresh.onCall([cancel = cancel](const FakePortCall& call) {
        if (call.what == "RTS" && call.level) cancel();
      });
    } else {
      canceller = std::jthread([cancel = cancel] {
        std::this_thread::sleep_for(300ms);
        cancel();
      });
    }
    Captured out = capture(10s, true, token, "capture-" + std::to_string(n++) + ".txt");
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(out.error->is(ErrorKind::kCancelled));
    EXPECT_LT(out.took, 800ms); // 300 ms until the cancel, then at most one read time-out
    // Every open port was closed again.
    EXPECT_EQ(fresh.calls("open").size(), fresh.calls("close").size());
    if (c.cancelOnResetPulse) {
      // The one RTS call is the assertion that triggered the cancel; the port is closed without a
      // release call.
      EXPECT_EQ(fresh.calls("RTS").size(), 1u);
    }
    if (c.script[0].openError) {
      EXPECT_EQ(out.lines, std::vector<std::string>{std::string(kOpenLost) + "busy"});
    } else if (!c.cancelOnResetPulse) {
      EXPECT_EQ(out.lines, std::vector<std::string>{"half a li"}); // flushed on the way out
    }
  }
}

TEST_F(CaptureTest, AnEndedTokenStopsBeforeTheFirstOpen) {
  auto [token, cancel] = CancelToken::withCancel(CancelToken());
  cancel();
  Captured out = capture(10s, true, token);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->is(ErrorKind::kCancelled));
  EXPECT_TRUE(board.openRequests().empty());
}

struct LogCase {
  const char* log;
  bool failure;
};

// A line that names an ESP_ERR code counts as a failure unless all of it fits the CAN time-out
// form: non-empty tags in brackets, white space after [CAN], a hex id, and nothing but white space
// after the code. So 0xZZ, an empty [] tag or a trailing word brings the failure back. Lines are
// judged one by one, and an excused line does not cover the next. Words such as panic match in any
// letter case and inside longer words, as in unpanicked.
constexpr LogCase kLogCases[] = {
    {"", false},
    {"[Boot] Firmware 2026.3.4, env esp32s3-wt32\n====================\n[I] ready", false},
    // CAN send time-outs are excused whatever the letter case and tags in front.
    {"[CAN] send_frame 0x123 ошибка: ESP_ERR_TIMEOUT", false},
    {"[I][CAN] send_frame 0x1A ошибка: ESP_ERR_TIMEOUT", false},
    {"[00:01:02.345] [main]  [CAN]   send_frame\t0xff ошибка:  ESP_ERR_TIMEOUT  ", false},
    {"[can] SEND_FRAME 0XAB ОШИБКА: esp_err_timeout", false},
    {"[CAN] send_frame 0x123 ОШИБКА: ESP_ERR_TIMEOUT", false},
    {"\t[CAN] send_frame 0x123 ошибка: ESP_ERR_TIMEOUT\r", false},
    {"[CAN] send_frame 0x123 ошибка: ESP\\_ERR\\_TIMEOUT", false},
    {"[CAN] send_frame 0x123 ошибка: ESP\\\\\\_ERR\\\\_TIMEOUT", false},
    // Anything else about CAN that names an error code is a failure.
    {"[CAN] send_frame 0x123 ошибка: ESP_ERR_INVALID_STATE", true},
    {"[CAN] send_frame 0x123 ошибка: ESP_ERR_TIMEOUT retry", true},
    {"[CAN] send_frame 0xZZ ошибка: ESP_ERR_TIMEOUT", true},
    {"[] [CAN] send_frame 0x1 ошибка: ESP_ERR_TIMEOUT", true},
    {"[CAN]send_frame 0x1 ошибка: ESP_ERR_TIMEOUT", true},
    {"[CAN] send_frame 0x1 ошибка: ESP_ERR_TIMEOUT\n[CAN] send_frame 0x2 ошибка: ESP_ERR_NO_MEM",
     true},
    {"Guru Meditation Error: Core  1 panic'ed (LoadProhibited)", true},
    {"GURU MEDITATION", true},
    {"guru meditation", true},
    {"unpanicked", true},
    {"Brownout detector was triggered", true},
    {"E (5123) task_wdt: Task watchdog got triggered", true},
    {"abort() was called at PC 0x42002a3c", true},
    {"E (123) wifi: ESP_ERR_WIFI_NOT_INIT", true},
    {"E (123) wifi: ESP\\_ERR\\_WIFI\\_NOT\\_INIT", true},
    {"ok\n\nPANIC", true},
    {"[CAN] send_frame 0x123 ошибка: ESP_ERR_TIMEOUT\nBrownout detector was triggered", true},
};

TEST(FirmwareLogHasFailureTest, Cases) {
  for (const LogCase& c : kLogCases) {
    SCOPED_TRACE(c.log);
    EXPECT_EQ(firmwareLogHasFailure(c.log), c.failure);
  }
}

// Backslashes before an underscore used to be removed one per pass over the line, so a device
// line with a long run of them took minutes to judge.
TEST(FirmwareLogHasFailureTest, LongBackslashRunsAreReadInOnePass) {
  // No time limit is asserted; a scan that is quadratic in the run length would show as a test
  // that hardly ends. One pass per backslash would mean about 300000 passes over a line just as
  // long.
  const std::string run(300000, '\\');
  EXPECT_FALSE(firmwareLogHasFailure("[CAN] send_frame 0x123 ошибка: ESP" + run + "_ERR_TIMEOUT"));
  EXPECT_TRUE(firmwareLogHasFailure("E (123) wifi: ESP" + run + "_ERR_WIFI_NOT_INIT"));
  // A run that ends elsewhere stays, so it still hides the code.
  EXPECT_FALSE(firmwareLogHasFailure("ESP" + run + "x_ERR_NO_MEM"));
}

TEST(ContainsAnyTest, Cases) {
  struct Case {
    const char* text;
    std::vector<std::string_view> fragments;
    bool found;
  };
  // An empty fragment is found in any text, even an empty one, while an empty list finds nothing.
  // Case counts here, so ABC is not in abc, and шиб matches as a run of bytes inside ошибка.
  const Case cases[] = {
      {"abc", {"x", "b"}, true}, {"abc", {}, false}, {"abc", {"ABC"}, false},   {"abc", {""}, true},
      {"", {""}, true},          {"", {"a"}, false}, {"ошибка", {"шиб"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(containsAny(c.text, c.fragments), c.found);
  }
}

} // namespace
} // namespace ordelt
