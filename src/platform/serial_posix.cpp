// The serial layer on Linux: termios2 for any baud rate, poll for the read time-out, an eventfd
// so that Close can wake a Read in progress.
//
// Thread rules. One thread reads; any thread may call Close, SetDTR, SetRTS or SetReadTimeout at
// the same time. The port's descriptor is never closed while a call may still use it: every call
// that touches it registers as a user under `mutex_`; Close marks the port closed and wakes the
// users through the eventfd, and the descriptor is closed by Close when nobody uses it, otherwise
// by the last user on its way out. So a descriptor number can never be reused by another open
// while a poll or ioctl of this port still refers to it. The eventfd lives until the object is
// destroyed; the object must not be destroyed while another thread is inside one of its calls.
//
// <asm/termbits.h> gives termios2 and BOTHER; glibc's <termios.h> declares a different struct
// termios under the same name, so this file uses only the kernel's and talks to the driver with
// ioctl alone.

#include "platform/serial.hpp"

#include <asm/termbits.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace ordelt {
namespace {

constexpr int kMaxBaudRate = 4000000;

// "<what> <name>: <strerror in lower case>", the wording the user sees inside the messages of
// the callers (e.g. "open /dev/ttyUSB9: no such file or directory").
Error systemError(const char* what, const std::string& name, int err,
                  ErrorKind kind = ErrorKind::kPlain) {
  std::string text = what;
  text += ' ';
  text += name;
  text += ": ";
  std::string reason = std::strerror(err);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  text += reason;
  return Error(std::move(text), kind);
}

// A failed open keeps the wording above and says which of the usual port troubles it was.
Error openError(const std::string& name, int err) {
  switch (err) {
  case ENOENT:
  case ENODEV:
  case ENXIO:
    return systemError("open", name, err, ErrorKind::kPortMissing);
  case EBUSY:
    return systemError("open", name, err, ErrorKind::kPortBusy);
  case EACCES:
  case EPERM:
    return systemError("open", name, err, ErrorKind::kPortDenied);
  default:
    return systemError("open", name, err);
  }
}

// A pseudo-terminal has no modem lines and answers a request for them with one of these.
bool modemLinesUnsupported(int err) {
  return err == ENOTTY || err == EINVAL;
}

// Gives the terminal up. A pseudo-terminal keeps its exclusive flag after the last close (its
// state lives as long as the other side is open), which would turn every later open into
// "busy": the flag is cleared first. Linux releases the descriptor even when close reports
// EINTR, so it is never retried. Returns close's errno, 0 on success.
int releaseFd(int fd) {
  (void)::ioctl(fd, TIOCNXCL);
  return ::close(fd) == 0 ? 0 : errno;
}

Status configureLine(int fd, const std::string& name, int baudRate) {
  termios2 tio{};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return systemError("open", name, errno);
  // Raw bytes: no translation of CR/LF, no echo, no signals, no software flow control.
  tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | INPCK | IUCLC | IMAXBEL);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
  // 8N1, receiver on, modem status lines ignored, no hardware flow control.
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CBAUD |
                                        (CBAUD << IBSHIFT));
  tio.c_cflag |= CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
  tio.c_ispeed = static_cast<speed_t>(baudRate);
  tio.c_ospeed = static_cast<speed_t>(baudRate);
  // Reads never wait in the driver; the wait is the poll of Read.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::ioctl(fd, TCSETS2, &tio) != 0) return systemError("open", name, errno);
  return std::nullopt;
}

class PosixSerialDevice final : public SerialDevice {
 public:
  PosixSerialDevice(std::string name, int fd, int wakeFd)
      : name_(std::move(name)), fd_(fd), wakeFd_(wakeFd) {}

  ~PosixSerialDevice() override {
    (void)Close();
    ::close(wakeFd_);
  }

  PosixSerialDevice(const PosixSerialDevice&) = delete;
  PosixSerialDevice& operator=(const PosixSerialDevice&) = delete;

  Status Close() override {
    int toClose = -1;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return std::nullopt;
      closed_ = true;
      const std::uint64_t one = 1;
      // The counter cannot overflow with one write; a failure would only delay the reader by
      // one read time-out.
      (void)!::write(wakeFd_, &one, sizeof one);
      if (users_ == 0) {
        toClose = fd_;
        fd_ = -1;
      }
    }
    // Outside the lock: a driver may take long to close (draining output), and the reader must
    // still be able to leave meanwhile.
    if (toClose < 0) return std::nullopt;
    const int err = releaseFd(toClose);
    if (err != 0 && err != EINTR) return systemError("close", name_, err);
    return std::nullopt;
  }

  std::pair<std::size_t, Status> Read(char* buffer, std::size_t size) override {
    const int fd = enter();
    if (fd < 0) return {0, closedError("read")};
    auto result = readEntered(fd, buffer, size);
    leave();
    return result;
  }

  Status SetDTR(bool level) override { return setModemLine(TIOCM_DTR, level); }
  Status SetRTS(bool level) override { return setModemLine(TIOCM_RTS, level); }

  Status SetReadTimeout(std::chrono::milliseconds timeout) override {
    if (timeout.count() < 0 || timeout.count() >= INT32_MAX) {
      return Error("set read timeout " + name_ + ": invalid time-out");
    }
    timeoutMs_.store(static_cast<int>(timeout.count()));
    return std::nullopt;
  }

 private:
  // Registers a user of the descriptor; -1 when the port is closed.
  int enter() {
    std::lock_guard lock(mutex_);
    if (closed_) return -1;
    ++users_;
    return fd_;
  }

  // The last user after a Close releases the descriptor.
  void leave() {
    int toClose = -1;
    {
      std::lock_guard lock(mutex_);
      --users_;
      if (closed_ && users_ == 0 && fd_ >= 0) {
        toClose = fd_;
        fd_ = -1;
      }
    }
    if (toClose >= 0) (void)releaseFd(toClose);
  }

  Error closedError(const char* what) const {
    return Error(std::string(what) + " " + name_ + ": port closed");
  }

  std::pair<std::size_t, Status> readEntered(int fd, char* buffer, std::size_t size) {
    if (size == 0) return {0, std::nullopt};
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_.load());
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      // Rounded up so that a wait never ends a little before the time-out and spins.
      const int waitMs = left.count() <= 0 ? 0 : static_cast<int>(left.count()) + 1;
      const int ready = ::poll(fds, 2, waitMs);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return {0, systemError("read", name_, errno)};
      }
      if (fds[1].revents != 0) return {0, closedError("read")};
      if (ready == 0) return {0, std::nullopt};
      const short events = fds[0].revents;
      if ((events & POLLNVAL) != 0) return {0, closedError("read")};
      const ssize_t n = ::read(fd, buffer, size);
      if (n > 0) return {static_cast<std::size_t>(n), std::nullopt};
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) {
          if ((events & (POLLHUP | POLLERR)) == 0) continue;
        } else {
          // EIO: a USB adapter unplugged, or a pseudo-terminal whose other side closed.
          return {0, systemError("read", name_, errno)};
        }
      }
      // A hung-up terminal reports itself readable and then reads as end of file, forever: that
      // is a port that is gone, not a quiet one.
      return {0, systemError("read", name_, EIO)};
    }
  }

  Status setModemLine(int line, bool level) {
    const int fd = enter();
    const char* what = line == TIOCM_DTR ? "set DTR on" : "set RTS on";
    if (fd < 0) return closedError(what);
    const int bits = line;
    const int rc = ::ioctl(fd, level ? TIOCMBIS : TIOCMBIC, &bits);
    const int err = errno;
    leave();
    if (rc != 0 && !modemLinesUnsupported(err)) {
      return systemError(what, name_, err);
    }
    return std::nullopt;
  }

  const std::string name_;
  std::mutex mutex_;
  int fd_;              // guarded by mutex_; -1 once released
  int users_ = 0;       // guarded by mutex_: calls that are using fd_ right now
  bool closed_ = false; // guarded by mutex_
  const int wakeFd_;    // eventfd, readable once Close has run
  std::atomic<int> timeoutMs_{200};
};

} // namespace

Result<std::unique_ptr<SerialDevice>> openSerialDevice(const std::string& name,
                                                       const SerialMode& mode) {
  if (mode.baudRate < 1 || mode.baudRate > kMaxBaudRate) {
    return fail("open " + name + ": invalid baud rate " + std::to_string(mode.baudRate));
  }
  // Non-blocking so that a port whose carrier line is down does not hang the open; reads wait
  // in poll, never in the driver.
  const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(openError(name, errno));
  bool exclusive = false; // only then is the exclusive flag this open's to clear
  auto failWith = [fd, &exclusive](Error e) {
    if (exclusive) {
      (void)releaseFd(fd);
    } else {
      ::close(fd);
    }
    return fail(std::move(e));
  };

  // Exclusive use: TIOCEXCL refuses other opens of the terminal (but not for root), the lock
  // refuses other cooperating programs even then. Either way a second opener hears "busy".
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno == EWOULDBLOCK ? EBUSY : errno;
    return failWith(openError(name, err));
  }
  if (::ioctl(fd, TIOCEXCL) == 0) {
    exclusive = true;
  } else if (!modemLinesUnsupported(errno)) {
    return failWith(systemError("open", name, errno));
  }
  if (Status s = configureLine(fd, name, mode.baudRate)) return failWith(std::move(*s));

  // Opening a terminal raises DTR and RTS; an explicit "off" is applied right after. Lines that
  // change together change in one request, because on the usual auto-reset circuit of an ESP32
  // board a moment with only one of them asserted resets the chip or selects the boot loader.
  int raise = 0;
  int lower = 0;
  (mode.initialDTR.value_or(true) ? raise : lower) |= TIOCM_DTR;
  (mode.initialRTS.value_or(true) ? raise : lower) |= TIOCM_RTS;
  for (auto [request, bits] : {std::pair{TIOCMBIS, raise}, std::pair{TIOCMBIC, lower}}) {
    if (bits == 0) continue;
    if (::ioctl(fd, request, &bits) != 0 && !modemLinesUnsupported(errno)) {
      return failWith(systemError("open", name, errno));
    }
  }

  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return failWith(systemError("open", name, errno));
  return std::unique_ptr<SerialDevice>(std::make_unique<PosixSerialDevice>(name, fd, wakeFd));
}

} // namespace ordelt
