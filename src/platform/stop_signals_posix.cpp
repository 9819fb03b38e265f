#include "platform/stop_signals.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <thread>
#include <unistd.h>

namespace ordelt {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Written by the watcher's destructor; no signal has the number 0.
constexpr unsigned char kWakeByte = 0;

// The pipe the handler writes into; set once by catchStopSignals, before any handler exists.
std::atomic<int> signalPipeRead{-1};
std::atomic<int> signalPipeWrite{-1};

// Only async-signal-safe work: one write of one byte, errno kept for the interrupted code.
extern "C" void onStopSignal(int number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  (void)!::write(signalPipeWrite.load(std::memory_order_relaxed), &byte, 1);
  errno = saved;
}

int signalNumber(StopSignal signal) {
  switch (signal) {
  case StopSignal::kInterrupt:
    return SIGINT;
  case StopSignal::kTerminate:
    return SIGTERM;
  case StopSignal::kHangup:
    return SIGHUP;
  }
  return SIGTERM;
}

StopSignal fromNumber(int number) {
  if (number == SIGINT) return StopSignal::kInterrupt;
  if (number == SIGHUP) return StopSignal::kHangup;
  return StopSignal::kTerminate;
}

sigset_t stopSignalSet() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int number : kStopSignals)
    sigaddset(&signals, number);
  return signals;
}

} // namespace

void blockStopSignals() {
  const sigset_t signals = stopSignalSet();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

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

void ignoreClosedPipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

void ignoreFileSizeLimit() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

Status catchStopSignals() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::fromErrno("pipe", errno);
  // A flood of signals must never block the handler; the watcher needs one byte to wake.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  signalPipeRead.store(fds[0]);
  signalPipeWrite.store(fds[1]);
  for (const int number : kStopSignals) {
    struct sigaction previous {};
    if (sigaction(number, nullptr, &previous) != 0) return Error::fromErrno("sigaction", errno);
    if (previous.sa_handler == SIG_IGN) continue;
    struct sigaction caught {};
    caught.sa_handler = onStopSignal;
    sigemptyset(&caught.sa_mask);
    // Interrupted file writes and waits go on by themselves.
    caught.sa_flags = SA_RESTART;
    if (sigaction(number, &caught, nullptr) != 0) return Error::fromErrno("sigaction", errno);
  }
  return std::nullopt;
}

struct StopSignalWatcher::Impl {
  Handler handler;
  std::jthread thread; // last: it starts once everything it uses exists
};

StopSignalWatcher::StopSignalWatcher(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  Impl* impl = impl_.get();
  impl_->thread = std::jthread([impl] {
    // The signals come to this thread when the others block them; the handler then interrupts
    // only the poll below.
    const sigset_t signals = stopSignalSet();
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    const int fd = signalPipeRead.load();
    if (fd < 0) return;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      unsigned char byte = 0;
      const ssize_t n = ::read(fd, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1 || byte == kWakeByte) return;
      if (impl->handler) impl->handler(fromNumber(byte));
    }
  });
}

StopSignalWatcher::~StopSignalWatcher() {
  const int fd = signalPipeWrite.load();
  if (fd >= 0) {
    const unsigned char wake = kWakeByte;
    // The pipe is never full of wake bytes: one watcher, one wake.
    (void)!::write(fd, &wake, 1);
  }
  impl_->thread.join();
}

void endProcessBySignal(StopSignal signal) {
  const int number = signalNumber(signal);
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  sigaction(number, &byDefault, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, number);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(number);
  _exit(128 + number);
}

} // namespace ordelt
