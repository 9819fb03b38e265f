/*
 * Exercises the serial layer against real Linux pseudo-terminals and a scripted virtual board. In
 * the pseudo-terminal tests a test holds the master side, opens the slave through openSerialDevice
 * or openForReading, and then compares bytes, line settings, error texts and elapsed times. The
 * board tests open the port through openForCapture, collect output with readBytes or readUntil,
 * and use waitForStatus to learn how far the scenario has come. Helpers that return a value record
 * a failure or hand back an error, so the calling test has to check the port before using it.
 */
#include "core/utf8_decoder.hpp"
#include "device/port_opener.hpp"
#include "platform/serial.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_board.hpp"

#include <algorithm>
#include <asm/termbits.h>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <stdlib.h>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ordelt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TempDir;
using testing::VirtualBoard;

// A real pseudo-terminal: the test holds the master side, the unit under test opens the slave by
// its name.
class PseudoTerminal {
 public:
  // The slave can be opened only after grantpt and unlockpt have succeeded on the master. On
  // failure slave_ stays empty and the constructor returns early; a master that was already opened
  // is still closed by the destructor.
  PseudoTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128] = {};
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof name) != 0) {
      ADD_FAILURE() << "no pseudo-terminal";
      return;
    }
    slave_ = name;
  }
  ~PseudoTerminal() { closeMaster(); }

  const std::string& slave() const { return slave_; }
  int master() const { return master_; }
  // A short or failed write ends only this function, because ASSERT_EQ returns from the function
  // it stands in; the calling test is marked as failed but runs on.
  void write(const std::string& bytes) {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Closing the master hangs up the slave, which is how a test plays an unplugged device.
  // Resetting master_ to -1 makes a second call, such as the destructor's, do nothing instead of
  // closing a descriptor number that may have been reused.
  void closeMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  // The slave's line settings, read through the master.
  termios2 settings() const {
    // termios2 holds the speeds as plain numbers, so a rate such as 250000, which has no B
    // constant, can be compared directly.
    termios2 tio{};
    EXPECT_EQ(::ioctl(master_, TCGETS2, &tio), 0);
    return tio;
  }

 private:
  int master_ = -1;
  std::string slave_;
};

SerialMode atBaud(int baudRate) {
  SerialMode mode;
  mode.baudRate = baudRate;
  return mode;
}

// A port as the device log capture opens it: 115200 baud, lines at their defaults, and the read
// time-out; the error says why when there is none.
Result<std::unique_ptr<SerialDevice>> openForCapture(const std::string& name) {
  // When there is no port, one of the two errors must be set: openFailed is tried first, and
  // setupFailed is then dereferenced without a check.
  PortOpening opened = openForReading(defaultPortOpener, name, atBaud(115200));
  if (opened.port) return std::move(opened.port);
  return fail(opened.openFailed ? *opened.openFailed : *opened.setupFailed);
}

// Returns null after recording the failure, since ASSERT macros cannot be used in a function that
// returns a value. Callers follow with ASSERT_TRUE(port) to stop before dereferencing it.
std::unique_ptr<SerialDevice> openOrFail(const std::string& name, const SerialMode& mode = {}) {
  auto port = openSerialDevice(name, mode);
  if (!port) {
    ADD_FAILURE() << port.error().text();
    return nullptr;
  }
  return std::move(*port);
}

// Reads until `wanted` bytes arrived, an error, or `limit`.
std::string readBytes(serialPort& port, std::size_t wanted, std::chrono::milliseconds limit) {
  // An empty read without an error is a time-out and just goes round again. The limit is checked
  // only between reads, so the call can overrun it by one read time-out. The result can be longer
  // than `wanted`, because each read asks for a full buffer.
  std::string got;
  const auto deadline = Clock::now() + limit;
  char buffer[4096];
  while (got.size() < wanted && Clock::now() < deadline) {
    auto [n, err] = port.Read(buffer, sizeof buffer);
    got.append(buffer, n);
    if (err) break;
  }
  return got;
}

// Reads until `text` appears in what was read, an error, or `limit`.
std::string readUntil(serialPort& port, const std::string& text, std::chrono::milliseconds limit) {
  // The search covers everything collected so far, so a text split over several reads is still
  // found. Bytes that arrived behind it in the same read are returned too.
  std::string got;
  const auto deadline = Clock::now() + limit;
  char buffer[4096];
  while (got.find(text) == std::string::npos && Clock::now() < deadline) {
    auto [n, err] = port.Read(buffer, sizeof buffer);
    got.append(buffer, n);
    if (err) break;
  }
  return got;
}

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST(SerialPort, ReadsRawBytesFromTheOtherSide) {
  PseudoTerminal pty;
  auto port = openOrFail(pty.slave());
  ASSERT_TRUE(port);
  // CR, LF, ^C, DEL, NUL and invalid UTF-8 must arrive untranslated: no line discipline at work.
  const std::string bytes("line\r\n\x03\x7f\xD0\x9F\x00\xff end", 15);
  pty.write(bytes);
  EXPECT_EQ(readBytes(*port, bytes.size(), 2s), bytes);
  EXPECT_FALSE(port->Close());
}

// CSIZE is a mask of several bits and has to be compared with CS8 as a whole, while the other
// flags must simply be off. ICANON would hold bytes back until a line ends, ECHO would send input
// back to the device, ISIG would turn ^C into a signal, ICRNL would change CR to LF, and IXON
// would swallow the XON and XOFF bytes.
TEST(SerialPort, LineIsRawEightNoParityOneStopBit) {
  PseudoTerminal pty;
  auto port = openOrFail(pty.slave(), atBaud(115200));
  ASSERT_TRUE(port);
  const termios2 tio = pty.settings();
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(tio.c_iflag & (ICRNL | IXON), 0u);
  EXPECT_EQ(tio.c_ospeed, 115200u);
}

// 1 and 4000000 are the ends of the accepted range; 0 and 4000001 are refused in the next test.
// Each rate gets a new terminal, so a speed left over from the previous one cannot satisfy the
// check.
TEST(SerialPort, AcceptsStandardAndNonStandardBaudRates) {
  for (int baud : {1, 9600, 115200, 250000, 921600, 4000000}) {
    SCOPED_TRACE(baud);
    PseudoTerminal pty;
    auto port = openOrFail(pty.slave(), atBaud(baud));
    ASSERT_TRUE(port);
    const termios2 tio = pty.settings();
    EXPECT_EQ(tio.c_ospeed, static_cast<speed_t>(baud));
    EXPECT_EQ(tio.c_ispeed, static_cast<speed_t>(baud));
  }
}

TEST(SerialPort, OpenFailuresNameThePortAndTheReason) {
  TempDir tmp;
  const std::string missing = tmp / "ttyUSB9";
  struct Case {
    std::string name;
    int baud;
    std::string error;
    ErrorKind kind = ErrorKind::kPlain;
  };
  // The rows with a bad rate name a port that does not exist and still expect the rate error, so
  // the rate has to be checked before the path is opened. Only the plain missing port has its own
  // kind; /dev/null opens but is no terminal, and a directory cannot be opened for writing.
  const Case cases[] = {
      {missing, 115200, "open " + missing + ": no such file or directory", ErrorKind::kPortMissing},
      {"/dev/null", 115200, "open /dev/null: inappropriate ioctl for device"},
      {tmp.path(), 115200, "open " + tmp.path() + ": is a directory"},
      {missing, 0, "open " + missing + ": invalid baud rate 0"},
      {missing, -9600, "open " + missing + ": invalid baud rate -9600"},
      {missing, 4000001, "open " + missing + ": invalid baud rate 4000001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto port = openSerialDevice(c.name, atBaud(c.baud));
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().text(), c.error);
    EXPECT_EQ(port.error().kind(), c.kind);
  }
}

// TIOCGEXCL through a plain descriptor of our own; -1 when it cannot be read.
int exclusiveFlag(const std::string& name) {
  // O_NOCTTY keeps this probe from acquiring a controlling terminal, and O_NONBLOCK keeps the open
  // from waiting for a carrier.
  const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  int flag = -1;
  if (::ioctl(fd, TIOCGEXCL, &flag) != 0) flag = -1;
  ::close(fd);
  return flag;
}

TEST(SerialPort, SecondOpenIsBusyUntilTheFirstCloses) {
  PseudoTerminal pty;
  auto first = openOrFail(pty.slave());
  ASSERT_TRUE(first);
  auto second = openSerialDevice(pty.slave(), {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "open " + pty.slave() + ": device or resource busy");
  EXPECT_EQ(second.error().kind(), ErrorKind::kPortBusy);
  // The terminal's own exclusive flag: set while open, cleared on close, because a
  // pseudo-terminal keeps it after the last close and would refuse every later open (except
  // for root, which these tests may run as).
  EXPECT_EQ(exclusiveFlag(pty.slave()), 1);
  EXPECT_FALSE(first->Close());
  EXPECT_EQ(exclusiveFlag(pty.slave()), 0);
  // `first` still exists here, so it is its Close, not its destructor, that has to free the port.
  auto third = openSerialDevice(pty.slave(), {});
  EXPECT_TRUE(third) << third.error().text();
}

TEST(SerialPort, ReadTimesOutWithNoBytesAndNoError) {
  PseudoTerminal pty;
  auto port = openOrFail(pty.slave());
  ASSERT_TRUE(port);
  char buffer[64];
  auto start = Clock::now();
  auto [n, err] = port->Read(buffer, sizeof buffer);
  const auto waited = since(start);
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(err);
  // The lower bound leaves 10 ms of slack under the 200 ms time-out, the upper one 400 ms for a
  // busy machine.
  EXPECT_GE(waited, 190ms) << "the default read time-out is 200 ms";
  EXPECT_LT(waited, 600ms);

  // The new time-out must take effect on a port that is already open. The 150 ms bound below lies
  // under the 200 ms default, so a read still using the old value would fail it.
  ASSERT_FALSE(port->SetReadTimeout(30ms));
  start = Clock::now();
  auto [n2, err2] = port->Read(buffer, sizeof buffer);
  EXPECT_EQ(n2, 0u);
  EXPECT_FALSE(err2);
  EXPECT_LT(since(start), 150ms);
}

TEST(SerialPort, CloseFromAnotherThreadEndsAReadInProgress) {
  PseudoTerminal pty;
  auto port = openOrFail(pty.slave());
  ASSERT_TRUE(port);
  // With a 10 s time-out, a return within 100 ms of closing can only come from Close.
  ASSERT_FALSE(port->SetReadTimeout(10s));
  // Written by the reader thread and read here only after join, which makes the access ordered
  // without a lock.
  std::pair<std::size_t, Status> result;
  Clock::time_point returned;
  std::jthread reader([&] {
    char buffer[64];
    result = port->Read(buffer, sizeof buffer);
    returned = Clock::now();
  });
  // Gives the reader time to be inside Read before the port is closed.
  std::this_thread::sleep_for(100ms);
  // Taken before Close is called, so the measured span includes the time Close itself needs to
  // wake the reader.
  const auto closed = Clock::now();
  EXPECT_FALSE(port->Close());
  reader.join();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(returned - closed), 100ms);
  EXPECT_EQ(result.first, 0u);
  ASSERT_TRUE(result.second);
  EXPECT_EQ(result.second->text(), "read " + pty.slave() + ": port closed");

  // Closed stays closed: later calls fail at once, a second Close is no error.
  char buffer[8];
  EXPECT_TRUE(port->Read(buffer, sizeof buffer).second);
  EXPECT_TRUE(port->SetDTR(true));
  EXPECT_FALSE(port->Close());
  // The descriptor was released: the port can be opened again.
  EXPECT_TRUE(openSerialDevice(pty.slave(), {}));
}

TEST(SerialPort, OtherSideGoneIsAReadErrorNotSilence) {
  PseudoTerminal pty;
  auto port = openOrFail(pty.slave());
  ASSERT_TRUE(port);
  // The time-out is well above the 500 ms bound below, so an error that came only after waiting it
  // out would be noticed.
  ASSERT_FALSE(port->SetReadTimeout(2s));
  pty.closeMaster();
  char buffer[64];
  // The error has to repeat: a caller that reads again after the first one must not fall back to
  // empty reads that look like a quiet device.
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    auto [n, err] = port->Read(buffer, sizeof buffer);
    EXPECT_EQ(n, 0u);
    ASSERT_TRUE(err) << "read " << i;
    EXPECT_EQ(err->text(), "read " + pty.slave() + ": input/output error");
    EXPECT_LT(since(start), 500ms);
  }
}

TEST(SerialPort, ModemLinesOnAPseudoTerminalAreNoError) {
  struct Case {
    std::optional<bool> dtr;
    std::optional<bool> rts;
  };
  // A pseudo-terminal has no modem lines, so both the initial states given at opening and the
  // later calls must be tolerated. nullopt is the case where no initial state is requested.
  const Case cases[] = {{std::nullopt, std::nullopt}, {false, false}, {true, false}, {false, true}};
  for (const Case& c : cases) {
    PseudoTerminal pty;
    auto port = openOrFail(
        pty.slave(), SerialMode{.baudRate = 115200, .initialDTR = c.dtr, .initialRTS = c.rts});
    ASSERT_TRUE(port);
    EXPECT_FALSE(port->SetDTR(true));
    EXPECT_FALSE(port->SetRTS(false));
    EXPECT_FALSE(port->SetDTR(false));
    EXPECT_FALSE(port->SetRTS(true));
  }
}

TEST(PortOpener, OpensForReadingWithTheReadTimeoutOrSaysWhyNot) {
  PseudoTerminal pty;
  PortOpening opened = openForReading(defaultPortOpener, pty.slave(), atBaud(115200));
  // value_or keeps the failure message from dereferencing an empty optional when the reason is in
  // setupFailed instead.
  ASSERT_TRUE(opened.port) << opened.openFailed.value_or(Error("")).text();
  EXPECT_FALSE(opened.openFailed);
  EXPECT_FALSE(opened.setupFailed);
  EXPECT_EQ(pty.settings().c_ospeed, 115200u);
  char buffer[16];
  const auto start = Clock::now();
  EXPECT_EQ(opened.port->Read(buffer, sizeof buffer).first, 0u);
  EXPECT_LT(since(start), 600ms);
  EXPECT_FALSE(opened.port->Close());

  TempDir tmp;
  PortOpening missing = openForReading(defaultPortOpener, tmp / "ttyACM7", atBaud(115200));
  EXPECT_FALSE(missing.port);
  ASSERT_TRUE(missing.openFailed);
  // The / binds tighter than +, so the path is joined before the message is put together.
  EXPECT_EQ(missing.openFailed->text(), "open " + tmp / "ttyACM7" + ": no such file or directory");
  EXPECT_FALSE(missing.setupFailed);

  // A default-constructed opener has nothing to call. The slave's name is valid, so the error can
  // come only from the absent opener, and it is reported as openFailed.
  PortOpening none = openForReading(PortOpener(), pty.slave(), atBaud(115200));
  EXPECT_FALSE(none.port);
  ASSERT_TRUE(none.openFailed);
  EXPECT_EQ(none.openFailed->text(), "no port opener is set");
}

// A port that refuses its read time-out is closed again and the refusal reported as such.
TEST(PortOpener, APortThatRefusesTheTimeOutIsClosedAgain) {
  // The flag is kept outside the object because the device may already be destroyed when the test
  // looks at it. Only Close sets it, so merely deleting the device would not pass.
  struct Refusing : SerialDevice {
    bool* closed;
    explicit Refusing(bool* c) : closed(c) {}
    Status Close() override {
      *closed = true;
      return std::nullopt;
    }
    std::pair<std::size_t, Status> Read(char*, std::size_t) override { return {0, std::nullopt}; }
    Status SetDTR(bool) override { return std::nullopt; }
    Status SetRTS(bool) override { return std::nullopt; }
    Status SetReadTimeout(std::chrono::milliseconds) override {
      return Error("set time-out: invalid argument");
    }
  };
  bool closed = false;
  PortOpening opened = openForReading(
      [&closed](const std::string&, const SerialMode&) -> Result<std::unique_ptr<SerialDevice>> {
        return std::unique_ptr<SerialDevice>(new Refusing(&closed));
      },
      "/dev/ttyUSB0", atBaud(115200));
  EXPECT_FALSE(opened.port);
  // The opener did deliver a port, so the refusal belongs in setupFailed and openFailed stays
  // empty.
  EXPECT_FALSE(opened.openFailed);
  ASSERT_TRUE(opened.setupFailed);
  EXPECT_EQ(opened.setupFailed->text(), "set time-out: invalid argument");
  EXPECT_TRUE(closed);
}

// The virtual board, seen through the serial layer.

TEST(VirtualBoard, PlaysItsBootLogToEachReader) {
  TempDir tmp;
  VirtualBoard board(tmp.path(), R"({"open_delay_ms": 50})");
  ASSERT_TRUE(board.ready()) << board.startError();
  // The same board serves both rounds: closing the port and opening it again must bring the whole
  // log once more, from the first boot line.
  for (int boot = 1; boot <= 2; ++boot) {
    SCOPED_TRACE(boot);
    auto port = openForCapture(board.port());
    ASSERT_TRUE(port) << port.error().text();
    const std::string text = readUntil(**port, "[App] Готово к работе\r\n", 5s);
    utf8LineDecoder lines;
    std::vector<std::string> got;
    // Lines arrive here without their CR LF, which is why the expected strings below have none.
    lines.Decode(text, [&](const std::string& line) { got.push_back(line); });
    EXPECT_NE(std::find(got.begin(), got.end(), "[Boot] Firmware 2026.3.4, env esp32s3-wt32"),
              got.end())
        << text;
    EXPECT_NE(std::find(got.begin(), got.end(), std::string(30, '=')), got.end());
    EXPECT_TRUE(board.waitForStatus("done"));
    EXPECT_FALSE((*port)->Close());
  }
}

TEST(VirtualBoard, WritesOneBytePiecesAndInvalidBytesAsTheScenarioSays) {
  TempDir tmp;
  const std::string record = tmp / "written.bin";
  // The path is spliced into the JSON unescaped, so it must not contain quotes or backslashes.
  // With a chunk of 1, each two-byte Cyrillic letter is split between writes, and the hex step
  // adds no line end, so its bytes stand directly before the next line's text.
  VirtualBoard board(tmp.path(), R"({"open_delay_ms": 50, "chunk": 1, "chunk_delay_ms": 1,
      "record": ")" + record + R"(", "steps": [
        {"can_timeout": true}, {"hex": "ff fe"}, {"line": "Датчик"}, {"brownout": true}]})");
  ASSERT_TRUE(board.ready()) << board.startError();
  auto port = openForCapture(board.port());
  ASSERT_TRUE(port) << port.error().text();
  const std::string expected = "[CAN] send_frame 0x123 ошибка: ESP_ERR_TIMEOUT\r\n\xff\xfe"
                               "Датчик\r\n"
                               "\r\nBrownout detector was triggered\r\n\r\n";
  const std::string got = readBytes(**port, expected.size(), 5s);
  EXPECT_EQ(got, expected);
  // The record is read only after the board reports that it is done; before that it could still be
  // incomplete.
  ASSERT_TRUE(board.waitForStatus("done"));
  EXPECT_EQ(testing::readFile(record), expected);
}

TEST(VirtualBoard, VanishesAndReturnsBehindTheSamePath) {
  TempDir tmp;
  // The 300 ms sleep leaves time to read the first line before the port goes away, and the 300 ms
  // absence is the window in which the failing open below has to happen.
  VirtualBoard board(tmp.path(), R"({"open_delay_ms": 50, "steps": [
      {"line": "до"}, {"sleep_ms": 300}, {"vanish_ms": 300}, {"line": "после"}]})");
  ASSERT_TRUE(board.ready()) << board.startError();
  auto port = openForCapture(board.port());
  ASSERT_TRUE(port) << port.error().text();
  EXPECT_EQ(readUntil(**port, "до\r\n", 5s), "до\r\n");

  // The port is lost: a read error, not an endless run of empty reads.
  char buffer[256];
  Status lost;
  // One deadline covers both waiting for the loss and waiting for the return, 5 s together.
  // Time-outs carry no error, so the loop passes over them and stops at the first real one.
  const auto deadline = Clock::now() + 5s;
  while (!lost && Clock::now() < deadline)
    lost = (*port)->Read(buffer, sizeof buffer).second;
  ASSERT_TRUE(lost);
  (void)(*port)->Close();
  // Waiting for this status makes sure the link is gone before the open that must fail.
  ASSERT_TRUE(board.waitForStatus("vanished"));
  auto gone = openForCapture(board.port());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "open " + board.port() + ": no such file or directory");

  // It comes back behind the same link and goes on with the scenario.
  Result<std::unique_ptr<SerialDevice>> again = fail("not yet");
  while (!again && Clock::now() < deadline) {
    again = openForCapture(board.port());
    if (!again) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(again) << again.error().text();
  // The exact comparison also shows that the scenario went on where it stopped: a restart would
  // put the first line in front.
  EXPECT_EQ(readUntil(**again, "после\r\n", 5s), "после\r\n");
  EXPECT_TRUE(board.waitForStatus("done"));
}

TEST(VirtualBoard, ExitsWhenStopped) {
  TempDir tmp;
  // Declared outside the block so that the path can still be checked once the board is destroyed.
  std::string link;
  {
    VirtualBoard board(tmp.path(), "{}");
    ASSERT_TRUE(board.ready()) << board.startError();
    link = board.port();
    // is_symlink looks at the link itself, not its target, so the check after the block would also
    // catch a dangling link left behind.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
  }
  // Stopped and reaped by the destructor, which also took the link away.
  EXPECT_FALSE(std::filesystem::is_symlink(link));
}

} // namespace
} // namespace ordelt
