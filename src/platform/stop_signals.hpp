#pragma once
// Requests from outside to stop the program (Ctrl-C, a service manager's stop, a closed
// terminal), answered on one thread of the program's own instead of by the default action
// that would end the program in the middle of whatever it writes.
//
// The signal handler only writes the signal's number into a pipe, whichever thread it runs on
// (libraries start threads of their own before main, so no signal mask can keep a signal away
// from every thread); the watcher's thread reads the pipe and does the work. Child processes
// started through ChildProcess get the default dispositions and an empty mask, so they stay
// stoppable.

#include "core/error.hpp"

#include <functional>
#include <memory>
#include <string_view>

namespace ordelt {

enum class StopSignal { kInterrupt, kTerminate, kHangup };

// "SIGINT", "SIGTERM" or "SIGHUP".
std::string_view stopSignalName(StopSignal signal);

// A write to a pipe or socket whose reader is gone then fails with its error (EPIPE) instead
// of ending the program. For the whole process; any thread, any time.
void ignoreClosedPipes();

// A write that crosses the process's file-size limit then fails with its error (EFBIG), which
// every writer reports and cleans up after, instead of ending the program with half-written
// temporary files. For the whole process. Windows has no such limit.
void ignoreFileSizeLimit();

// From here on SIGINT, SIGTERM and SIGHUP no longer end the program but are kept for a
// StopSignalWatcher; signals that come while none runs wait for the next one. A signal the
// program was started with ignored (SIGHUP under nohup, SIGINT in a shell's background job)
// stays ignored. Call once, from main, before any watcher exists. Fails with the libc call's
// error; the signals then keep their default action.
Status catchStopSignals();

// Waits for the signals caught by catchStopSignals on a thread it owns, which takes them even
// where blockStopSignals kept them from the others, and calls `handler` there, once per signal
// received, never inside a signal handler. The handler must not block
// for long; another signal waits until it returns. One watcher at a time.
class StopSignalWatcher {
 public:
  using Handler = std::function<void(StopSignal)>;
  explicit StopSignalWatcher(Handler handler);
  // Stops waiting and joins the thread; a handler call in progress ends first. Signals that
  // arrive afterwards are kept for a later watcher, or dropped when the program ends.
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// For a program whose other threads must never be interrupted by a stop request: SIGINT,
// SIGTERM and SIGHUP are blocked for the calling thread and every thread it starts afterwards,
// so that a StopSignalWatcher's thread, which takes them, is the only one they reach. Call
// before those threads exist.
void blockStopSignals();

// Ends the process as `signal` does by its default action, so that a shell sees it killed by
// that signal. For a request that nothing in the program is there to answer.
[[noreturn]] void endProcessBySignal(StopSignal signal);

} // namespace ordelt
