/*
 * Runs real children, mostly /bin/sh scripts, through ChildProcess and checks how they start, what
 * they write, how they end and what remains of their process group. A typical test starts a child,
 * drains its pipe with readAll or readUntil, then calls wait, where an empty Status means success.
 * The reading and polling helpers stop at a steady-clock deadline, so a silent child shows up as a
 * failed comparison rather than an endless loop.
 */
#include "platform/process.hpp"
#include "support/python.hpp"

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace ordelt {
namespace {

using namespace std::chrono_literals;

// Everything the child writes, until the end of output or `limit`.
std::string readAll(ChildProcess& child, std::chrono::milliseconds limit = 5s) {
  std::string out;
  char buf[4096];
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // The short time-out brings the loop back to check the deadline; a read that brought no bytes
    // appends nothing.
    auto got = child.read(buf, sizeof buf, 50);
    // A failed read ends the loop just as the end of output does, so the caller sees only a
    // shorter text.
    if (!got || got->ended) break;
    out.append(buf, got->bytes);
  }
  return out;
}

// Reads until `text` has arrived.
std::string readUntil(ChildProcess& child, const std::string& text) {
  std::string out;
  char buf[4096];
  const auto until = std::chrono::steady_clock::now() + 5s;
  // Searching all the output so far finds a text split between two reads. The result may hold more
  // than the text, or lack it after the deadline, so callers check what they got.
  while (out.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
    auto got = child.read(buf, sizeof buf, 50);
    if (!got || got->ended) break;
    out.append(buf, got->bytes);
  }
  return out;
}

// True once `pid` no longer runs (gone, or a zombie waiting for its new parent to collect it).
bool processGone(int pid, std::chrono::milliseconds limit = 3s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, hence
    // the look at its state below.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), {});
    // The command name stands in parentheses and may hold a ')' itself, so the last one counts. In
    // "12 (sleep) Z" it is at index 9 and the state letter at 11.
    const auto close = content.rfind(')');
    if (close != std::string::npos && content.size() > close + 2 && content[close + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// A failed start is recorded here without ending the test, and null comes back, so callers assert
// the pointer before using it.
std::unique_ptr<ChildProcess> startShell(const std::string& script,
                                         const EnvironmentEntries& env = {}) {
  auto child = ChildProcess::start("/bin/sh", {"-c", script}, env);
  EXPECT_TRUE(child) << child.error().text();
  return child ? std::move(*child) : nullptr;
}

// The rows are a missing path, an existing file that cannot be executed, and a bare name without a
// slash. Each must fail in start itself, leaving no child to wait for.
TEST(ChildProcess, StartFailureIsAnErrorNotAnExitStatus) {
  struct Case {
    std::string program;
    std::string error;
  } cases[] = {
      {"/nonexistent/dir/esptool", "start /nonexistent/dir/esptool: No such file or directory"},
      {"/dev/null", "start /dev/null: Permission denied"},
      {"no-such-program-ordelt", "start no-such-program-ordelt: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    auto child = ChildProcess::start(c.program, {}, {});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().text(), c.error);
  }
}

TEST(ChildProcess, OutputAndErrorShareOnePipeInWriteOrder) {
  auto child = startShell("echo one; echo two >&2; echo three; echo four >&2");
  ASSERT_TRUE(child);
  EXPECT_EQ(readAll(*child), "one\ntwo\nthree\nfour\n");
  EXPECT_FALSE(child->wait());
}

// In the kill rows $$ is the shell's own pid, so the shell dies by the signal instead of exiting
// with a status.
TEST(ChildProcess, WaitDescribesTheOutcome) {
  struct Case {
    std::string script;
    std::string error; // empty: success
  } cases[] = {
      {"exit 0", ""},
      {"exit 2", "exit status 2"},
      {"exit 255", "exit status 255"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto child = startShell(c.script);
    ASSERT_TRUE(child);
    readAll(*child);
    Status outcome = child->wait();
    EXPECT_EQ(outcome ? outcome->text() : "", c.error);
    // A second wait gives the same answer without touching the (collected) process.
    Status again = child->wait();
    EXPECT_EQ(again ? again->text() : "", c.error);
  }
}

TEST(ChildProcess, StartsInItsOwnGroupWithNullInput) {
  // `cat` ends at once on /dev/null; the group id equals the child's pid.
  auto child = startShell("cat; cut -d' ' -f5 /proc/$$/stat; echo $$");
  ASSERT_TRUE(child);
  const std::string out = readAll(*child);
  EXPECT_FALSE(child->wait());
  // Field 5 of the stat line is the process group, and the second line is the shell's own pid.
  // Anything cat had read from an inherited input would stand before them.
  EXPECT_EQ(out, std::to_string(child->pid()) + "\n" + std::to_string(child->pid()) + "\n");
}

TEST(ChildProcess, EnvironmentEntriesAreAddedOrReplaced) {
  ::setenv("ORDELT_PROCESS_TEST_KEPT", "kept", 1);
  ::setenv("ORDELT_PROCESS_TEST_REPLACED", "old", 1);
  // The grep count of 1 shows that the old entry is gone, not merely standing beside the new one,
  // which the echo alone could not tell.
  auto child = startShell(
      "echo \"$ORDELT_PROCESS_TEST_KEPT $ORDELT_PROCESS_TEST_REPLACED $ORDELT_PROCESS_TEST_NEW\"; "
      "env | grep -c '^ORDELT_PROCESS_TEST_REPLACED='",
      {{"ORDELT_PROCESS_TEST_REPLACED", "new"}, {"ORDELT_PROCESS_TEST_NEW", "added"}});
  ::unsetenv("ORDELT_PROCESS_TEST_KEPT");
  ::unsetenv("ORDELT_PROCESS_TEST_REPLACED");
  ASSERT_TRUE(child);
  EXPECT_EQ(readAll(*child), "kept new added\n1\n");
  EXPECT_FALSE(child->wait());
}

TEST(ChildProcess, InheritsNoOtherDescriptor) {
  // A descriptor opened without close-on-exec, as a careless library might.
  const int leaked = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 57);
  // F_DUPFD gives the lowest free number from 57 up, clear of the low ones the listing expects,
  // and the copy has no close-on-exec flag.
  ASSERT_GE(leaked, 57);
  auto child = startShell("ls /proc/self/fd");
  ::close(leaked);
  ASSERT_TRUE(child);
  const std::string out = readAll(*child);
  EXPECT_FALSE(child->wait());
  // ls itself holds one more descriptor for the directory it lists.
  EXPECT_EQ(out, "0\n1\n2\n3\n");
}

TEST(ChildProcess, TerminateEndsTheWholeGroup) {
  auto child = startShell("sleep 30 & echo $!; wait");
  ASSERT_TRUE(child);
  // Waiting for the newline makes sure the whole pid has arrived before it is parsed.
  const std::string out = readUntil(*child, "\n");
  const int helper = std::stoi(out);
  EXPECT_FALSE(child->terminate());
  EXPECT_EQ(readAll(*child), "");
  Status outcome = child->wait();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->text(), "signal: killed");
  // The helper is a grandchild, which this process cannot collect with wait, so its end is polled
  // for.
  EXPECT_TRUE(processGone(helper));
}

TEST(ChildProcess, TerminateKillsTheChildWhenItsGroupIsGone) {
  // The child moves into a group of its own making, so its original group is empty and the
  // group kill fails; the child itself must still be killed.
  auto child = ChildProcess::start(::ordelt::testing::pythonInterpreter(),
                                   {"-c", "import os, time\n"
                                          "b = os.fork()\n"
                                          "if b == 0:\n"
                                          "    time.sleep(30); os._exit(0)\n"
                                          "os.setpgid(b, b); os.setpgid(0, b)\n"
                                          "os.kill(b, 9); os.waitpid(b, 0)\n"
                                          "print('ready', flush=True)\n"
                                          "time.sleep(30)\n"},
                                   {});
  ASSERT_TRUE(child) << child.error().text();
  // "ready" comes only after the child has joined its fork's group and the fork has been killed
  // and collected. Terminating earlier could still find the original group occupied.
  ASSERT_EQ(readUntil(**child, "ready\n"), "ready\n");
  EXPECT_FALSE((*child)->terminate());
  Status outcome = (*child)->wait();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->text(), "signal: killed");
}

// Once collected, a pid may be given to an unrelated process, so terminate and kill must both
// refuse rather than send a signal.
TEST(ChildProcess, SignalsAfterCollectionDoNothing) {
  auto child = startShell("exit 0");
  ASSERT_TRUE(child);
  readAll(*child);
  EXPECT_FALSE(child->wait());
  Status late = child->terminate();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->text(), "process already finished");
  late = child->kill();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->text(), "process already finished");
}

TEST(ChildProcess, DroppingARunningChildEndsItsGroup) {
  // Both ids are copied out of the inner block, because the child object is destroyed at its end
  // and that destruction is what the test exercises.
  int helper = 0;
  int pid = 0;
  {
    auto child = startShell("sleep 30 & echo $!; wait");
    ASSERT_TRUE(child);
    helper = std::stoi(readUntil(*child, "\n"));
    pid = child->pid();
  }
  EXPECT_TRUE(processGone(pid));
  EXPECT_TRUE(processGone(helper));
}

TEST(ChildProcess, TerminateFromAnotherThreadWakesTheReader) {
  auto child = startShell("echo started; sleep 30");
  ASSERT_TRUE(child);
  ASSERT_EQ(readUntil(*child, "\n"), "started\n");
  // The delay gives the main thread time to enter its read. The thread is declared after the
  // child, so it is joined before the child it refers to is destroyed.
  std::jthread killer([&] {
    std::this_thread::sleep_for(100ms);
    child->terminate();
  });
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(readAll(*child), "");
  // The 3 s bound lies below readAll's own 5 s limit and the script's 30 s sleep, so only the kill
  // ending the output early can meet it.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  Status outcome = child->wait();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->text(), "signal: killed");
}

} // namespace
} // namespace ordelt
