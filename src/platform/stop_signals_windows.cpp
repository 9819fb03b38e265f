// Stop requests on Windows: the console's control events (Ctrl-C, Ctrl-Break, the console window
// closed, the user logging off, the system shutting down). The system calls the control handler
// on a thread of its own, where waiting and locking are allowed, so the handler hands the event
// to a queue that the watcher's thread takes from.
#include "platform/standard_streams.hpp"
#include "platform/stop_signals.hpp"
#include "platform/win32.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <windows.h>

namespace ordelt {

namespace {

// The exit status of a console program ended by Ctrl-C, as cmd.exe reports it.
constexpr UINT kControlCExit = 0xC000013A;
// After a close, log-off or shutdown event Windows ends the process once the handler returns
// (and at the latest after about five seconds): the handler waits this long for the program
// to finish what it writes.
constexpr auto kCloseGrace = std::chrono::milliseconds(4500);

struct SignalQueue {
  std::mutex mu;
  std::condition_variable arrived;
  std::deque<StopSignal> pending; // guarded by mu
};

SignalQueue& queue() {
  static SignalQueue* shared = new SignalQueue; // never destroyed: handlers may run at exit
  return *shared;
}

BOOL WINAPI onControlEvent(DWORD event) {
  StopSignal signal;
  switch (event) {
  case CTRL_C_EVENT:
  case CTRL_BREAK_EVENT:
    signal = StopSignal::kInterrupt;
    break;
  case CTRL_CLOSE_EVENT:
  case CTRL_LOGOFF_EVENT:
  case CTRL_SHUTDOWN_EVENT:
    signal = StopSignal::kTerminate;
    break;
  default:
    return FALSE;
  }
  SignalQueue& q = queue();
  {
    std::lock_guard lock(q.mu);
    q.pending.push_back(signal);
  }
  q.arrived.notify_all();
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    std::this_thread::sleep_for(kCloseGrace);
  }
  return TRUE;
}

} // namespace

std::string_view stopSignalName(StopSignal signal) {
  switch (signal) {
  case StopSignal::kInterrupt:
    return "SIGINT";
  case StopSignal::kTerminate:
    return "SIGTERM";
  case StopSignal::kHangup:
    return "SIGHUP";
  }
  return "SIGTERM";
}

// Windows raises no signal for a write to a pipe whose reader is gone: the write fails.
void ignoreClosedPipes() {}

void ignoreFileSizeLimit() {}

Status catchStopSignals() {
  (void)queue();
  if (!SetConsoleCtrlHandler(onControlEvent, TRUE)) {
    return windowsError("SetConsoleCtrlHandler", GetLastError());
  }
  return std::nullopt;
}

struct StopSignalWatcher::Impl {
  Handler handler;
  bool stopping = false; // guarded by the queue's mu
  std::thread thread;
};

StopSignalWatcher::StopSignalWatcher(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  Impl* impl = impl_.get();
  impl_->thread = std::thread([impl] {
    SignalQueue& q = queue();
    std::unique_lock lock(q.mu);
    for (;;) {
      q.arrived.wait(lock, [&] { return impl->stopping || !q.pending.empty(); });
      if (impl->stopping) return;
      const StopSignal signal = q.pending.front();
      q.pending.pop_front();
      lock.unlock();
      impl->handler(signal);
      lock.lock();
    }
  });
}

StopSignalWatcher::~StopSignalWatcher() {
  SignalQueue& q = queue();
  {
    std::lock_guard lock(q.mu);
    impl_->stopping = true;
  }
  q.arrived.notify_all();
  impl_->thread.join();
}

// Console events reach no thread but the handler's, so there is nothing to block.
void blockStopSignals() {}

[[noreturn]] void endProcessBySignal(StopSignal) {
  restoreStandardStreams();
  TerminateProcess(GetCurrentProcess(), kControlCExit);
  ExitProcess(kControlCExit);
}

} // namespace ordelt
