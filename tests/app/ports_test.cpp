/*
 * Checks how raw port details become the list a user chooses from. makePortInfo turns each set of
 * details into texts and a score, using portReason to recognise the adapter. ListPorts then sorts
 * by falling score, breaks ties with naturalLess, recommends the first port if it was recognised,
 * and logs the result. The functions are tested from tables of cases, ListPorts through an app
 * whose lister is replaced, and the system's own lister only for the form of its answer.
 */
#include "app/app.hpp"
#include "app/ports.hpp"
#include "support/app_fixture.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace ordelt {
namespace {

using testing::RecordingShell;

// One row: the details going in and each derived field coming out. The braces of the input give
// name, USB flag, vendor id, product id, serial number, manufacturer and product text, in that
// order.
struct PortInfoCase {
  const char* what;
  PortDetails in;
  const char* description;
  const char* hardwareId;
  const char* recognition;
  int score;
};

TEST(PortsTest, MakePortInfoDescribesEachPort) {
  // The description is the trimmed product text without its " (COM5)" ending, followed by the
  // manufacturer unless the product already contains it. With neither text it falls back to the
  // recognised name, then to "USB Serial", or to the plain Russian name if the port is not USB.
  // The hardware id is left empty when there are no ids, but a vendor id always brings a PID part
  // with it, even an empty one.
  const PortInfoCase cases[] = {
      {"Windows friendly name loses its port suffix",
       {"COM5", true, "1A86", "7523", "", "wch.cn", "USB-SERIAL CH340 (COM5)"},
       "USB-SERIAL CH340 · wch.cn",
       "VID 1A86 · PID 7523",
       "WCH CH34x/CH910x",
       80},
      {"manufacturer contained in the product is not repeated",
       {"COM4", true, "10C4", "EA60", "0001", "Silicon Labs",
        "Silicon Labs CP210x USB to UART Bridge (COM4)"},
       "Silicon Labs CP210x USB to UART Bridge",
       "VID 10C4 · PID EA60 · SN 0001",
       "Silicon Labs CP210x",
       85},
      {"lower-case Espressif vendor id",
       {"/dev/ttyACM0", true, "303a", "1001", "F4:12:FA", "Espressif",
        "USB JTAG/serial debug unit"},
       "USB JTAG/serial debug unit · Espressif",
       "VID 303a · PID 1001 · SN F4:12:FA",
       "Espressif",
       100},
      {"five-character vendor id never matches by id",
       {"/dev/ttyUSB0", true, "10C40", "EA60", "", "", ""},
       "USB Serial",
       "VID 10C40 · PID EA60",
       "",
       0},
      {"serial number alone",
       {"/dev/ttyUSB1", true, "", "", "ABC", "", ""},
       "USB Serial",
       "SN ABC",
       "",
       0},
      {"empty product id leaves its place empty",
       {"/dev/ttyUSB2", true, "10C4", "", "", "", ""},
       "Silicon Labs CP210x",
       "VID 10C4 · PID ",
       "Silicon Labs CP210x",
       85},
      {"no texts at all, not USB",
       {"/dev/ttyS0", false, "", "", "", "", ""},
       "Последовательный порт",
       "",
       "",
       0},
      {"manufacturer alone is taken",
       {"/dev/ttyUSB3", true, "", "", "", "  FTDI  ", "   "},
       "FTDI",
       "",
       "FTDI",
       70},
      {"suffix cut once, case-sensitive, not trimmed again",
       {"COM7", true, "", "", "", "", " Bridge  (COM7) (COM7) "},
       "Bridge  (COM7)",
       "",
       "",
       0},
      {"suffix of another port stays",
       {"COM7", true, "", "", "", "", "Bridge (com7)"},
       "Bridge (com7)",
       "",
       "",
       0},
      {"product that is only the suffix: trimmed first, so nothing is cut",
       {"COM8", true, "0403", "6001", "", "", " (COM8)"},
       "(COM8)",
       "VID 0403 · PID 6001",
       "FTDI",
       70},
      {"Espressif by name only",
       {"/dev/ttyUSB4", true, "", "", "", "Espressif Systems", "Board"},
       "Board · Espressif Systems",
       "",
       "Espressif",
       60},
      {"manufacturer matched case-insensitively across Cyrillic",
       {"COM9", true, "", "", "", "ПРИБОР", "Адаптер Прибор"},
       "Адаптер Прибор",
       "",
       "",
       0},
  };
  for (const PortInfoCase& c : cases) {
    SCOPED_TRACE(c.what);
    const PortInfo info = makePortInfo(c.in);
    // The name is passed on unchanged, because it is what Connect later needs to open the port.
    EXPECT_EQ(info.device, c.in.name);
    EXPECT_EQ(info.description, c.description);
    EXPECT_EQ(info.hardwareId, c.hardwareId);
    EXPECT_EQ(info.recognition, c.recognition);
    EXPECT_EQ(info.score, c.score);
    // Recognition follows from the score: 0 is the mark of an unknown adapter.
    EXPECT_EQ(info.recognized, c.score > 0);
    // A single port cannot know whether it is the best one, so the recommendation is left to
    // ListPorts.
    EXPECT_FALSE(info.recommended);
  }
}

TEST(PortsTest, PortReasonTriesTheRowsInOrder) {
  struct Case {
    const char* vendor;
    const char* match;
    const char* recognition;
    int score;
  };
  // The first matching row wins, by vendor id or by text. Vendor 1A86 with the text "ftdi" gives
  // 80, because the WCH row comes before the FTDI one. Espressif has two rows: 100 by id at the
  // top and 60 by name at the bottom. An id must match as a whole, ignoring case, so "303" and
  // "0303A" find nothing.
  const Case cases[] = {
      {"303A", "cp2102 ftdi", "Espressif", 100},
      {"10c4", "", "Silicon Labs CP210x", 85},
      {"", "Silicon Labs CP2104", "Silicon Labs CP210x", 85},
      {"1A86", "ftdi", "WCH CH34x/CH910x", 80},
      {"", "USB-SERIAL CH340", "WCH CH34x/CH910x", 80},
      {"", "WCH CH9102", "WCH CH34x/CH910x", 80},
      {"", "CH910X bridge", "WCH CH34x/CH910x", 80},
      {"0403", "", "FTDI", 70},
      {"", "FTDI FT232R", "FTDI", 70},
      {"", "ESPRESSIF", "Espressif", 60},
      {"303", "", "", 0},
      {"0303A", "", "", 0},
      {"067B", "Prolific", "", 0},
      {"", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.vendor) + " / " + c.match);
    const auto [recognition, score] = portReason(c.vendor, c.match);
    EXPECT_EQ(recognition, c.recognition);
    EXPECT_EQ(score, c.score);
  }
}

TEST(PortsTest, NaturalLessComparesNumbersAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool aFirst;
    bool bFirst;
  };
  // Runs of digits compare by value and other characters by lower-case order: 2 is below 10
  // although '1' sorts before '2', and leading zeros do not count, so COM7 equals COM007. Names
  // that differ earlier are decided there, which puts ttyACM0 before ttyUSB10.
  const Case cases[] = {
      {"COM2", "COM10", true, false},
      {"COM1", "COM2", true, false},
      {"com01", "COM1", false, false},
      {"COM7", "COM007", false, false},
      {"COM0", "COM", false, true}, // a prefix sorts first
      {"COM", "COM1", true, false},
      {"COM00", "COM0", false, false}, // zeros-only runs are equal
      {"COM9x", "COM9y", true, false},
      {"COM10a", "COM9b", false, true},
      {"/dev/ttyUSB10", "/dev/ttyACM0", false, true},
      {"/dev/ttyUSB2", "/dev/ttyUSB10", true, false},
      {"", "", false, false},
      {"", "a", true, false},
      {"ТТЫ2", "тты10", true, false},
      {"a1b2", "a1b10", true, false},
      {"COM1", "COMa", true, false},              // '1' is below 'a'
      {"12345678901234567890", "9", false, true}, // longer than any integer type
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    // Each pair is tried both ways round. False in both directions means equal, and true in both
    // would break the ordering that sorting relies on.
    EXPECT_EQ(naturalLess(c.a, c.b), c.aFirst);
    EXPECT_EQ(naturalLess(c.b, c.a), c.bFirst);
  }
}

TEST(PortsTest, RecordKeysInOrderWithoutTheScore) {
  PortInfo info = makePortInfo({"COM3", true, "303A", "1001", "", "", "ESP <&>"});
  // Set by hand, since makePortInfo leaves it false and the output should show a true value.
  info.recommended = true;
  EXPECT_EQ(
      writeJson(toJson(info), JsonStyle::kCompact),
      R"({"device":"COM3","description":"ESP \u003c\u0026\u003e","hardwareId":"VID 303A · PID 1001","recognition":"Espressif","recognized":true,"recommended":true})");
}

// ListPorts on an application object without an engine, fed by a table of port details.
class ListPortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = App::NewApp(
        [](EmitFn) -> Result<std::unique_ptr<operationEngine>> { return fail("not needed here"); });
    app->startup(shell);
  }
  // Marks a recommended port with a star, so order and recommendation can be compared in a single
  // list.
  std::vector<std::string> devices(const std::vector<PortInfo>& ports) {
    std::vector<std::string> out;
    for (const PortInfo& p : ports)
      out.push_back(p.device + (p.recommended ? "*" : ""));
    return out;
  }
  std::vector<std::string> listed(std::vector<PortDetails> table) {
    // The lister keeps its own copy of the table, because the app holds on to it after this
    // function has returned.
    app->listPorts = [table] { return Result<std::vector<PortDetails>>(table); };
    auto ports = app->ListPorts();
    EXPECT_TRUE(ports) << ports.error().text();
    return ports ? devices(*ports) : std::vector<std::string>{};
  }

  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::unique_ptr<App> app;
};

// No USB flag and no ids, so it scores 0 and ends up behind any recognised port.
PortDetails plain(const std::string& name) {
  return {name, false, "", "", "", "", ""};
}
// The vendor id alone decides the score, as both texts are empty.
PortDetails usb(const std::string& name, const std::string& vid) {
  return {name, true, vid, "0001", "", "", ""};
}

TEST_F(ListPortsTest, OrdersByScoreThenNameAndRecommendsOne) {
  struct Case {
    const char* what;
    std::vector<PortDetails> table;
    std::vector<std::string> expected;
  };
  // In the second case the scores are 0, 80, 100 and 70, which gives ACM0, USB1, USB0, S0. COM9
  // and COM10 both score 85, and natural order puts COM9 first. The last case needs a stable sort,
  // because the three names compare as equal.
  const Case cases[] = {
      {"no ports", {}, {}},
      {"best score first; natural order among equals",
       {plain("/dev/ttyS0"), usb("/dev/ttyUSB1", "1A86"), usb("/dev/ttyACM0", "303A"),
        usb("/dev/ttyUSB0", "0403")},
       {"/dev/ttyACM0*", "/dev/ttyUSB1", "/dev/ttyUSB0", "/dev/ttyS0"}},
      {"two ports share the top score: only the first is recommended",
       {usb("COM10", "10C4"), usb("COM9", "10C4")},
       {"COM9*", "COM10"}},
      {"nothing recognised: natural order, none recommended",
       {plain("COM2"), plain("COM10"), plain("COM1")},
       {"COM1", "COM2", "COM10"}},
      {"equal names keep the lister's order",
       {plain("com01"), plain("COM1"), plain("COM01")},
       {"com01", "COM1", "COM01"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(listed(c.table), c.expected);
  }
}

// COM5 scores 80 and COM2 scores 0, so the log turns the order of the table around. The COM2 line
// ends in a separator because its hardware id is empty.
TEST_F(ListPortsTest, LogsTheCountAndEachPortInFinalOrder) {
  listed({plain("COM2"), {"COM5", true, "1A86", "7523", "", "wch.cn", "USB-SERIAL CH340 (COM5)"}});
  EXPECT_EQ(shell->infos(),
            (std::vector<std::string>{
                "found 2 serial ports",
                "serial port: COM5 | USB-SERIAL CH340 · wch.cn | VID 1A86 · PID 7523",
                "serial port: COM2 | Последовательный порт | ",
            }));
}

// Having no ports is a normal answer, not an error, and the count is still logged.
TEST_F(ListPortsTest, NoPortsIsAnEmptyListAndOneLine) {
  EXPECT_TRUE(listed({}).empty());
  EXPECT_EQ(shell->infos(), std::vector<std::string>{"found 0 serial ports"});
}

// The caller gets a Russian message with the lister's error as its cause, while the log gets an
// English line. No count is logged, since there is no list to count.
TEST_F(ListPortsTest, ListerFailureIsWrappedAndLogged) {
  app->listPorts = [] { return Result<std::vector<PortDetails>>(fail("udev is gone")); };
  auto ports = app->ListPorts();
  ASSERT_FALSE(ports);
  EXPECT_EQ(ports.error().text(), "не удалось получить список портов: udev is gone");
  ASSERT_NE(ports.error().cause(), nullptr);
  EXPECT_EQ(ports.error().cause()->text(), "udev is gone");
  EXPECT_EQ(shell->errors(),
            std::vector<std::string>{"serial port discovery failed: udev is gone"});
  EXPECT_TRUE(shell->infos().empty());
}

TEST_F(ListPortsTest, LogLinesReachTheSessionLogWhenThereIsAnEngine) {
  // Declared before the app, so the session directory outlives the engine that writes into it.
  testing::TempDir tmp;
  auto withEngine = App::NewApp(testing::engineFactory(
      [&tmp](EngineOptions& options) { options.sessionRoot = tmp / "root"; }));
  ASSERT_NE(withEngine->engine(), nullptr);
  withEngine->listPorts = [] {
    return Result<std::vector<PortDetails>>(std::vector{plain("COM1")});
  };
  ASSERT_TRUE(withEngine->ListPorts());
  const std::string log =
      testing::readFile(withEngine->engine()->records().currentSessionDir() + "/session.log");
  // The same lines that go to the shell also reach the session log, under the app tag.
  EXPECT_NE(log.find("] [app] found 1 serial ports\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] [app] serial port: COM1 | Последовательный порт | \n"), std::string::npos)
      << log;
}

TEST(PortListerTest, TheSystemListerAnswersWithoutOpeningAnything) {
  // The machine may have no serial ports at all; only the shape of the answer is checked.
  auto ports = listSerialPorts();
  ASSERT_TRUE(ports) << ports.error().text();
  for (const PortDetails& p : *ports) {
    EXPECT_FALSE(p.name.empty());
    // A vendor id is either absent or exactly four characters, the length that portReason's table
    // of ids can match.
    if (!p.vendorID.empty()) {
      EXPECT_EQ(p.vendorID.size(), 4u);
    }
  }
}

} // namespace
} // namespace ordelt
