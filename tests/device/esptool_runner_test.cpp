#include "device/esptool_resources.hpp"
#include "device/esptool_runner.hpp"
#include "engine/engine.hpp"
#include "support/fake_esptool.hpp"
#include "support/file_mode.hpp"
#include "support/python.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ordelt {
namespace {

using testing::modeOf;
using testing::ScopedEnv;

using namespace std::chrono_literals;
using ::ordelt::testing::FakeEsptool;
using ::ordelt::testing::readFile;
using ::ordelt::testing::TempDir;

// True once `pid` no longer runs (gone, or a zombie waiting for its new parent to collect it).
bool processGone(int pid, std::chrono::milliseconds limit = 3s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tested last, so a limit of 0 ms still means one look; callers use that to
  // demand that the process is gone already.
  do {
    // Signal 0 sends nothing and just asks whether the process can be signalled. It still succeeds
    // for a zombie, hence the look at the state below.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), {});
    // The state letter stands two characters after the closing bracket of the program name. The
    // name may itself contain brackets, so the last one counts: in "12 (a) b) Z 1" the search from
    // the end finds the bracket before Z.
    const auto close = content.rfind(')');
    if (close != std::string::npos && content.size() > close + 2 && content[close + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

struct Collected {
  CommandOutput result;
  std::vector<std::string> lines;
};

Collected runCollecting(const CancelToken& token, const std::string& program,
                        const std::vector<std::string>& args, const RunOptions& options = {}) {
  Collected c;
  c.result = runCommandWithOptions(
      token, program, args, [&](const std::string& line) { c.lines.push_back(line); }, options);
  return c;
}

// Runs a shell that writes `bytes` exactly.
Collected runPrintf(const std::string& bytes) {
  // The bytes travel as an argument and are printed with '%s', so the shell interprets no
  // backslash or percent sign in them. The extra "sh" fills $0 and makes the bytes $1. A zero byte
  // cannot be sent this way.
  return runCollecting(CancelToken(), "/bin/sh", {"-c", "printf '%s' \"$1\"", "sh", bytes});
}

std::string errorText(const Status& s) {
  return s ? s->text() : "";
}

// --- runCommand ------------------------------------------------------------------------------

TEST(RunCommand, SplitsLinesAsTheyEnd) {
  // A line ends at '\n', or at the end of the output if some text is left. One '\r' directly
  // before that end is dropped and others stay, so "A\r\r\n" gives "A\r" and a lone "\r" gives one
  // empty line. The kept output is the lines joined again with '\n', which adds a line end to "X"
  // and turns "A\r\n" into "A\n". Bytes that are not valid UTF-8 pass unchanged.
  struct Case {
    std::string written;
    std::vector<std::string> lines;
    std::string output;
  } cases[] = {
      {"A\r\nB\rC\n", {"A", "B\rC"}, "A\nB\rC\n"},
      {"X", {"X"}, "X\n"},
      {"", {}, ""},
      {"\n\n", {"", ""}, "\n\n"},
      {"one\ntwo", {"one", "two"}, "one\ntwo\n"},
      {"A\r", {"A"}, "A\n"},
      {"A\r\r\n", {"A\r"}, "A\r\n"},
      {"\r", {""}, "\n"},
      {"\rReading 45.2%\n", {"\rReading 45.2%"}, "\rReading 45.2%\n"},
      {"a\r\rb\r", {"a\r\rb"}, "a\r\rb\n"},
      {"\xff\xfe bytes\n", {"\xff\xfe bytes"}, "\xff\xfe bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.written));
    Collected got = runPrintf(c.written);
    EXPECT_FALSE(got.result.error) << errorText(got.result.error);
    EXPECT_EQ(got.lines, c.lines);
    EXPECT_EQ(got.result.output, c.output);
  }
}

// A line of `length` letters A and a line end, then "tail".
Collected runLongLine(std::size_t length, const CancelToken& token = {}) {
  return runCollecting(
      token, "/bin/sh",
      {"-c", "head -c " + std::to_string(length) + " /dev/zero | tr '\\0' A; echo; echo tail"});
}

TEST(RunCommand, LongLinesUpToTheLimitArriveWhole) {
  // 200,000 bytes exceed the usual 64 KiB pipe buffer on Linux, so the line needs several reads.
  // The second length is the longest that still arrives whole: 1,048,575 letters and the line end
  // make exactly 1 MiB.
  for (std::size_t length : {std::size_t{200'000}, std::size_t{1024 * 1024 - 1}}) {
    SCOPED_TRACE(length);
    Collected got = runLongLine(length);
    EXPECT_FALSE(got.result.error) << errorText(got.result.error);
    ASSERT_EQ(got.lines.size(), 2u);
    EXPECT_EQ(got.lines[0], std::string(length, 'A'));
    EXPECT_EQ(got.lines[1], "tail");
  }
}

TEST(RunCommand, OverLongLineStopsReadingButNotTheChild) {
  // The line ends one byte too late; afterwards the child keeps writing several megabytes,
  // which the runner must swallow so the child can finish.
  const auto began = std::chrono::steady_clock::now();
  Collected got = runCollecting(CancelToken(), "/bin/sh",
                                {"-c",
                                 "echo first; head -c 1048576 /dev/zero | tr '\\0' A; echo; "
                                 "head -c 5000000 /dev/zero; echo done > \"$1\"",
                                 "sh", "/dev/null"});
  // The long line is dropped entirely, so both the callback and the kept output end with "first".
  // The child itself exits with 0; the error comes from the runner.
  ASSERT_TRUE(got.result.error);
  EXPECT_EQ(got.result.error->text(), "output line longer than 1 MiB");
  EXPECT_EQ(got.lines, std::vector<std::string>{"first"});
  EXPECT_EQ(got.result.output, "first\n");
  // A runner that stopped reading would leave the child blocked on a full pipe, and this call
  // would not return.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

TEST(RunCommand, StandInOverLongLine) {
  TempDir tmp;
  FakeEsptool fake(tmp.path());
  fake.set("LONG_LINE", "1");
  Collected got = runCollecting(CancelToken(), fake.writeLauncher(), {"version"});
  ASSERT_TRUE(got.result.error);
  EXPECT_EQ(got.result.error->text(), "output line longer than 1 MiB");
  EXPECT_TRUE(got.lines.empty());
  ASSERT_EQ(fake.callRecords().size(), 1u);
  EXPECT_TRUE(processGone(fake.callRecords()[0].at("pid").get<int>(), 0ms));
}

TEST(RunCommand, StandardErrorArrivesInWriteOrder) {
  TempDir tmp;
  FakeEsptool fake(tmp.path());
  fake.set("STDERR", "1");
  Collected got = runCollecting(CancelToken(), fake.writeLauncher(), {"version"});
  EXPECT_FALSE(got.result.error) << errorText(got.result.error);
  // The order can be relied on only when both streams share one pipe; reading two would lose which
  // line came first.
  EXPECT_EQ(got.lines, (std::vector<std::string>{"esptool v5.0.2", "Warning: stderr line 1",
                                                 "5.0.2", "Warning: stderr line 2"}));
}

TEST(RunCommand, NonZeroExitNamesTheCodeAndKeepsTheOutput) {
  TempDir tmp;
  FakeEsptool fake(tmp.path());
  // FAIL_COMMAND limits the failure to one command. The printed reason must stay available, blank
  // line included, because the error itself names just the exit code.
  fake.set("EXIT_CODE", "2").set("FAIL_COMMAND", "chip_id");
  Collected got = runCollecting(CancelToken(), fake.writeLauncher(),
                                {"--chip", "auto", "--port", "COM5", "chip_id"});
  ASSERT_TRUE(got.result.error);
  EXPECT_EQ(got.result.error->text(), "exit status 2");
  EXPECT_EQ(got.result.output,
            "esptool v5.0.2\nConnecting....\n\n"
            "A fatal error occurred: Failed to connect to ESP32-S3: No serial data received.\n");
}

TEST(RunCommand, DeathBySignalIsNamed) {
  Collected got = runCollecting(CancelToken(), "/bin/sh", {"-c", "echo bye; kill -KILL $$"});
  EXPECT_EQ(errorText(got.result.error), "signal: killed");
  EXPECT_EQ(got.lines, std::vector<std::string>{"bye"});
}

TEST(RunCommand, StartFailureGivesEmptyOutputAndThePlatformError) {
  TempDir tmp;
  const std::string missing = tmp / "no-such-dir/esptool";
  Collected got = runCollecting(CancelToken(), missing, {"version"});
  EXPECT_EQ(errorText(got.result.error), "start " + missing + ": No such file or directory");
  EXPECT_EQ(got.result.output, "");
  EXPECT_TRUE(got.lines.empty());
}

TEST(RunCommand, EndedTokenStartsNothing) {
  TempDir tmp;
  FakeEsptool fake(tmp.path());
  const std::string launcher = fake.writeLauncher();

  auto [cancelled, cancel] = CancelToken::withCancel(CancelToken());
  cancel();
  Collected got = runCollecting(cancelled, launcher, {"version"});
  ASSERT_TRUE(got.result.error);
  EXPECT_TRUE(got.result.error->is(ErrorKind::kCancelled));
  EXPECT_EQ(got.result.error->text(), "context canceled");

  // A negative timeout gives a deadline that has already passed, so the test needs no wait. An
  // expired token has a kind of its own, apart from a cancelled one.
  auto [expired, release] = CancelToken::withTimeout(CancelToken(), -1s);
  got = runCollecting(expired, launcher, {"version"});
  ASSERT_TRUE(got.result.error);
  EXPECT_TRUE(got.result.error->is(ErrorKind::kExpired));
  release();

  EXPECT_TRUE(fake.calls().empty());
  EXPECT_FALSE(std::filesystem::exists(fake.logPath()));
}

TEST(RunCommand, CancellationEndsTheStandInAndItsGrandchild) {
  TempDir tmp;
  FakeEsptool fake(tmp.path());
  const std::string pidFile = tmp / "grandchild.pid";
  fake.set("HANG", "1").set("GRANDCHILD_PID_FILE", pidFile);
  auto [token, cancel] = CancelToken::withCancel(CancelToken());
  std::vector<std::string> lines;
  const auto began = std::chrono::steady_clock::now();
  // cancel is a structured binding; the init-capture gives the lambda a real reference to it,
  // because not every compiler lets [&] capture such a name. Cancelling from inside the callback
  // also shows that the runner can be stopped while it delivers a line.
  CommandOutput out =
      runCommand(token, fake.writeLauncher(), {"--chip", "auto", "--port", "COM5", "chip_id"}, {},
                 [&, &cancel = cancel](const std::string& line) {
                   lines.push_back(line);
                   // The stand-in now hangs, its grandchild already runs.
                   if (line == "Stub flasher running.") cancel();
                 });
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->is(ErrorKind::kCancelled));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Stub flasher running."), lines.end());
  const int grandchild = std::stoi(readFile(pidFile));
  EXPECT_TRUE(processGone(grandchild));
  ASSERT_EQ(fake.callRecords().size(), 1u);
  EXPECT_TRUE(processGone(fake.callRecords()[0].at("pid").get<int>(), 0ms));
}

TEST(RunCommand, DeadlineEndsAHangingStandIn) {
  TempDir tmp;
  FakeEsptool fake(tmp.path());
  fake.set("HANG", "flash_id");
  auto [token, release] = CancelToken::withTimeout(CancelToken(), 500ms);
  const auto began = std::chrono::steady_clock::now();
  Collected got =
      runCollecting(token, fake.writeLauncher(), {"--chip", "auto", "--port", "COM5", "flash_id"});
  release();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  ASSERT_TRUE(got.result.error);
  EXPECT_TRUE(got.result.error->is(ErrorKind::kExpired));
  EXPECT_EQ(got.result.error->text(), "context deadline exceeded");
}

// In the script, a is the helper that stays in the original group, with its output sent to
// /dev/null so that it does not hold the pipe open. b exists just to found a new group: the parent
// joins it with setpgid(0, b) and then kills and collects b. The first printed line is the number
// of a; "ready" is printed after the move, so the stop cannot come too early.
TEST(RunCommand, ChildThatLeftItsGroupIsKilledAfterTheGraceTime) {
  // The child parks a helper in its original group (so the group kill succeeds and ends only
  // the helper), then moves itself into another group: only the direct kill can end it.
  const std::string script =
      "import os, sys, time\n"
      "a = os.fork()\n"
      "if a == 0:\n"
      "    n = os.open('/dev/null', os.O_WRONLY); os.dup2(n, 1); os.dup2(n, 2)\n"
      "    time.sleep(30); os._exit(0)\n"
      "b = os.fork()\n"
      "if b == 0:\n"
      "    time.sleep(30); os._exit(0)\n"
      "os.setpgid(b, b); os.setpgid(0, b)\n"
      "os.kill(b, 9); os.waitpid(b, 0)\n"
      "print(a, flush=True)\n"
      "print('ready', flush=True)\n"
      "time.sleep(30)\n";
  auto [token, cancel] = CancelToken::withCancel(CancelToken());
  std::vector<std::string> lines;
  RunOptions options;
  options.killGrace = 300ms;
  std::chrono::steady_clock::time_point cancelledAt;
  CommandOutput out = runCommandWithOptions(
      token, ::ordelt::testing::pythonInterpreter(), {"-c", script},
      [&, &cancel = cancel](const std::string& line) {
        lines.push_back(line);
        if (line == "ready") {
          // Taken before cancel(), so the measured time includes the whole grace period.
          cancelledAt = std::chrono::steady_clock::now();
          cancel();
        }
      },
      options);
  const auto took = std::chrono::steady_clock::now() - cancelledAt;
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->is(ErrorKind::kCancelled));
  // The group kill misses the child, so the run cannot end before the 300 ms grace is over; 250 ms
  // leaves room for timer inaccuracy. The upper bound is far below the script's 30 s sleep, so a
  // natural end cannot pass.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(processGone(std::stoi(lines[0])));
}

TEST(RunCommand, ChildrenSeeAPlainTerminal) {
  ScopedEnv term("TERM", "xterm-256color");
  Collected got =
      runCollecting(CancelToken(), "/bin/sh", {"-c", "echo \"TERM=$TERM NO_COLOR=$NO_COLOR\""});
  EXPECT_FALSE(got.result.error);
  EXPECT_EQ(got.lines, std::vector<std::string>{"TERM=dumb NO_COLOR=1"});
}

TEST(RunCommand, LinesArriveWhileTheChildStillRuns) {
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  CommandOutput out =
      runCommand(CancelToken(), "/bin/sh", {"-c", "echo first; sleep 0.5; echo second"}, {},
                 [&](const std::string&) { arrivals.push_back(std::chrono::steady_clock::now()); });
  EXPECT_FALSE(out.error);
  ASSERT_EQ(arrivals.size(), 2u);
  // The script sleeps 500 ms between the lines. Had both been handed over at the end, they would
  // arrive almost together; 300 ms allows for a late first delivery.
  EXPECT_GE(arrivals[1] - arrivals[0], 300ms);
}

TEST(RunCommand, OutputCanBeLeftUncollected) {
  RunOptions options;
  options.collectOutput = false;
  Collected got = runCollecting(CancelToken(), "/bin/sh", {"-c", "echo a; echo b"}, options);
  EXPECT_FALSE(got.result.error);
  EXPECT_EQ(got.result.output, "");
  EXPECT_EQ(got.lines, (std::vector<std::string>{"a", "b"}));
}

// What stays in memory of a long output is its end, in whole lines; every line still arrives.
TEST(RunCommand, KeepsOnlyTheLastLinesOfALongOutput) {
  RunOptions options;
  // The numbers 0 to 4999 make 23,890 bytes with line ends: 10 lines of 2 bytes, 90 of 3, 900 of 4
  // and 4000 of 5. That is far above the limit, so text must be dropped. What is kept may lie
  // anywhere between the limit and twice the limit.
  options.keptOutputBytes = 1000;
  Collected got =
      runCollecting(CancelToken(), "/bin/sh",
                    {"-c", "i=0; while [ $i -lt 5000 ]; do echo $i; i=$((i+1)); done"}, options);
  EXPECT_FALSE(got.result.error) << errorText(got.result.error);
  ASSERT_EQ(got.lines.size(), 5000u);
  const std::string& kept = got.result.output;
  EXPECT_GE(kept.size(), 1000u);
  EXPECT_LE(kept.size(), 2000u);
  // The kept text is exactly the end of the whole output, cut at a line's start.
  std::string whole;
  for (const std::string& line : got.lines)
    whole += line + "\n";
  // Proves that something was dropped, and keeps the index in the last check from falling below
  // zero.
  ASSERT_LT(kept.size(), whole.size());
  EXPECT_EQ(whole.substr(whole.size() - kept.size()), kept);
  EXPECT_EQ(whole[whole.size() - kept.size() - 1], '\n');
}

// An output no real esptool comes near fails the command, and what follows is thrown away
// unread by anyone, while the child is left to finish (it may be writing flash).
TEST(RunCommand, TooMuchOutputFailsTheCommandAndLetsTheChildFinish) {
  TempDir tmp;
  RunOptions options;
  // The script offers 3,000,000 bytes against a limit of 1,048,576. A line takes 22 bytes with its
  // end, so at most 47,662 lines may reach the callback.
  options.outputLimit = 1024 * 1024;
  const std::string finished = tmp / "finished";
  Collected got = runCollecting(
      CancelToken(), "/bin/sh",
      {"-c", "yes 'Writing at 0x00010000' | head -c 3000000; echo done > \"$1\"", "sh", finished},
      options);
  ASSERT_TRUE(got.result.error);
  EXPECT_EQ(got.result.error->text(), "output longer than 1 MiB");
  // The file is written after the output pipeline, so its content proves that the child was
  // allowed to run to its end.
  EXPECT_EQ(readFile(finished), "done\n");
  std::size_t delivered = 0;
  for (const std::string& line : got.lines)
    delivered += line.size() + 1;
  EXPECT_LE(delivered, options.outputLimit);
  EXPECT_LE(got.result.output.size(), 2 * options.keptOutputBytes);
}

// A child that has exited while a helper of its own still holds its output: the step reads on a
// short while, then ends the helper, in the child's group or out of it, and reports how the
// child itself ended.
TEST(RunCommand, HelperHoldingTheOutputOfAnExitedChildIsEnded) {
  struct Case {
    const char* name;
    // Python source placed in the helper's branch. "pass" leaves it in the group, where a group
    // kill reaches it; os.setsid() gives it a new session and group, which that kill misses.
    const char* leaveGroup; // what the helper does first
  } cases[] = {
      {"in the child's group", "pass"},
      {"in a session of its own", "os.setsid()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The helper inherits the output pipe through fork(), so the pipe does not close when its
    // parent exits. os._exit() skips Python's buffers, so both prints have to flush by themselves.
    const std::string script = std::string("import os, sys, time\n") +
                               "helper = os.fork()\n"
                               "if helper == 0:\n"
                               "    " +
                               c.leaveGroup +
                               "\n"
                               "    time.sleep(30); os._exit(0)\n"
                               "print(helper, flush=True)\n"
                               "print('done', flush=True)\n"
                               "os._exit(3)\n";
    RunOptions options;
    options.afterExitGrace = 200ms;
    const auto began = std::chrono::steady_clock::now();
    Collected got = runCollecting(CancelToken(), ::ordelt::testing::pythonInterpreter(),
                                  {"-c", script}, options);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    // The 3 is the child's own os._exit(3); ending the helper by force must not replace it with a
    // signal.
    EXPECT_EQ(errorText(got.result.error), "exit status 3");
    EXPECT_EQ(got.result.exitCode, 3);
    ASSERT_EQ(got.lines.size(), 2u);
    EXPECT_EQ(got.lines[1], "done");
    EXPECT_TRUE(processGone(std::stoi(got.lines[0])));
  }
}

// A stop ends a helper that left the child's group and holds nothing of its output, too.
TEST(RunCommand, StopEndsAHelperThatLeftTheGroup) {
  // With its own session and no hold on the pipe, the helper is neither reached by a group kill
  // nor noticed through the output. Its number is printed by the parent, since its own output goes
  // to /dev/null.
  const std::string script =
      "import os, sys, time\n"
      "helper = os.fork()\n"
      "if helper == 0:\n"
      "    os.setsid()\n"
      "    n = os.open('/dev/null', os.O_WRONLY); os.dup2(n, 1); os.dup2(n, 2)\n"
      "    time.sleep(30); os._exit(0)\n"
      "print(helper, flush=True)\n"
      "print('ready', flush=True)\n"
      "time.sleep(30)\n";
  auto [token, cancel] = CancelToken::withCancel(CancelToken());
  std::vector<std::string> lines;
  const auto began = std::chrono::steady_clock::now();
  CommandOutput out = runCommandWithOptions(
      token, ::ordelt::testing::pythonInterpreter(), {"-c", script},
      [&, &cancel = cancel](const std::string& line) {
        lines.push_back(line);
        if (line == "ready") cancel();
      },
      RunOptions{});
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->is(ErrorKind::kCancelled));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(processGone(std::stoi(lines[0])));
}

// --- the esptool stand-in, as other tests rely on it ------------------------------------------

TEST(StandIn, WritesReadsAndErasesItsFlash) {
  TempDir tmp;
  FakeEsptool fake(tmp.path());
  fake.set("CHIP", "ESP32");
  const std::string tool = fake.writeLauncher();
  std::string image;
  // 7 and 256 share no factor, so each run of 256 bytes holds every byte value once, including
  // '\n', zero and 0xFF. A round trip that changed or lost one of them would not match.
  for (int i = 0; i < 5000; ++i)
    image.push_back(static_cast<char>(i * 7 % 256));
  std::ofstream(tmp / "app.bin", std::ios::binary) << image;

  Collected write = runCollecting(CancelToken(), tool,
                                  {"--chip", "esp32", "--port", "COM5", "--after", "no_reset",
                                   "write_flash", "--flash_mode", "dio", "--flash_freq", "40m",
                                   "--flash_size", "4MB", "0x1000", tmp / "app.bin"});
  ASSERT_FALSE(write.result.error) << write.result.output;
  EXPECT_EQ(write.lines.back(), "Staying in bootloader.");
  EXPECT_EQ(std::filesystem::file_size(fake.flashPath()), 4u * 1024 * 1024);

  Collected read = runCollecting(CancelToken(), tool,
                                 {"--chip", "esp32", "--port", "COM5", "--after", "no_reset",
                                  "read_flash", "0x1000", "0x1388", tmp / "back.bin"});
  ASSERT_FALSE(read.result.error) << read.result.output;
  EXPECT_EQ(readFile(tmp / "back.bin"), image);
  std::vector<int> percents;
  for (const std::string& line : read.lines) {
    // The fraction is cut off, not rounded: 4096 of 5000 bytes is printed as 81.9% and reads as
    // 81.
    if (auto [p, found] = readProgressPercent(line); found) percents.push_back(p);
  }
  // 1024 of 5000 bytes is printed as 20.5%, 2048 as 41.0%, and so on.
  EXPECT_EQ(percents, (std::vector<int>{20, 41, 61, 81, 100}));

  Collected erase =
      runCollecting(CancelToken(), tool, {"--chip", "esp32", "--port", "COM5", "erase_flash"});
  ASSERT_FALSE(erase.result.error) << erase.result.output;
  EXPECT_EQ(erase.lines.back(), "Hard resetting via RTS pin...");
  // The result is not looked at, because back.bin still holds the old image if this read fails,
  // and the comparison with erased bytes (0xFF) would then fail too.
  runCollecting(CancelToken(), tool,
                {"--chip", "esp32", "--port", "COM5", "--after", "no_reset", "read_flash", "0x1000",
                 "0x1388", tmp / "back.bin"});
  EXPECT_EQ(readFile(tmp / "back.bin"), std::string(5000, '\xff'));
}

TEST(StandIn, PrintsEsptoolsPhrasingInBothStyles) {
  struct Case {
    std::string style;
    std::string chipLine;
  } cases[] = {
      {"v5", "Chip type:          ESP32-S3 (QFN56) (revision v0.2)"},
      {"v4", "Chip is ESP32-S3 (QFN56) (revision v0.2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.style);
    TempDir tmp;
    FakeEsptool fake(tmp.path());
    fake.set("STYLE", c.style);
    Collected got = runCollecting(CancelToken(), fake.writeLauncher(),
                                  {"--chip", "auto", "--port", "COM5", "flash_id"});
    ASSERT_FALSE(got.result.error);
    EXPECT_NE(got.result.output.find("\n" + c.chipLine + "\n"), std::string::npos);
    EXPECT_NE(got.result.output.find("\nDetected flash size: 16MB\n"), std::string::npos);
    EXPECT_EQ(got.lines.back(), "Hard resetting via RTS pin...");
  }
}

TEST(StandIn, ScenarioFileSetsWhatTheEnvironmentDoesNot) {
  TempDir tmp;
  std::ofstream(tmp / "scenario.json") << R"({"chip": "ESP32", "STYLE": "v4"})";
  FakeEsptool fake(tmp.path());
  // STYLE is set in both places and the v5 wording of the reply shows that set() wins; the chip
  // comes from the file alone, under a lower-case key.
  fake.set("SCENARIO", tmp / "scenario.json").set("STYLE", "v5");
  Collected got = runCollecting(CancelToken(), fake.writeLauncher(),
                                {"--chip", "auto", "--port", "COM5", "chip_id"});
  ASSERT_FALSE(got.result.error);
  EXPECT_NE(got.result.output.find("\nChip type:          ESP32-D0WD-V3 (revision v3.0)\n"),
            std::string::npos);
}

TEST(StandIn, RejectsCommandLinesTheProgramNeverIssues) {
  TempDir tmp;
  FakeEsptool fake(tmp.path());
  const std::string tool = fake.writeLauncher();
  // The entries break the command line in different ways, such as no port, a repeated option, a
  // missing or surplus argument or an unreadable number. All of them end with exit status 2, so a
  // test that builds a wrong command fails instead of getting a plausible answer.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"chip_id"},
      {"--port", "COM5", "bogus"},
      {"--port", "COM5", "--port", "COM6", "chip_id"},
      {"--port", "COM5", "chip_id", "extra"},
      {"--port", "COM5", "read_flash", "0x0"},
      {"--port", "COM5", "read_flash", "zero", "0x10", "out.bin"},
      {"--port", "COM5", "write_flash", "0x0"},
      {"--port", "COM5", "write_flash", "--flash_mode", "fast", "0x0", "app.bin"},
      {"--port", "COM5", "write_flash", "0x0", "missing.bin"},
      {"chip_id", "--verbose", "--help"},
      {"version", "--short"},
      {"--chip", "esp32", "--port", "COM5", "chip_id"}, // the board is an ESP32-S3
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Collected got = runCollecting(CancelToken(), tool, args);
    EXPECT_EQ(errorText(got.result.error), "exit status 2");
  }
}

// --- readProgressPercent ---------------------------------------------------------------------

TEST(ReadProgressPercent, FindsTheFirstWholePercentage) {
  // The first number followed by '%', with or without a space, counts, and its fraction is cut:
  // "12.5%" gives 12 and not 5. "x45%" and "123%" give nothing, so neither is read as a shorter
  // number inside it. Not found also returns 0, so the found flag is what tells it from "done 0%".
  struct Case {
    std::string line;
    int percent;
    bool found;
  } cases[] = {
      {"Writing at 0x00010000... (45 %)", 45, true},
      {"Writing at 0x00010000... (100 %)", 100, true},
      {"1024 (33 %)", 33, true},
      {"12.5%", 12, true},
      {"done 0%", 0, true},
      {"123%", 0, false},
      {"x45%", 0, false},
      {"45", 0, false},
      {"", 0, false},
      {"\rReading from 0x00008c00 [=====>    ] 45.2% 1024/3072 bytes...", 45, true},
      {"\rReading from 0x00008c00 [==============================] 100.0% 3072/3072 bytes... ", 100,
       true},
      {"first 7% then 80%", 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.line));
    const auto [percent, found] = readProgressPercent(c.line);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(percent, c.percent);
  }
}

// --- the engine's side -----------------------------------------------------------------------

struct Event {
  std::string level;
  std::string message;
  int step;
  int total;
  bool operator==(const Event&) const = default;
};

void PrintTo(const Event& e, std::ostream* os) {
  *os << "{" << e.level << ", " << ::testing::PrintToString(e.message) << ", " << e.step << "/"
      << e.total << "}";
}

class EsptoolEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TMPDIR already points here when the members are built, so the directory has to exist before
    // a resource root is made in it.
    std::filesystem::create_directories(tempRoot);
    rebuild();
  }

  // Makes the engine anew: the shipped manifest but no compiled-in files, records under
  // tmp/records, every event and run counted, and then `change`'s own settings.
  void rebuild(const std::function<void(EngineOptions&)>& change = nullptr) {
    auto shipped = loadBundledManifest();
    ASSERT_TRUE(shipped) << shipped.error().text();
    EngineOptions options;
    options.resources = ResourceBundle{};
    options.manifest = *shipped;
    options.sessionRoot = tmp / "records";
    options.emit = [this](const std::string& level, const std::string& message, int step,
                          int total) {
      events.push_back({level, message, step, total});
      trail.push_back("event " + level + ": " + message);
    };
    options.run = [this](const CancelToken& token, const std::string& program,
                         const std::vector<std::string>& args,
                         const EnvironmentEntries& environment, const LineFn& onLine) {
      // Counted before the real runner is called, so runs that are refused for an ended token
      // count too.
      ++runs;
      return runCommand(token, program, args, environment, onLine);
    };
    if (change) change(options);
    // Copied before the move below, for tests that call prepareResourceRoot() directly. The bundle
    // views its strings, so their owners must outlive the use of both the copy and the engine.
    resources = options.resources;
    engine = std::make_unique<operationEngine>(std::move(options));
  }

  // The esptool of one operation of the engine, at `tool`.
  EsptoolRunner esptool(const std::string& tool, bool dryRun) {
    return engine->deviceOperation(tool, dryRun, "", "").esptool;
  }

  // Resource roots left in the temporary directory.
  std::vector<std::string> leftRoots() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tempRoot)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  TempDir tmp;
  const std::string tempRoot = tmp / "tmp";
  // Declared after tempRoot, whose c_str() it takes, and before the engine: members are destroyed
  // in reverse order, so the engine goes while TMPDIR and the directory are still in place.
  ScopedEnv tmpdir{"TMPDIR", tempRoot.c_str()};
  ScopedEnv esptoolEnv{"ORDELT_ESPTOOL", nullptr};
  std::unique_ptr<operationEngine> engine;
  ResourceBundle resources; // the engine's
  std::vector<Event> events;
  std::vector<std::string> trail; // events and caller callbacks, in order
  int runs = 0;
};

const std::vector<std::string> kChipID = {"--chip", "auto", "--port", "COM5", "chip_id"};

TEST_F(EsptoolEngineTest, DryRunAnnouncesTheCommandAndRunsNothing) {
  CommandOutput out = esptool("esptool", true).invoke(CancelToken(), kChipID);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.output, "Chip is ESP32-S3\nDetected flash size: 16MB");
  EXPECT_EQ(events,
            (std::vector<Event>{{"command", "esptool --chip auto --port COM5 chip_id", 0, 0},
                                {"warning", "DRY RUN: команда пропущена", 0, 0}}));
  EXPECT_EQ(runs, 0);
}

TEST_F(EsptoolEngineTest, DryRunWithEndedTokenOnlyAnnounces) {
  auto [token, cancel] = CancelToken::withCancel(CancelToken());
  cancel();
  bool called = false;
  CommandOutput out =
      esptool("esptool", true).invoke(token, kChipID, [&](const std::string&) { called = true; });
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->is(ErrorKind::kCancelled));
  EXPECT_EQ(out.output, "");
  // The token is checked between the announcement and the skip notice: the command event is sent,
  // but the warning and the canned reply are not reached.
  EXPECT_EQ(events,
            (std::vector<Event>{{"command", "esptool --chip auto --port COM5 chip_id", 0, 0}}));
  EXPECT_FALSE(called);
  EXPECT_EQ(runs, 0);
}

TEST_F(EsptoolEngineTest, InvokeReportsEveryLineBeforeTheCallerSeesIt) {
  FakeEsptool fake(tmp.path());
  fake.set("STYLE", "v4");
  const std::vector<std::string> args = {"--chip", "auto", "--port", "/dev/ttyUSB0", "flash_id"};
  CommandOutput out = esptool(fake.writeLauncher(), false)
                          .invoke(CancelToken(), args, [&](const std::string& line) {
                            trail.push_back("line " + line);
                          });
  EXPECT_FALSE(out.error) << errorText(out.error);
  EXPECT_EQ(fake.calls(), std::vector<std::vector<std::string>>{args});

  // The path of the tool never shows; each output line is a "tool" event, then the callback.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0],
            (Event{"command", "esptool --chip auto --port /dev/ttyUSB0 flash_id", 0, 0}));
  std::string expectedOutput;
  // Built from the events so that the trail has to alternate strictly: the event for a line, then
  // the callback for the same line. The loop starts at 1 because events[0] is the command.
  std::vector<std::string> expectedTrail = {"event command: " + events[0].message};
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i].level, "tool");
    EXPECT_EQ(events[i].step, 0);
    expectedOutput += events[i].message + "\n";
    expectedTrail.push_back("event tool: " + events[i].message);
    expectedTrail.push_back("line " + events[i].message);
  }
  EXPECT_EQ(trail, expectedTrail);
  EXPECT_EQ(out.output, expectedOutput);
  EXPECT_NE(out.output.find("Chip is ESP32-S3 (QFN56) (revision v0.2)\n"), std::string::npos);
  EXPECT_NE(out.output.find("Detected flash size: 16MB\n"), std::string::npos);
  EXPECT_EQ(events.back().message, "Hard resetting via RTS pin...");
}

TEST_F(EsptoolEngineTest, InvokeWrapsEveryFailure) {
  FakeEsptool fake(tmp.path());
  fake.set("EXIT_CODE", "2");
  const std::string failing = fake.writeLauncher("failing-esptool");
  const std::string missing = tmp / "missing/esptool";
  auto [cancelled, cancel] = CancelToken::withCancel(CancelToken());
  cancel();

  struct Case {
    std::string name;
    CancelToken token;
    std::string tool;
    std::string error;
  } cases[] = {
      {"exit code", CancelToken(), failing, "esptool завершился с ошибкой: exit status 2"},
      {"start", CancelToken(), missing,
       "esptool завершился с ошибкой: start " + missing + ": No such file or directory"},
      {"cancelled", cancelled, failing, "esptool завершился с ошибкой: context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandOutput out = esptool(c.tool, false).invoke(c.token, kChipID);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->text(), c.error);
    ASSERT_NE(out.error->cause(), nullptr);
  }
  // The cancelled case counts as well: invoke() hands the ended token on, and runCommand is the
  // one that refuses to start the tool.
  EXPECT_EQ(runs, 3);
}

TEST_F(EsptoolEngineTest, CancelledInvokeKeepsItsKind) {
  auto [token, cancel] = CancelToken::withCancel(CancelToken());
  cancel();
  CommandOutput out = esptool("/bin/true", false).invoke(token, kChipID);
  ASSERT_TRUE(out.error);
  // The wrapper puts its text in front of the cause and must still answer for the cause's kind, so
  // that callers can tell a stop from a failure.
  EXPECT_TRUE(out.error->is(ErrorKind::kCancelled));
}

TEST_F(EsptoolEngineTest, ResolveToolOrder) {
  const std::string rootDir = tmp / "root";
  const std::string tools = rootDir + "/resources/tools";
  std::filesystem::create_directories(tools);
  const std::string other = tmp / "other-esptool";
  std::ofstream(other) << "x";
  const std::string aDirectory = tmp.path();
  const std::string missing = tmp / "missing";

  // The order is: plain "esptool" for a dry run, the fixed tool exactly as given, the file named
  // by ORDELT_ESPTOOL, then esptool and esptool.py in the tools directory. Directories are passed
  // over, and a variable that is empty or names nothing falls through to the next place. The fixed
  // path is returned without a check that it exists.
  struct Case {
    std::string name;
    bool dryRun;
    std::string fixedTool;
    const char* env;
    std::vector<std::string> files; // created in the resource root's tools directory
    std::string expected;           // empty: the not-found error
  } cases[] = {
      {"dry run looks at nothing", true, "/fixed/tool", other.c_str(), {"esptool"}, "esptool"},
      {"fixed tool unchanged",
       false,
       "/fixed/../tool",
       other.c_str(),
       {"esptool"},
       "/fixed/../tool"},
      {"environment names a file", false, "", other.c_str(), {"esptool"}, other},
      {"environment names a directory",
       false,
       "",
       aDirectory.c_str(),
       {"esptool"},
       tools + "/esptool"},
      {"environment names nothing", false, "", missing.c_str(), {"esptool"}, tools + "/esptool"},
      {"empty environment", false, "", "", {"esptool.py"}, tools + "/esptool.py"},
      {"esptool before esptool.py",
       false,
       "",
       nullptr,
       {"esptool", "esptool.py"},
       tools + "/esptool"},
      {"a directory named esptool is skipped",
       false,
       "",
       nullptr,
       {"esptool/", "esptool.py"},
       tools + "/esptool.py"},
      {"nothing found", false, "", nullptr, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tools);
    std::filesystem::create_directories(tools);
    for (const std::string& f : c.files) {
      if (f.back() == '/') {
        std::filesystem::create_directories(tools + "/" + f);
      } else {
        std::ofstream(tools + "/" + f) << "#!/bin/sh\n";
      }
    }
    ScopedEnv env("ORDELT_ESPTOOL", c.env);
    rebuild([&c](EngineOptions& options) { options.esptoolPath = c.fixedTool; });
    // The trailing "/./" must vanish from the result, so the root is normalised here, whereas the
    // fixed tool keeps its "..".
    auto resolved = findEsptool(c.dryRun, c.fixedTool, rootDir + "/./");
    if (c.expected.empty()) {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().text(),
                "комплектный esptool не найден; переустановите Ordelt Tool");
    } else {
      ASSERT_TRUE(resolved) << resolved.error().text();
      EXPECT_EQ(*resolved, c.expected);
    }
  }
}

TEST_F(EsptoolEngineTest, ResourceRootHoldsTheTreeAndTheTool) {
  rebuild([](EngineOptions& options) {
    // Files outside resources/ are left out of the tree. The binary entry needs its length given,
    // because a view made from the bare literal would end at the zero byte and be empty.
    options.resources.files = {{"resources/a.txt", "alpha"},
                               {"resources/manifest.json", "{}"},
                               {"resources/sub/deeper/b.bin", std::string_view("\0\1", 2)},
                               {"other/ignored.txt", "not copied"}};
    options.resources.esptoolImage = "#!/bin/sh\necho hi\n";
  });
  auto made = prepareResourceRoot(resources);
  ASSERT_TRUE(made) << made.error().text();
  const std::string rootPath = *made;
  EXPECT_EQ(std::filesystem::path(rootPath).parent_path(), tempRoot);
  // The rest of the name varies, so just its beginning is compared; rfind with position 0 can
  // match nowhere else.
  EXPECT_EQ(std::filesystem::path(rootPath).filename().string().rfind("ordelt-tool-resources-", 0),
            0u);
  // Access is for the owner alone: directories get 0700, files 0600, and the tool 0700 because it
  // has to be executed.
  EXPECT_EQ(modeOf(rootPath), 0700u);

  for (const char* dir :
       {"/resources", "/resources/sub", "/resources/sub/deeper", "/resources/tools"}) {
    SCOPED_TRACE(dir);
    EXPECT_TRUE(std::filesystem::is_directory(rootPath + dir));
    EXPECT_EQ(modeOf(rootPath + dir), 0700u);
  }
  struct File {
    const char* path;
    std::string content;
    mode_t mode;
  } files[] = {
      {"/resources/a.txt", "alpha", 0600},
      {"/resources/manifest.json", "{}", 0600},
      {"/resources/sub/deeper/b.bin", std::string("\0\1", 2), 0600},
      {"/resources/tools/esptool", "#!/bin/sh\necho hi\n", 0700},
  };
  for (const File& f : files) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(readFile(rootPath + f.path), f.content);
    EXPECT_EQ(modeOf(rootPath + f.path), f.mode);
  }
  EXPECT_FALSE(std::filesystem::exists(rootPath + "/other"));
  auto resolved = findEsptool(false, "", rootPath);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, rootPath + "/resources/tools/esptool");
}

TEST_F(EsptoolEngineTest, ResourceRootFailuresLeaveNoDirectory) {
  // The second case depends on the order of its files: resources/x is written first and then
  // stands where x/y needs a directory. In the third, a file takes the place of the tools
  // directory. A root that was partly built by then has to be removed again.
  struct Case {
    std::string name;
    std::vector<EmbeddedFile> files;
    std::string_view image;
    std::string error;
  } cases[] = {
      {"no esptool image",
       {{"resources/manifest.json", "{}"}},
       "",
       "комплектный esptool недоступен для linux/amd64"},
      {"a file where a directory belongs",
       {{"resources/x", "file"}, {"resources/x/y", "below a file"}},
       "#!/bin/sh\n",
       "не удалось подготовить ресурсы: invalid resource path \"resources/x/y\""},
      {"tools is a file",
       {{"resources/tools", "not a directory"}},
       "#!/bin/sh\n",
       "не удалось подготовить каталог esptool: mkdir "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rebuild([&c](EngineOptions& options) {
      options.resources.files = c.files;
      options.resources.esptoolImage = c.image;
    });
    auto made = prepareResourceRoot(resources);
    ASSERT_FALSE(made);
    // Compared as a beginning, because the mkdir message goes on with a path inside a root whose
    // name varies.
    EXPECT_EQ(made.error().text().substr(0, c.error.size()), c.error);
    EXPECT_TRUE(leftRoots().empty());
  }
}

// The stand-in as the bundle's esptool (resources/tools/esptool) with its settings beside it;
// the bundle only views both strings.
void bundleStandIn(EngineOptions& options, const std::string& image, const std::string& settings) {
  options.resources.files = {{"resources/tools/esptool.json", settings}};
  options.resources.esptoolImage = image;
}

TEST_F(EsptoolEngineTest, SelfTestRunsEveryCheckAndCleansUp) {
  FakeEsptool fake(tmp.path());
  const std::string image = FakeEsptool::launcherImage(); // the bundle only views it
  const std::string settings = fake.settingsJson();
  rebuild([&](EngineOptions& options) { bundleStandIn(options, image, settings); });
  EXPECT_FALSE(engine->selfTest(CancelToken()));
  // Apart from version, each check asks a command for its help, which needs neither a port nor a
  // board. The last two pass full write options, so an esptool that rejects one of them is
  // noticed. The order is part of the expectation.
  EXPECT_EQ(fake.calls(), (std::vector<std::vector<std::string>>{
                              {"version"},
                              {"chip_id", "--help"},
                              {"flash_id", "--help"},
                              {"read_flash", "--help"},
                              {"write_flash", "--help"},
                              {"erase_flash", "--help"},
                              {"write_flash", "--flash_mode", "dio", "--flash_freq", "40m",
                               "--flash_size", "4MB", "--help"},
                              {"write_flash", "--flash_mode", "qio", "--flash_freq", "80m",
                               "--flash_size", "16MB", "--help"},
                          }));
  for (const auto& record : fake.callRecords()) {
    EXPECT_EQ(record.at("term"), "dumb");
    EXPECT_EQ(record.at("no_color"), "1");
  }
  EXPECT_TRUE(events.empty()); // the self-test reports nothing through events
  EXPECT_TRUE(leftRoots().empty());
}

TEST_F(EsptoolEngineTest, SelfTestNamesTheFailingCommand) {
  FakeEsptool fake(tmp.path());
  // chip_id is the second check, after version, so two recorded calls show that the rest were
  // skipped; the failure applies to the help request too.
  fake.set("EXIT_CODE", "2").set("FAIL_COMMAND", "chip_id");
  const std::string image = FakeEsptool::launcherImage(); // the bundle only views it
  const std::string settings = fake.settingsJson();
  rebuild([&](EngineOptions& options) { bundleStandIn(options, image, settings); });
  Status err = engine->selfTest(CancelToken());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "проверка esptool chip_id --help: exit status 2");
  EXPECT_EQ(fake.calls().size(), 2u); // stopped at the first failure
  EXPECT_TRUE(leftRoots().empty());
}

TEST_F(EsptoolEngineTest, SelfTestRejectsABrokenManifestBeforeRunningAnything) {
  FakeEsptool fake(tmp.path());
  const std::string image = FakeEsptool::launcherImage(); // the bundle only views it
  const std::string settings = fake.settingsJson();
  rebuild([&](EngineOptions& options) {
    bundleStandIn(options, image, settings);
    // The engine accepts the manifest when it is built; the self-test is what refuses it, before
    // any run and without leaving a resource root.
    options.manifest->firmwareRepository = "not a repository";
  });
  Status err = engine->selfTest(CancelToken());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), validateFirmwareManifest(engine->manifest())->text());
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(leftRoots().empty());
}

TEST_F(EsptoolEngineTest, SelfTestWithoutAnImageReturnsThatError) {
  // SetUp's bundle is empty, so the self-test fails at the resource root and returns that error
  // without a prefix naming a command.
  Status err = engine->selfTest(CancelToken());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "комплектный esptool недоступен для linux/amd64");
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(leftRoots().empty());
}

} // namespace
} // namespace ordelt
