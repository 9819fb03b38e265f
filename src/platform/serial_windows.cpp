// The serial layer on Windows: an exclusive overlapped handle on \\.\COMn, the line set in one
// SetCommState, and reads that wait on the port, a close event and the read time-out at once.
//
// Reads. The driver's own read time-outs (COMMTIMEOUTS) differ from driver to driver and are
// unreliable under Wine, so the driver gets none (a read waits until all its bytes are there)
// and the time-out is kept here: what the driver has queued already (ClearCommError) is read at
// once; otherwise a read of one byte is waited on together with the close event and the
// time-out, then cancelled (CancelIoEx, and its end awaited) when either comes first. A byte
// that arrives in the same moment as the cancel is still handed over.
//
// Thread rules. One thread reads; any thread may call Close, SetDTR, SetRTS or SetReadTimeout at
// the same time. The port's handle is never closed while a call may still use it: every call
// that touches it registers as a user under `mutex_`; Close marks the port closed and sets the
// close event, and the handle is closed by Close when nobody uses it, otherwise by the last user
// on its way out. The events live until the object is destroyed; the object must not be
// destroyed while another thread is inside one of its calls.
#include "core/text.hpp"
#include "platform/serial.hpp"
#include "platform/utf16.hpp"
#include "platform/win32.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <windows.h>

namespace ordelt {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxBaudRate = 4000000;
// How long a read of bytes the driver reported queued may take, even past the read time-out:
// under Wine such a read completes a moment later, not at once, and a time-out of zero must
// still hand them over.
constexpr auto kQueuedReadGrace = std::chrono::milliseconds(500);
// Between two reads a driver completed at once with nothing.
constexpr DWORD kEmptyReadPause = 10;

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The system's message as the rest of a sentence: first letter lowered (unless it starts an
// abbreviation), no final period.
std::string reasonText(DWORD code) {
  std::string message = systemMessage(code);
  if (!message.empty() && message.back() == '.') message.pop_back();
  if (message.empty()) return message;
  const DecodedRune first = decodeRune(message, 0);
  if (!first.valid) return message;
  if (first.size < message.size()) {
    const char32_t second = decodeRune(message, first.size).rune;
    if (lowerRune(second) != second) return message;
  }
  std::string lowered;
  appendUtf8(lowered, lowerRune(first.rune));
  return lowered + message.substr(first.size);
}

// "<what> <name>: <reason>", the wording of the Linux layer (e.g. "read COM7: the device is not
// ready").
Error portError(const char* what, const std::string& name, DWORD code) {
  return Error(std::string(what) + " " + name + ": " + reasonText(code));
}

// A failed open, worded as on Linux (e.g. "open COM7: the system cannot find the file
// specified"). A serial port is exclusive, and its driver refuses a second opener with "access
// denied", which says nothing about rights here.
Error openError(const std::string& name, DWORD code) {
  if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) {
    return Error("open " + name + ": device or resource busy", ErrorKind::kPortBusy);
  }
  if (code == ERROR_FILE_NOT_FOUND) {
    return Error(portError("open", name, code).text(), ErrorKind::kPortMissing);
  }
  return portError("open", name, code);
}

// A port without modem lines (a pseudo-terminal under Wine, some virtual ports) refuses a
// request for them with one of these.
bool modemLinesUnsupported(DWORD code) {
  return code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION;
}

// "COM7" becomes "\\.\COM7", which also reaches COM10 and above; a device path stays as given.
std::wstring devicePath(const std::string& name) {
  if (name.rfind("\\\\", 0) == 0) return toWide(name);
  return L"\\\\.\\" + toWide(name);
}

// Milliseconds until `deadline`, rounded up so that a wait never ends a little before it.
DWORD waitMs(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<DWORD>(std::min<std::int64_t>(left.count(), INFINITE - 1));
}

Status configureLine(HANDLE port, const std::string& name, const SerialMode& mode) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(port, &dcb)) return portError("open", name, GetLastError());
  dcb.BaudRate = static_cast<DWORD>(mode.baudRate);
  // 8N1, raw bytes, no flow control of either kind, no byte replaced or dropped, and no error
  // that stops later reads until it is cleared.
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fTXContinueOnXoff = TRUE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  // Unused with fOutX and fInX off, yet some drivers refuse the whole request when both are the
  // same (as a port never set up before may have them): the usual DC1 and DC3.
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  // The initial lines go in the same request as the rest, so that both change together: on the
  // usual auto-reset circuit of an ESP32 board a moment with only one of them asserted resets the
  // chip or selects the boot loader.
  dcb.fDtrControl = mode.initialDTR.value_or(true) ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
  dcb.fRtsControl = mode.initialRTS.value_or(true) ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
  if (!SetCommState(port, &dcb)) return portError("open", name, GetLastError());
  // No driver time-outs: a read waits for all its bytes, and Read keeps the time itself.
  COMMTIMEOUTS none{};
  if (!SetCommTimeouts(port, &none)) return portError("open", name, GetLastError());
  return std::nullopt;
}

class WindowsSerialDevice final : public SerialDevice {
 public:
  WindowsSerialDevice(std::string name, UniqueHandle port, UniqueHandle closeEvent,
                      UniqueHandle readDone)
      : name_(std::move(name)), port_(port.release()), closeEvent_(std::move(closeEvent)),
        readDone_(std::move(readDone)) {}

  ~WindowsSerialDevice() override { (void)Close(); }

  WindowsSerialDevice(const WindowsSerialDevice&) = delete;
  WindowsSerialDevice& operator=(const WindowsSerialDevice&) = delete;

  Status Close() override {
    HANDLE toClose = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return std::nullopt;
      closed_ = true;
      SetEvent(closeEvent_.get());
      if (users_ == 0) toClose = std::exchange(port_, nullptr);
    }
    // Outside the lock: a driver may take long to close, and the reader must still be able to
    // leave meanwhile.
    if (toClose != nullptr && !CloseHandle(toClose)) {
      return portError("close", name_, GetLastError());
    }
    return std::nullopt;
  }

  std::pair<std::size_t, Status> Read(char* buffer, std::size_t size) override {
    const HANDLE port = enter();
    if (port == nullptr) return {0, closedError("read")};
    auto result = readEntered(port, buffer, size);
    leave();
    return result;
  }

  Status SetDTR(bool level) override { return setModemLine(level ? SETDTR : CLRDTR, "set DTR on"); }
  Status SetRTS(bool level) override { return setModemLine(level ? SETRTS : CLRRTS, "set RTS on"); }

  Status SetReadTimeout(std::chrono::milliseconds timeout) override {
    if (timeout.count() < 0 || timeout.count() >= INT32_MAX) {
      return Error("set read timeout " + name_ + ": invalid time-out");
    }
    timeoutMs_.store(static_cast<int>(timeout.count()));
    return std::nullopt;
  }

 private:
  // What one overlapped read gave: its bytes count even when it was cancelled.
  struct Transfer {
    DWORD bytes = 0;
    bool timedOut = false;
    Status error;
  };

  // Registers a user of the handle; null when the port is closed.
  HANDLE enter() {
    std::lock_guard lock(mutex_);
    if (closed_) return nullptr;
    ++users_;
    return port_;
  }

  // The last user after a Close releases the handle.
  void leave() {
    HANDLE toClose = nullptr;
    {
      std::lock_guard lock(mutex_);
      --users_;
      if (closed_ && users_ == 0) toClose = std::exchange(port_, nullptr);
    }
    if (toClose != nullptr) CloseHandle(toClose);
  }

  Error closedError(const char* what) const {
    return Error(std::string(what) + " " + name_ + ": port closed");
  }

  // Bytes the driver holds for reading. A port that is gone (an adapter unplugged, the other side
  // of a pseudo-terminal closed under Wine) fails here.
  Status queuedBytes(HANDLE port, DWORD& queued) const {
    DWORD errors = 0;
    COMSTAT status{};
    // Line errors (framing, overrun) are cleared and passed over, as the Linux layer passes them.
    if (!ClearCommError(port, &errors, &status)) return portError("read", name_, GetLastError());
    queued = status.cbInQue;
    return std::nullopt;
  }

  // One overlapped read of `count` bytes, waited for until `deadline` or a Close.
  Transfer transfer(HANDLE port, char* buffer, DWORD count, Clock::time_point deadline) {
    Transfer t;
    OVERLAPPED pending{};
    pending.hEvent = readDone_.get();
    bool cancelled = false;
    bool closed = false;
    DWORD waitError = ERROR_SUCCESS;
    if (!ReadFile(port, buffer, count, nullptr, &pending)) {
      const DWORD code = GetLastError();
      if (code != ERROR_IO_PENDING) {
        t.error = portError("read", name_, code);
        return t;
      }
      HANDLE events[] = {readDone_.get(), closeEvent_.get()};
      const DWORD woke = WaitForMultipleObjects(2, events, FALSE, waitMs(deadline));
      if (woke != WAIT_OBJECT_0) {
        if (woke == WAIT_FAILED) waitError = GetLastError();
        closed = woke == WAIT_OBJECT_0 + 1;
        cancelled = true;
        CancelIoEx(port, &pending);
      }
    }
    // Waits for the end of a cancelled read too: the buffer and `pending` must outlive it.
    if (!GetOverlappedResult(port, &pending, &t.bytes, TRUE)) {
      const DWORD code = GetLastError();
      // Aborted without a cancel of ours: the driver gave the port up.
      if (!cancelled || code != ERROR_OPERATION_ABORTED) t.error = portError("read", name_, code);
    }
    if (closed) {
      t.error = closedError("read");
    } else if (waitError != ERROR_SUCCESS) {
      t.error = portError("read", name_, waitError);
    }
    t.timedOut = cancelled && !t.error;
    return t;
  }

  std::pair<std::size_t, Status> readEntered(HANDLE port, char* buffer, std::size_t size) {
    if (size == 0) return {0, std::nullopt};
    const DWORD most = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_.load());
    for (;;) {
      DWORD queued = 0;
      if (Status failed = queuedBytes(port, queued)) return {0, std::move(failed)};
      if (queued > 0) {
        const Transfer t = transfer(port, buffer, std::min(queued, most),
                                    std::max(deadline, Clock::now() + kQueuedReadGrace));
        if (t.error) return {0, t.error};
        return {t.bytes, std::nullopt};
      }
      const Transfer first = transfer(port, buffer, 1, deadline);
      if (first.error) return {0, first.error};
      if (first.bytes == 1) {
        // What arrived with the first byte goes along, so that a busy line is not read a byte a
        // call; an error now is the next call's to report.
        DWORD more = 0;
        if (most > 1 && !queuedBytes(port, more) && more > 0) {
          const Transfer rest =
              transfer(port, buffer + 1, std::min(more, most - 1), Clock::now() + kQueuedReadGrace);
          return {1 + static_cast<std::size_t>(rest.bytes), std::nullopt};
        }
        return {1, std::nullopt};
      }
      if (first.timedOut) return {0, std::nullopt};
      // Completed empty without a time-out. A port that is gone fails in ClearCommError on the
      // next round; but some drivers complete every read at once with nothing, so the deadline
      // and a Close are looked at here too, and the rounds are spaced instead of spinning.
      const DWORD pause = std::min<DWORD>(waitMs(deadline), kEmptyReadPause);
      if (WaitForSingleObject(closeEvent_.get(), pause) == WAIT_OBJECT_0) {
        return {0, closedError("read")};
      }
      if (Clock::now() >= deadline) return {0, std::nullopt};
    }
  }

  Status setModemLine(DWORD function, const char* what) {
    const HANDLE port = enter();
    if (port == nullptr) return closedError(what);
    const BOOL done = EscapeCommFunction(port, function);
    const DWORD code = GetLastError();
    leave();
    if (!done && !modemLinesUnsupported(code)) return portError(what, name_, code);
    return std::nullopt;
  }

  const std::string name_;
  std::mutex mutex_;
  HANDLE port_;                   // guarded by mutex_; null once released
  int users_ = 0;                 // guarded by mutex_: calls that are using port_ right now
  bool closed_ = false;           // guarded by mutex_
  const UniqueHandle closeEvent_; // manual-reset, set once Close has run
  const UniqueHandle readDone_;   // the reader's own: one reader at a time
  std::atomic<int> timeoutMs_{200};
};

} // namespace

Result<std::unique_ptr<SerialDevice>> openSerialDevice(const std::string& name,
                                                       const SerialMode& mode) {
  if (mode.baudRate < 1 || mode.baudRate > kMaxBaudRate) {
    return fail("open " + name + ": invalid baud rate " + std::to_string(mode.baudRate));
  }
  // No sharing: a second opener, this program or another, is refused while the port is open.
  UniqueHandle port(CreateFileW(devicePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
  if (port.get() == INVALID_HANDLE_VALUE) return fail(openError(name, GetLastError()));
  if (Status failed = configureLine(port.get(), name, mode)) return fail(std::move(*failed));

  UniqueHandle closeEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  UniqueHandle readDone(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (closeEvent == nullptr || readDone == nullptr) {
    return fail(portError("open", name, GetLastError()));
  }
  return std::unique_ptr<SerialDevice>(std::make_unique<WindowsSerialDevice>(
      name, std::move(port), std::move(closeEvent), std::move(readDone)));
}

} // namespace ordelt
