#pragma once
// A child process whose standard output and standard error arrive interleaved on one pipe; for
// a child started inside a ChildrenOutliveProgram scope, in one file with no name instead, which
// the child keeps writing however this side ends (see child_lifetime.hpp).
//
// The child runs in its own process group (on Windows: a job object, and no console window)
// with standard input from the null device, the program's own environment plus the given
// entries, and no other open descriptor or handle of this program. Ending it ends the whole
// group, so helpers it started go with it, and on POSIX also the helpers that left the group:
// those still below the child, and any that still hold its output.
//
// Threads: start, read, closeOutput and wait belong to the owning thread. terminate and kill
// may be called from any thread at the same time as read or wait; once wait has collected the
// child they do nothing, so a recycled process id is never signalled.

#include "core/error.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ordelt {

// NAME=VALUE pairs added to the program's environment; an entry replaces one of the same name.
using EnvironmentEntries = std::vector<std::pair<std::string, std::string>>;

struct ProcessRead {
  std::size_t bytes = 0; // 0 when nothing arrived within the time-out
  bool ended = false;    // every writer of the pipe is gone (with an output file: the child
                         // has exited) and all output has been read
};

class ChildProcess {
 public:
  // Starts `program` (a path, or a name looked up in PATH) with `args`. A program that cannot
  // be started gives an error such as "start /x/esptool: No such file or directory"; no child
  // exists then.
  static Result<std::unique_ptr<ChildProcess>> start(const std::string& program,
                                                     const std::vector<std::string>& args,
                                                     const EnvironmentEntries& environment);

  // A child not yet collected by wait is ended with its group and collected, so dropping the
  // object never leaves a process behind.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }

  // Waits up to `timeoutMs` milliseconds for output and reads at most `capacity` bytes.
  // Fails with the read error; after closeOutput it reports the end at once.
  Result<ProcessRead> read(char* buffer, std::size_t capacity, int timeoutMs);

  // Closes this side of the pipe; a child that writes afterwards gets SIGPIPE or EPIPE (on
  // Windows: its write fails). A child writing to an output file goes on unharmed.
  void closeOutput();

  // SIGKILL to the child's whole process group (Windows: the job ended); when that fails,
  // SIGKILL to the child alone. On POSIX every helper that left the group is killed too: the
  // processes below the child, and every other process holding its output pipe (helpers of a
  // child that has exited). None when the kill was delivered; "process already finished" once
  // the child was collected.
  Status terminate();
  // Whether the child has exited, without collecting it: its group and helpers can still be
  // ended by terminate. Any thread.
  bool hasExited();
  // SIGKILL to the child alone (Windows: TerminateProcess); same results as terminate.
  Status kill();

  // Blocks until the child has exited and collects it. None for exit code 0; otherwise
  // "exit status N", or "signal: killed"-like text for a child ended by a signal (on Windows
  // "signal: killed" for a child this object ended). A second call returns the first outcome.
  Status wait();

  // The exit status once wait has collected a child that ended by itself (0 included); none
  // before that, and for a child ended by a signal.
  std::optional<int> exitCode();

 private:
  struct Native; // the platform's handles of the child and of the pipe's reading end
  ChildProcess(int pid, std::unique_ptr<Native> native);
  Status signalLocked(bool wholeGroup);

  const int pid_;
  std::unique_ptr<Native> native_;
  std::mutex mu_; // guards collected_, outcome_, exitCode_ and the child's handle in native_
  bool collected_ = false;
  Status outcome_;
  std::optional<int> exitCode_;
};

} // namespace ordelt
