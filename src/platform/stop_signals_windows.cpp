// Stop requests on Windows: the console's control events (Ctrl-C, Ctrl-Break, the console window
// closed, the user logging off, the system shutting down). The system calls the control handler
// on a thread of its own, where waiting and locking are allowed, so the handler hands the event
// to a queue that the watcher's thread takes from.
//
// A program without a console (the window program), and one that has loaded user32.dll, which
// every program of ours has, gets no log-off or shutdown event there: the end of the session
// reaches it only as WM_QUERYENDSESSION and WM_ENDSESSION sent to its top-level windows, and a
// program without one is simply ended. So a hidden window of our own, on a thread of its own,
// hands those to the same queue.
#include "platform/outliving_children_windows.hpp"
#include "platform/standard_streams.hpp"
#include "platform/stop_signals.hpp"
#include "platform/utf16.hpp"
#include "platform/win32.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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

void queueStop(StopSignal signal) {
  SignalQueue& q = queue();
  {
    std::lock_guard lock(q.mu);
    q.pending.push_back(signal);
  }
  q.arrived.notify_all();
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
  queueStop(signal);
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    std::this_thread::sleep_for(kCloseGrace);
  }
  return TRUE;
}

constexpr wchar_t kSessionWindowClass[] = L"OrdeltToolSessionEnd";
constexpr UINT_PTR kReasonTimer = 1;
// How often a standing block reason looks whether the write it names has ended.
constexpr UINT kReasonCheckMs = 500;
constexpr char kBlockReason[] = "Идёт запись на устройство: дождитесь её завершения";

// Only the session window's thread touches these.
struct SessionEnd {
  bool queued = false;      // a stop was queued for the session end under way
  bool reasonShown = false; // ShutdownBlockReasonCreate stands
};

void dropReasonOnceWritten(HWND window, SessionEnd& session) {
  if (!session.reasonShown || outlivingChildRuns()) return;
  ShutdownBlockReasonDestroy(window);
  KillTimer(window, kReasonTimer);
  session.reasonShown = false;
}

LRESULT CALLBACK onSessionMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  static SessionEnd session;
  switch (message) {
  case WM_QUERYENDSESSION:
    // Asked before every session end, including one the user then cancels: each is a request.
    queueStop(StopSignal::kTerminate);
    session.queued = true;
    if (!outlivingChildRuns()) return TRUE;
    // The user may still end the session; the esptool that writes outlives the program anyway.
    if (!session.reasonShown) {
      session.reasonShown = ShutdownBlockReasonCreate(window, toWide(kBlockReason).c_str()) != 0;
      if (session.reasonShown) SetTimer(window, kReasonTimer, kReasonCheckMs, nullptr);
    }
    return FALSE;
  case WM_ENDSESSION: {
    const bool queued = std::exchange(session.queued, false);
    if (wParam == FALSE) return 0;
    if (!queued) queueStop(StopSignal::kTerminate);
    // The process ends once this returns: the program has that long to finish its records.
    std::this_thread::sleep_for(kCloseGrace);
    return 0;
  }
  case WM_TIMER:
    if (wParam == kReasonTimer) dropReasonOnceWritten(window, session);
    return 0;
  default:
    return DefWindowProcW(window, message, wParam, lParam);
  }
}

// Runs the hidden window's message loop for the life of the process. Detached and holding no
// lock between messages, it never keeps the program from ending.
void watchSessionEnd() {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = onSessionMessage;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = kSessionWindowClass;
  if (RegisterClassExW(&windowClass) == 0) return;
  // Top-level rather than message-only: only top-level windows get the session's broadcast.
  // Never shown, so it has no place on the screen or the taskbar.
  if (CreateWindowExW(WS_EX_TOOLWINDOW, kSessionWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                      nullptr, instance, nullptr) == nullptr) {
    return;
  }
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    DispatchMessageW(&message);
  }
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
  // Without the window only the end of the session goes unanswered, as it always did; Ctrl-C
  // and the console's close are answered all the same, so its failure fails nothing.
  static std::once_flag started;
  std::call_once(started, [] { std::thread(watchSessionEnd).detach(); });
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
