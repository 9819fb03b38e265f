/*
 * Runs real child processes through the command runner and checks what comes back: the lines in
 * order, the kept output and how the run ended. The line callback collects text and, in some
 * tests, cancels the token while the command is still running. Small shell and Python scripts
 * build exact outputs and process trees, while the fake esptool supplies a realistic dialogue and
 * records its calls. Printed or recorded process ids let the tests confirm that nothing lives on.
 * The later tests check that fake tool itself and the parser that takes percentages from progress
 * lines.
 */
#include "device/command_runner.hpp"
#include "support/fake_esptool.hpp"
#include "support/process_gone.hpp"
#include "support/python.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ordelt {
namespace {

using namespace std::chrono_literals;
using ::ordelt::testing::FakeEsptool;
using ::ordelt::testing::processGone;
using ::ordelt::testing::readFile;
using ::ordelt::testing::ScopedEnv;
using ::ordelt::testing::TempDir;

// Holds what a run returned next to the lines its callback received, so a test can compare the two
// ways the output is delivered.
struct Collected {
  CommandOutput result;
  std::vector<std::string> lines;
};

// The callback writes into the local c by reference, which works because the run is over by the
// time c is returned.
Collected runCollecting(const CancelToken& token, const std::string& program,
                        const std::vector<std::string>& args, const RunOptions& options = {}) {
  Collected c;
  c.result = runCommandWithOptions(
      token, program, args, [&](const std::string& line) { c.lines.push_back(line); }, options);
  return c;
}

// Runs a shell that writes `bytes` exactly.
Collected runPrintf(const std::string& bytes) {
  // The bytes travel as $1, with "sh" filling $0, so the shell never parses them and quotes or
  // percent signs pass unchanged. A process argument cannot hold a NUL, so neither can the text.
  return runCollecting(CancelToken(), "/bin/sh", {"-c", "printf '%s' \"$1\"", "sh", bytes});
}

// Success becomes an empty string, so a test can compare with an expected message without first
// checking that there is an error to dereference.
std::string errorText(const Status& s) {
  return s ? s->text() : "";
}

// --- runCommand ------------------------------------------------------------------------------

TEST(RunCommand, SplitsLinesAsTheyEnd) {
  // A line ends at a line feed or at the end of the output, and one carriage return right before
  // that end is dropped; others stay in the line. The output holds each line with one line feed,
  // even where the child wrote none. So "A\r\r\n" arrives as "A\r" and is kept as "A\r\n", and a
  // lone "\r" is one empty line.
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
    // Prints the case with its control bytes escaped, since raw carriage returns would garble the
    // failure message.
    SCOPED_TRACE(::testing::PrintToString(c.written));
    Collected got = runPrintf(c.written);
    EXPECT_FALSE(got.result.error) << errorText(got.result.error);
    EXPECT_EQ(got.lines, c.lines);
    EXPECT_EQ(got.result.output, c.output);
  }
}

// A line of `length` letters A and a line end, then "tail".
Collected runLongLine(std::size_t length, const CancelToken& token = {}) {
  // head yields NUL bytes and tr turns them into letters, so the long text never has to fit into a
  // process argument.
  return runCollecting(
      token, "/bin/sh",
      {"-c", "head -c " + std::to_string(length) + " /dev/zero | tr '\\0' A; echo; echo tail"});
}

TEST(RunCommand, LongLinesUpToTheLimitArriveWhole) {
  // 1024 * 1024 - 1 letters and their line feed make exactly 1 MiB, the longest line that passes;
  // the next test writes one letter more. 200,000 letters already exceed the usual 64 KiB pipe
  // buffer on Linux, so the line must be put together from several reads.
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
  ASSERT_TRUE(got.result.error);
  EXPECT_EQ(got.result.error->text(), "output line longer than 1 MiB");
  // The line before the long one is delivered and kept; of the long one nothing is, not even its
  // beginning.
  EXPECT_EQ(got.lines, std::vector<std::string>{"first"});
  EXPECT_EQ(got.result.output, "first\n");
  // A child blocked on a full pipe would never exit, so coming back in time shows that the rest
  // was drained.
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
  // With 0ms there is no allowance for a late exit: the child must be gone when the runner
  // returns.
  EXPECT_TRUE(processGone(fake.callRecords()[0].at("pid").get<int>(), 0ms));
}

TEST(RunCommand, StandardErrorArrivesInWriteOrder) {
  TempDir tmp;
  FakeEsptool fake(tmp.path());
  fake.set("STDERR", "1");
  Collected got = runCollecting(CancelToken(), fake.writeLauncher(), {"version"});
  EXPECT_FALSE(got.result.error) << errorText(got.result.error);
  // This exact interleaving needs both streams to share one channel; read from separate pipes, the
  // order between them would be lost.
  EXPECT_EQ(got.lines, (std::vector<std::string>{"esptool v5.0.2", "Warning: stderr line 1",
                                                 "5.0.2", "Warning: stderr line 2"}));
}

TEST(RunCommand, NonZeroExitNamesTheCodeAndKeepsTheOutput) {
  TempDir tmp;
  FakeEsptool fake(tmp.path());
  // FAIL_COMMAND ties the exit code to one subcommand, here the one that is run.
  fake.set("EXIT_CODE", "2").set("FAIL_COMMAND", "chip_id");
  Collected got = runCollecting(CancelToken(), fake.writeLauncher(),
                                {"--chip", "auto", "--port", "COM5", "chip_id"});
  ASSERT_TRUE(got.result.error);
  EXPECT_EQ(got.result.error->text(), "exit status 2");
  // The tool's explanation is found in the output alone, as the error carries just the exit code.
  // A failed run must therefore not discard what it has collected.
  EXPECT_EQ(got.result.output,
            "esptool v5.0.2\nConnecting....\n\n"
            "A fatal error occurred: Failed to connect to ESP32-S3: No serial data received.\n");
}

TEST(RunCommand, DeathBySignalIsNamed) {
  // $$ is the shell's own pid, so the direct child dies by the signal, after its line has been
  // written.
  Collected got = runCollecting(CancelToken(), "/bin/sh", {"-c", "echo bye; kill -KILL $$"});
  EXPECT_EQ(errorText(got.result.error), "signal: killed");
  EXPECT_EQ(got.lines, std::vector<std::string>{"bye"});
}

TEST(RunCommand, StartFailureGivesEmptyOutputAndThePlatformError) {
  TempDir tmp;
  const std::string missing = tmp / "no-such-dir/esptool";
  Collected got = runCollecting(CancelToken(), missing, {"version"});
  // A program that cannot be executed has to show as a start error with the system's text, not as
  // a child that ran and returned some exit status.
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

  // A timeout of -1s lies in the past, so the token has expired before the command is asked for.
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
  // Older compilers cannot capture a structured binding directly, so the init-capture gives cancel
  // a name of its own inside the lambda.
  CommandOutput out =
      runCommand(token, fake.writeLauncher(), {"--chip", "auto", "--port", "COM5", "chip_id"}, {},
                 [&, &cancel = cancel](const std::string& line) {
                   // The line is stored before the cancel, or the check below might miss the line
                   // that triggered it.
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
  // A deadline has to stay distinguishable from a cancel, both in kind and in text.
  EXPECT_TRUE(got.result.error->is(ErrorKind::kExpired));
  EXPECT_EQ(got.result.error->text(), "context deadline exceeded");
}

// Process b exists only to lead the group that the child moves into: the leader of a group cannot
// leave it by founding a new one, only by joining another. Once the child has joined, b is killed
// and reaped, and the group lives on with the child in it. The first line printed is the pid of
// helper a, which stayed behind.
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
  // The grace time is short enough for a quick test yet long enough to measure. At least 250 ms
  // must pass after the cancel, 50 ms less than the setting to allow for timing slack, which shows
  // that the direct kill came after the wait and not at once.
  options.killGrace = 300ms;
  std::chrono::steady_clock::time_point cancelledAt;
  CommandOutput out = runCommandWithOptions(
      token, ::ordelt::testing::pythonInterpreter(), {"-c", script},
      [&, &cancel = cancel](const std::string& line) {
        lines.push_back(line);
        if (line == "ready") {
          // The clock is read before cancel(), so the whole grace time falls inside the measured
          // span, and the interpreter's start-up falls outside it.
          cancelledAt = std::chrono::steady_clock::now();
          cancel();
        }
      },
      options);
  const auto took = std::chrono::steady_clock::now() - cancelledAt;
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->is(ErrorKind::kCancelled));
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  // Checked with ASSERT because the next line indexes the vector; a run that ended early would
  // have no pid to read.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(processGone(std::stoi(lines[0])));
}

TEST(RunCommand, ChildrenSeeAPlainTerminal) {
  // The test's own TERM names a colour terminal, so the value the child sees must come from the
  // runner and not by inheritance.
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
  // The child sleeps 500 ms between the lines, and a runner that delivered them at exit would show
  // almost no gap. The 200 ms of slack allow for a first line that arrives late.
  EXPECT_GE(arrivals[1] - arrivals[0], 300ms);
}

TEST(RunCommand, OutputCanBeLeftUncollected) {
  RunOptions options;
  // This empties the output string alone; the callback still receives both lines.
  options.collectOutput = false;
  Collected got = runCollecting(CancelToken(), "/bin/sh", {"-c", "echo a; echo b"}, options);
  EXPECT_FALSE(got.result.error);
  EXPECT_EQ(got.result.output, "");
  EXPECT_EQ(got.lines, (std::vector<std::string>{"a", "b"}));
}

// What stays in memory of a long output is its end, in whole lines; every line still arrives.
TEST(RunCommand, KeepsOnlyTheLastLinesOfALongOutput) {
  RunOptions options;
  // The numbers 0 to 4999 with their line feeds come to 20 + 270 + 3600 + 20000 = 23890 bytes, far
  // more than may be kept.
  options.keptOutputBytes = 1000;
  Collected got =
      runCollecting(CancelToken(), "/bin/sh",
                    {"-c", "i=0; while [ $i -lt 5000 ]; do echo $i; i=$((i+1)); done"}, options);
  EXPECT_FALSE(got.result.error) << errorText(got.result.error);
  ASSERT_EQ(got.lines.size(), 5000u);
  const std::string& kept = got.result.output;
  // The kept text may hold up to twice the configured size, so the runner need not trim it after
  // each line.
  EXPECT_GE(kept.size(), 1000u);
  EXPECT_LE(kept.size(), 2000u);
  // The kept text is exactly the end of the whole output, cut at a line's start.
  std::string whole;
  for (const std::string& line : got.lines)
    whole += line + "\n";
  // Guards the index two lines down: with nothing cut off, the subtraction would wrap round to the
  // largest size_t.
  ASSERT_LT(kept.size(), whole.size());
  EXPECT_EQ(whole.substr(whole.size() - kept.size()), kept);
  EXPECT_EQ(whole[whole.size() - kept.size() - 1], '\n');
}

// An output no real esptool comes near fails the command, and what follows is thrown away
// unread by anyone, while the child is left to finish (it may be writing flash).
TEST(RunCommand, TooMuchOutputFailsTheCommandAndLetsTheChildFinish) {
  TempDir tmp;
  RunOptions options;
  // The script writes 3,000,000 bytes, nearly three times this limit of 1,048,576, in short lines,
  // so it is the total and not the line length that trips.
  options.outputLimit = 1024 * 1024;
  const std::string finished = tmp / "finished";
  Collected got = runCollecting(
      CancelToken(), "/bin/sh",
      {"-c", "yes 'Writing at 0x00010000' | head -c 3000000; echo done > \"$1\"", "sh", finished},
      options);
  ASSERT_TRUE(got.result.error);
  EXPECT_EQ(got.result.error->text(), "output longer than 1 MiB");
  // The shell writes this file after its pipeline has ended, so the content proves that it was
  // neither killed nor left blocked on a full pipe.
  EXPECT_EQ(readFile(finished), "done\n");
  // Adds back the line feed that the callback does not see, so the sum can be compared with a
  // limit in output bytes.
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
  // With "pass" the helper stays where a kill of the child's group reaches it; after setsid() such
  // a kill misses it, though it still holds the output open.
  struct Case {
    const char* name;
    const char* leaveGroup; // what the helper does first
  } cases[] = {
      {"in the child's group", "pass"},
      {"in a session of its own", "os.setsid()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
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
    // The helper would keep the pipe open for 30 s, so reading to the end of file would take that
    // long. Finishing within 5 s means that the grace time after the child's exit cut the wait
    // short.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(errorText(got.result.error), "exit status 3");
    // Ending the helper must not disturb the result: the child's own status 3 is reported, not the
    // signal that ended the helper.
    EXPECT_EQ(got.result.exitCode, 3);
    ASSERT_EQ(got.lines.size(), 2u);
    EXPECT_EQ(got.lines[1], "done");
    EXPECT_TRUE(processGone(std::stoi(got.lines[0])));
  }
}

// A stop ends a helper that left the child's group and holds nothing of its output, too.
TEST(RunCommand, StopEndsAHelperThatLeftTheGroup) {
  // setsid() puts the helper beyond a kill of the group, and sending its output to /dev/null means
  // that the end of the pipe says nothing about it. The runner therefore has to find it some other
  // way. The child prints the helper's pid first and "ready" second, so the pid is known before
  // the cancel.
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
  // The helper would sleep for 30 s, so it can be gone by now only if the stop reached it.
  EXPECT_TRUE(processGone(std::stoi(lines[0])));
}

// --- the esptool stand-in, as other tests rely on it ------------------------------------------

TEST(StandIn, WritesReadsAndErasesItsFlash) {
  TempDir tmp;
  FakeEsptool fake(tmp.path());
  fake.set("CHIP", "ESP32");
  const std::string tool = fake.writeLauncher();
  std::string image;
  // The pattern runs through all 256 byte values, as 7 and 256 share no factor, so line ends, NUL
  // and 0xff all make the trip. For example, i = 37 gives 259 % 256 = 3.
  for (int i = 0; i < 5000; ++i)
    image.push_back(static_cast<char>(i * 7 % 256));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the tool reads it.
  std::ofstream(tmp / "app.bin", std::ios::binary) << image;

  Collected write = runCollecting(CancelToken(), tool,
                                  {"--chip", "esp32", "--port", "COM5", "--after", "no_reset",
                                   "write_flash", "--flash_mode", "dio", "--flash_freq", "40m",
                                   "--flash_size", "4MB", "0x1000", tmp / "app.bin"});
  ASSERT_FALSE(write.result.error) << write.result.output;
  EXPECT_EQ(write.lines.back(), "Staying in bootloader.");
  // The flash file covers the whole 4 MB chip, not just the 5000 bytes written.
  EXPECT_EQ(std::filesystem::file_size(fake.flashPath()), 4u * 1024 * 1024);

  // 0x1388 is 5000, the length of the image, and 0x1000 is the offset it was written to. A
  // separate process does the reading, so the contents must have lasted between the two runs.
  Collected read = runCollecting(CancelToken(), tool,
                                 {"--chip", "esp32", "--port", "COM5", "--after", "no_reset",
                                  "read_flash", "0x1000", "0x1388", tmp / "back.bin"});
  ASSERT_FALSE(read.result.error) << read.result.output;
  EXPECT_EQ(readFile(tmp / "back.bin"), image);
  std::vector<int> percents;
  for (const std::string& line : read.lines) {
    // The percentage is cut and not rounded: 4096 of 5000 bytes is 81.9% and counts as 81. Lines
    // without a percentage add nothing.
    if (auto [p, found] = readProgressPercent(line); found) percents.push_back(p);
  }
  // 1024 of 5000 bytes is printed as 20.5%, 2048 as 41.0%, and so on.
  EXPECT_EQ(percents, (std::vector<int>{20, 41, 61, 81, 100}));

  Collected erase =
      runCollecting(CancelToken(), tool, {"--chip", "esp32", "--port", "COM5", "erase_flash"});
  ASSERT_FALSE(erase.result.error) << erase.result.output;
  EXPECT_EQ(erase.lines.back(), "Hard resetting via RTS pin...");
  // The result is not examined, since a failed read would leave the earlier image in back.bin and
  // the comparison below would then fail. Erased flash reads as 0xff.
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
    // The line feeds on both sides make the search match a whole line, and rule out the first line
    // of the output.
    EXPECT_NE(got.result.output.find("\n" + c.chipLine + "\n"), std::string::npos);
    EXPECT_NE(got.result.output.find("\nDetected flash size: 16MB\n"), std::string::npos);
    EXPECT_EQ(got.lines.back(), "Hard resetting via RTS pin...");
  }
}

TEST(StandIn, ScenarioFileSetsWhatTheEnvironmentDoesNot) {
  TempDir tmp;
  std::ofstream(tmp / "scenario.json") << R"({"chip": "ESP32", "STYLE": "v4"})";
  FakeEsptool fake(tmp.path());
  // STYLE is given both here and in the scenario file, while chip stands in the file alone. The
  // expected line mixes the two sources: an ESP32 from the file, in the v5 phrasing set here.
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
  // The number must stand apart and be at most 100: "x45%" and "123%" give nothing, and the latter
  // must not be read as 23. A fraction is cut off, so "12.5%" is 12 and not 5. Without a match
  // percent is 0, so only found tells that from a real 0%.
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

} // namespace
} // namespace ordelt
