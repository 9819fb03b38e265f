// The serial layer on Windows against virtual boards on Linux pseudo-terminals, which Wine opens
// by COM name. The CTest fixture wine_com_ports (tests/support/wine_com_ports.py) starts one
// board per test before these run, as serial_windows_boards.json lists them:
//   COM41, COM42  play the same 16 raw bytes to every reader
//   COM43, COM44, COM46, COM47  stay silent
//   COM45         says "before", and 300 ms later its pseudo-terminal goes away; 200 ms after
//                 that a new one appears behind the name and says "after" to its reader
// Each test has a port of its own, so that tests running at the same time never share one. Each
// board keeps its pseudo-terminal as its own controlling terminal ("own_terminal"): Wine's
// server, which does the opening, would otherwise take it as its own and, each time the board
// vanishes, get a SIGHUP (which it answers with a dump of its objects).

#include "platform/serial.hpp"

#include <chrono>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <windows.h>

namespace ordelt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kRawBytes("line\r\n\x03\x7f\xD0\x9F\x00\xff end", 16);

SerialMode atBaud(int baudRate) {
  SerialMode mode;
  mode.baudRate = baudRate;
  return mode;
}

std::unique_ptr<SerialDevice> openBoard(const std::string& name, const SerialMode& mode = {}) {
  auto port = openSerialDevice(name, mode);
  if (!port) {
    ADD_FAILURE() << port.error().text()
                  << " (the boards are started by the CTest fixture wine_com_ports)";
    return nullptr;
  }
  return std::move(*port);
}

// Reads with reads of at most `bufferBytes` until `wanted` bytes arrived, an error, or `limit`.
std::string readBytes(serialPort& port, std::size_t wanted, std::size_t bufferBytes,
                      std::chrono::milliseconds limit) {
  std::string got;
  std::string buffer(bufferBytes, '\0');
  const auto deadline = Clock::now() + limit;
  while (got.size() < wanted && Clock::now() < deadline) {
    auto [n, err] = port.Read(buffer.data(), buffer.size());
    EXPECT_LE(n, bufferBytes);
    got.append(buffer.data(), n);
    if (err) {
      ADD_FAILURE() << err->text();
      break;
    }
  }
  return got;
}

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

bool underWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Every byte as the board wrote it (CR, LF, ^C, DEL, NUL, invalid UTF-8), through reads of one
// byte, a few, and many, and with a read time-out of zero, which still hands over what arrived.
TEST(SerialPortWindows, ReadsRawBytesFromTheOtherSide) {
  struct Case {
    std::size_t bufferBytes;
    std::chrono::milliseconds timeout;
  };
  const Case cases[] = {{4096, 200ms}, {1, 200ms}, {5, 200ms}, {4096, 0ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.bufferBytes << " bytes a read, time-out " << c.timeout.count() << " ms");
    auto port = openBoard("COM41");
    ASSERT_TRUE(port);
    ASSERT_FALSE(port->SetReadTimeout(c.timeout));
    EXPECT_EQ(readBytes(*port, kRawBytes.size(), c.bufferBytes, 5s), kRawBytes);
    EXPECT_FALSE(port->Close());
  }
}

// A pseudo-terminal has no rate of its own; what shows is that each rate is accepted and the
// line works at it. Wine sets a non-standard rate only on hardware that has a divisor for it.
TEST(SerialPortWindows, AcceptsStandardAndNonStandardBaudRates) {
  for (int baud : {1, 9600, 115200, 250000, 921600, 4000000}) {
    SCOPED_TRACE(baud);
    auto port = openBoard("COM42", atBaud(baud));
    ASSERT_TRUE(port);
    EXPECT_EQ(readBytes(*port, kRawBytes.size(), 64, 5s), kRawBytes);
    EXPECT_FALSE(port->Close());
  }
}

// The reason is the system's message for the error, so Windows and Wine word it each their own.
TEST(SerialPortWindows, OpenFailuresNameThePortAndTheReason) {
  struct Case {
    std::string name;
    int baud;
    std::vector<std::string> errors; // any one of them
  };
  const Case cases[] = {
      {"COM250",
       115200,
       {"open COM250: the system cannot find the file specified", "open COM250: file not found"}},
      // Not a serial port: the line cannot be set.
      {"NUL",
       115200,
       {"open NUL: incorrect function", "open NUL: the handle is invalid",
        "open NUL: invalid handle"}},
      {"COM250", 0, {"open COM250: invalid baud rate 0"}},
      {"COM250", -9600, {"open COM250: invalid baud rate -9600"}},
      {"COM43", 4000001, {"open COM43: invalid baud rate 4000001"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errors.front());
    auto port = openSerialDevice(c.name, atBaud(c.baud));
    ASSERT_FALSE(port);
    EXPECT_THAT(c.errors, testing::Contains(port.error().text()));
  }
}

TEST(SerialPortWindows, ReadTimesOutWithNoBytesAndNoError) {
  auto port = openBoard("COM43");
  ASSERT_TRUE(port);
  char buffer[64];
  auto start = Clock::now();
  auto [n, err] = port->Read(buffer, sizeof buffer);
  const auto waited = since(start);
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(err) << err->text();
  EXPECT_GE(waited, 190ms) << "the default read time-out is 200 ms";
  EXPECT_LT(waited, 1000ms);

  ASSERT_FALSE(port->SetReadTimeout(30ms));
  for (int i = 0; i < 3; ++i) {
    start = Clock::now();
    auto [n2, err2] = port->Read(buffer, sizeof buffer);
    EXPECT_EQ(n2, 0u);
    EXPECT_FALSE(err2) << err2->text();
    EXPECT_LT(since(start), 500ms);
  }
  EXPECT_TRUE(port->SetReadTimeout(-1ms));
  EXPECT_FALSE(port->Close());
}

TEST(SerialPortWindows, CloseFromAnotherThreadEndsAReadInProgress) {
  auto port = openBoard("COM44");
  ASSERT_TRUE(port);
  ASSERT_FALSE(port->SetReadTimeout(10s));
  std::pair<std::size_t, Status> result;
  Clock::time_point returned;
  std::jthread reader([&] {
    char buffer[64];
    result = port->Read(buffer, sizeof buffer);
    returned = Clock::now();
  });
  std::this_thread::sleep_for(200ms);
  const auto closed = Clock::now();
  EXPECT_FALSE(port->Close());
  reader.join();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(returned - closed), 500ms);
  EXPECT_EQ(result.first, 0u);
  ASSERT_TRUE(result.second);
  EXPECT_EQ(result.second->text(), "read COM44: port closed");

  // Closed stays closed: later calls fail at once, a second Close is no error.
  char buffer[8];
  auto [n, err] = port->Read(buffer, sizeof buffer);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "read COM44: port closed");
  const Status dtr = port->SetDTR(true);
  ASSERT_TRUE(dtr);
  EXPECT_EQ(dtr->text(), "set DTR on COM44: port closed");
  EXPECT_FALSE(port->Close());
  // The handle was released: the port opens again.
  EXPECT_TRUE(openBoard("COM44"));
}

// Opens `name`, trying again for up to `limit` while it is missing.
Result<std::unique_ptr<SerialDevice>> openWithin(const std::string& name,
                                                 std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto port = openSerialDevice(name, {});
    if (port || Clock::now() >= deadline) return port;
    std::this_thread::sleep_for(20ms);
  }
}

// As an unplugged adapter: reads fail, promptly and for as long as the port is held, and the
// port opens again once it is back.
TEST(SerialPortWindows, OtherSideGoneIsAReadErrorNotSilence) {
  auto port = openWithin("COM45", 5s);
  ASSERT_TRUE(port) << port.error().text();
  ASSERT_FALSE((*port)->SetReadTimeout(2s));
  EXPECT_EQ(readBytes(**port, 8, 64, 5s), "before\r\n");
  char buffer[64];
  Status lost;
  const auto deadline = Clock::now() + 5s;
  while (!lost && Clock::now() < deadline) {
    auto [n, err] = (*port)->Read(buffer, sizeof buffer);
    EXPECT_EQ(n, 0u);
    lost = err;
  }
  ASSERT_TRUE(lost) << "the port's loss read as silence";
  EXPECT_EQ(lost->text().rfind("read COM45: ", 0), 0u) << lost->text();
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    auto [n, err] = (*port)->Read(buffer, sizeof buffer);
    EXPECT_EQ(n, 0u);
    ASSERT_TRUE(err) << "read " << i;
    EXPECT_EQ(err->text().rfind("read COM45: ", 0), 0u) << err->text();
    EXPECT_LT(since(start), 1000ms);
  }
  EXPECT_FALSE((*port)->Close());

  auto again = openWithin("COM45", 5s);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(readBytes(**again, 7, 64, 5s), "after\r\n");
}

TEST(SerialPortWindows, ModemLinesOnAPseudoTerminalAreNoError) {
  struct Case {
    std::optional<bool> dtr;
    std::optional<bool> rts;
  };
  const Case cases[] = {{std::nullopt, std::nullopt}, {false, false}, {true, false}, {false, true}};
  for (const Case& c : cases) {
    auto port = openBoard("COM46", {.baudRate = 115200, .initialDTR = c.dtr, .initialRTS = c.rts});
    ASSERT_TRUE(port);
    EXPECT_FALSE(port->SetDTR(true));
    EXPECT_FALSE(port->SetRTS(false));
    EXPECT_FALSE(port->SetDTR(false));
    EXPECT_FALSE(port->SetRTS(true));
    EXPECT_FALSE(port->Close());
  }
}

// Windows' own serial drivers refuse a second opener; Wine lets it through for a port that is a
// pseudo-terminal, so there this shows only that the second open does not break the first.
TEST(SerialPortWindows, SecondOpenIsBusyUntilTheFirstCloses) {
  auto first = openBoard("COM47");
  ASSERT_TRUE(first);
  auto second = openSerialDevice("COM47", {});
  if (second && underWine()) {
    (void)(*second)->Close();
    char buffer[8];
    EXPECT_FALSE(first->Read(buffer, sizeof buffer).second);
    GTEST_SKIP() << "Wine does not keep a serial port to its first opener";
  }
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "open COM47: device or resource busy");
  EXPECT_FALSE(first->Close());
  EXPECT_TRUE(openBoard("COM47"));
}

} // namespace
} // namespace ordelt
