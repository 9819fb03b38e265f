#include "platform/child_lifetime.hpp"
#include "platform/process.hpp"
#include "support/process_gone.hpp"
#include "support/python.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace ordelt {
namespace {

using namespace std::chrono_literals;
using testing::processGone;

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

// Points TMPDIR at a directory of the test's own while it lives, so that what the process layer
// leaves there shows.
class OwnTemporaryDirectory {
 public:
  OwnTemporaryDirectory() {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~OwnTemporaryDirectory() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  OwnTemporaryDirectory(const OwnTemporaryDirectory&) = delete;
  OwnTemporaryDirectory& operator=(const OwnTemporaryDirectory&) = delete;
  bool empty() const { return std::filesystem::is_empty(dir_.path()); }

 private:
  testing::TempDir dir_;
  std::optional<std::string> old_;
};

std::unique_ptr<ChildProcess> startOutliving(const std::string& program,
                                             const std::vector<std::string>& args) {
  const ChildrenOutliveProgram scope;
  auto child = ChildProcess::start(program, args, {});
  EXPECT_TRUE(child) << child.error().text();
  return child ? std::move(*child) : nullptr;
}

// A child that must outlive the program writes to a file with no name, not a pipe: read back as
// a pipe would be, to the end of what it wrote, and nothing left on the disk at any moment.
TEST(ChildProcess, AnOutlivingChildsOutputArrivesWholeAndInOrder) {
  struct Case {
    std::string script;
    std::string output;
    std::string error; // empty: success
  } cases[] = {
      {"echo one; echo two >&2; echo three; echo four >&2", "one\ntwo\nthree\nfour\n", ""},
      // Standard input is still the null device; standard output is no pipe.
      {"cat; [ -p /dev/stdout ] || [ -p /dev/stderr ] || echo not a pipe", "not a pipe\n", ""},
      {"printf partial; sleep 0.2; printf ' line'; exit 3", "partial line", "exit status 3"},
      {"echo before; kill -KILL $$", "before\n", "signal: killed"},
      // More than one read takes, written faster than it is read.
      {"head -c 300000 /dev/zero | tr '\\0' a", std::string(300000, 'a'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const OwnTemporaryDirectory temporary;
    auto child = startOutliving("/bin/sh", {"-c", c.script});
    ASSERT_TRUE(child);
    EXPECT_TRUE(temporary.empty());
    EXPECT_EQ(readAll(*child), c.output);
    // The end stays the end.
    char buf[16];
    auto again = child->read(buf, sizeof buf, 0);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->ended);
    Status outcome = child->wait();
    EXPECT_EQ(outcome ? outcome->text() : "", c.error);
    EXPECT_TRUE(temporary.empty());
  }
}

TEST(ChildProcess, AnOutlivingChildsReadWaitsForOutputNoLongerThanItsTimeOut) {
  auto child = startOutliving("/bin/sh", {"-c", "sleep 0.5; echo late; sleep 30"});
  ASSERT_TRUE(child);
  char buf[64];
  auto began = std::chrono::steady_clock::now();
  auto got = child->read(buf, sizeof buf, 100);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, 0u);
  EXPECT_FALSE(got->ended);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  // A long time-out ends early when output comes.
  began = std::chrono::steady_clock::now();
  got = child->read(buf, sizeof buf, 30000);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf, got->bytes), "late\n");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  // And when the child ends.
  std::jthread killer([&] {
    std::this_thread::sleep_for(100ms);
    child->terminate();
  });
  began = std::chrono::steady_clock::now();
  got = child->read(buf, sizeof buf, 30000);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->ended);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_EQ(child->wait()->text(), "signal: killed");
}

// A child that, as esptool does, dies of a write that fails (Python ignores SIGPIPE and raises
// BrokenPipeError) writes a line every 50 ms and marks its end in a file. This side stops
// reading after the first line: only a child that outlives the program finishes its work.
TEST(ChildProcess, OnlyAnOutlivingChildWritesOnOnceItsReaderIsGone) {
  for (const bool outlive : {true, false}) {
    SCOPED_TRACE(outlive ? "outliving" : "ordinary");
    testing::TempDir dir;
    const OwnTemporaryDirectory temporary;
    const std::string marker = dir.path() + "/finished";
    const std::vector<std::string> args = {"-c",
                                           "import sys, time\n"
                                           "for i in range(10):\n"
                                           "    print('line', i, flush=True)\n"
                                           "    time.sleep(0.05)\n"
                                           "open(sys.argv[1], 'w').write('done')\n",
                                           marker};
    const std::string python = ::ordelt::testing::pythonInterpreter();
    std::unique_ptr<ChildProcess> child;
    if (outlive) {
      child = startOutliving(python, args);
    } else {
      auto started = ChildProcess::start(python, args, {});
      ASSERT_TRUE(started) << started.error().text();
      child = std::move(*started);
    }
    ASSERT_TRUE(child);
    ASSERT_EQ(readUntil(*child, "line 0\n"), "line 0\n");
    child->closeOutput();
    char buf[16];
    auto closed = child->read(buf, sizeof buf, 1000);
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->ended);
    Status outcome = child->wait();
    EXPECT_EQ(outcome ? outcome->text() : "", outlive ? "" : "exit status 1");
    EXPECT_EQ(std::filesystem::exists(marker), outlive);
    EXPECT_TRUE(temporary.empty());
  }
}

} // namespace
} // namespace ordelt
