// The esptool stand-in run as the program runs esptool: a child process started through
// ChildProcess, from a link in the test's folder with its settings file beside it. The expected
// outputs are written once here and checked on every system the tests run on, byte for byte,
// line ends included, so the Windows build's stand-in says exactly what the Linux one says.

#include "platform/process.hpp"
#include "support/child_run.hpp"
#include "support/fake_esptool.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ordelt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildRun;
using testing::FakeEsptool;
using testing::fakeEsptoolFile;
using testing::readChildToEnd;
using testing::TempDir;

// The variables every run gets, so that the caller's own neither redraw progress nor change the
// link rate.
const std::map<std::string, std::string> kBaseEnvironment = {{"TERM", "dumb"},
                                                             {"ESPTOOL_BAUD", "115200"}};

ChildRun run(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& environment = {}) {
  std::map<std::string, std::string> merged = kBaseEnvironment;
  for (const auto& [name, value] : environment)
    merged[name] = value;
  auto child = ChildProcess::start(program, args, EnvironmentEntries(merged.begin(), merged.end()));
  if (!child) {
    ADD_FAILURE() << child.error().text();
    return {};
  }
  return readChildToEnd(**child);
}

std::string replaced(std::string text, const std::string& dir) {
  for (std::size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at)) {
    text.replace(at, 5, dir);
    at += dir.size();
  }
  return text;
}

std::string readBytes(const std::string& path) {
  std::ifstream in(fakeEsptoolFile(path), std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(fakeEsptoolFile(path), std::ios::binary | std::ios::trunc) << bytes;
}

// An application image that compresses to a known size: bytes that follow a pattern.
std::string applicationBytes() {
  std::string bytes(40000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>((i * 7 + i / 300) % 256);
  return bytes;
}

const std::string kV5Banner = "esptool v5.0.2\n"
                              "Connecting....\n"
                              "Connected to ESP32-S3 on COM5:\n"
                              "Chip type:          ESP32-S3 (QFN56) (revision v0.2)\n"
                              "Features:           Wi-Fi, BT 5 (LE), Dual Core + LP Core, 240MHz, "
                              "Embedded PSRAM 8MB (AP_3v3)\n"
                              "Crystal frequency:  40MHz\n"
                              "MAC:                f4:12:fa:00:00:01\n"
                              "\n"
                              "Stub flasher running.\n"
                              "\n";

struct StandInCase {
  const char* name;
  std::map<std::string, std::string> settings;
  std::map<std::string, std::string> environment;
  std::vector<std::string> args; // "{dir}" stands for the test's folder, here and in `output`
  int exitCode;
  std::string output;
};

const StandInCase kCases[] = {
    {"chip probe",
     {},
     {},
     {"--chip", "auto", "--port", "COM5", "chip_id"},
     0,
     kV5Banner + "Warning: ESP32-S3 has no chip ID. Reading MAC address instead.\n"
                 "MAC:                f4:12:fa:00:00:01\n"
                 "\n"
                 "Hard resetting via RTS pin...\n"},
    {"older style at a higher rate",
     {{"STYLE", "v4"}},
     {{"ESPTOOL_BAUD", "460800"}},
     {"--port", "COM5", "--after", "no_reset", "flash_id"},
     0,
     "esptool.py v4.8.1\nSerial port COM5\nConnecting....\nDetecting chip type... ESP32-S3\n"
     "Chip is ESP32-S3 (QFN56) (revision v0.2)\n"
     "Features: WiFi, BLE, Embedded PSRAM 8MB (AP_3v3)\nCrystal is 40MHz\n"
     "MAC: f4:12:fa:00:00:01\nUploading stub...\nRunning stub...\nStub running...\n"
     "Changing baud rate to 460800\nChanged.\nManufacturer: c8\nDevice: 4018\n"
     "Detected flash size: 16MB\nFlash type set in eFuse: quad (4 data lines)\n"
     "Flash voltage set by eFuse to 3.3V\nLeaving...\nStaying in bootloader.\n"},
    {"wrong chip",
     {{"CHIP", "ESP32"}},
     {},
     {"--chip", "esp32s3", "--port", "COM5", "chip_id"},
     2,
     "esptool v5.0.2\nConnecting....\n\n"
     "A fatal error occurred: This chip is ESP32 not ESP32-S3. Wrong --chip argument?\n"},
    {"failure from the settings",
     {{"EXIT_CODE", "3"}, {"FAIL_COMMAND", "chip_id"}},
     {},
     {"--port", "COM5", "chip_id"},
     3,
     "esptool v5.0.2\nConnecting....\n\n"
     "A fatal error occurred: Failed to connect to ESP32-S3: No serial data received.\n"},
    {"port that does not exist",
     {{"PORTS", "COM3, COM4"}},
     {},
     {"--port", "COM5", "chip_id"},
     2,
     "A fatal error occurred: Could not open COM5, the port is busy or doesn't exist.\n"},
    {"unknown command",
     {},
     {},
     {"--port", "COM5", "bogus"},
     2,
     "usage: esptool [-h] [--chip {auto,esp32,esp32s3,esp32c3}] [--port PORT] "
     "[--after {hard_reset,soft_reset,no_reset}] "
     "{chip_id,flash_id,read_flash,write_flash,erase_flash,version} ...\n"
     "esptool: error: argument command: invalid choice: 'bogus'\n"},
    {"standard error between the lines",
     {{"STDERR", "1"}},
     {},
     {"version"},
     0,
     "esptool v5.0.2\nWarning: stderr line 1\n5.0.2\nWarning: stderr line 2\n"},
    {"image that does not exist",
     {},
     {},
     {"--port", "COM5", "write_flash", "0x10000", "{dir}/missing.bin"},
     2,
     "esptool: error: argument <address> <filename>: [Errno 2] No such file or directory: "
     "'{dir}/missing.bin'\n"},
    {"write",
     {},
     {},
     {"--port", "COM5", "write_flash", "0x10000", "{dir}/app.bin"},
     0,
     kV5Banner +
         "Configuring flash size...\n"
         "Flash will be erased from 0x00010000 to 0x00019fff...\n"
         "Writing 'app.bin' at 0x00010000...\n"
         "Compressed 40000 bytes to 814...\n"
         "\rWriting at 0x00010000 [============>                 ]  40.9% 333/814 bytes... \n"
         "\rWriting at 0x00014000 [========================>     ]  81.8% 666/814 bytes... \n"
         "\rWriting at 0x00018000 [==============================] 100.0% 814/814 bytes... \n"
         "Wrote 40000 bytes (814 compressed) at 0x00010000 in 0.5 seconds (320.0 kbit/s).\n"
         "Hash of data verified.\n"
         "\n"
         "Hard resetting via RTS pin...\n"},
    {"read into a file with a Cyrillic name",
     {},
     {},
     {"--port", "COM5", "read_flash", "0x10000", "5000", "{dir}/прочитано.bin"},
     0,
     kV5Banner +
         "\rReading from 0x00010000 [======>                       ]  20.5% 1024/5000 bytes... \n"
         "\rReading from 0x00010000 [============>                 ]  41.0% 2048/5000 bytes... \n"
         "\rReading from 0x00010000 [==================>           ]  61.4% 3072/5000 bytes... \n"
         "\rReading from 0x00010000 [========================>     ]  81.9% 4096/5000 bytes... \n"
         "\rReading from 0x00010000 [==============================] 100.0% 5000/5000 bytes... \n"
         "Read 5000 bytes from 0x00010000 in 0.3 seconds (81.9 kbit/s) to 'прочитано.bin'.\n"
         "\n"
         "Hard resetting via RTS pin...\n"},
};

TEST(FakeEsptool, PrintsEsptoolsOwnOutputAndExitCode) {
  for (const StandInCase& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    writeBytes(tmp / "app.bin", applicationBytes());
    FakeEsptool fake(tmp.path());
    for (const auto& [key, value] : c.settings)
      fake.set(key, value);
    std::vector<std::string> args;
    for (const std::string& arg : c.args)
      args.push_back(replaced(arg, tmp.path()));
    const ChildRun done = run(fake.writeLauncher(), args, c.environment);
    EXPECT_EQ(done.output, replaced(c.output, tmp.path()));
    EXPECT_EQ(done.exitCode, c.exitCode);
    // Every run is in the call log with its arguments as given, whatever its outcome.
    EXPECT_EQ(fake.calls(), std::vector<std::vector<std::string>>{args});
  }
}

// The flash kept in a file: what write_flash put there, read_flash reads back, and the call log
// holds both runs. The folder's name has a space and Cyrillic letters, so the program's own
// path, its settings file, the flash, the log and the arguments all carry them.
TEST(FakeEsptool, WrittenFlashIsReadBack) {
  TempDir tmp;
  const std::string dir = tmp / "прошивка 1";
  fs::create_directory(fakeEsptoolFile(dir));
  const std::string image = applicationBytes();
  writeBytes(dir + "/образ.bin", image);
  FakeEsptool fake(dir);
  const std::string program = fake.writeLauncher();

  const std::vector<std::string> write = {"--port", "COM5", "write_flash", "0x10000",
                                          dir + "/образ.bin"};
  const ChildRun done = run(program, write);
  ASSERT_EQ(done.exitCode, 0) << done.output;
  const std::string flash = readBytes(fake.flashPath());
  ASSERT_EQ(flash.size(), 16u * 1024 * 1024);
  EXPECT_EQ(flash.substr(0x10000, image.size()), image);

  // New settings for the same program, as a test that changes its board between runs writes.
  fake.set("STYLE", "v4");
  ASSERT_EQ(fake.writeLauncher(), program);
  const std::vector<std::string> read = {"--port",
                                         "COM5",
                                         "read_flash",
                                         "0x10000",
                                         std::to_string(image.size()),
                                         dir + "/прочитано.bin"};
  const ChildRun readDone = run(program, read, {{"ESPTOOL_BAUD", "921600"}});
  ASSERT_EQ(readDone.exitCode, 0) << readDone.output;
  EXPECT_EQ(readDone.output.rfind("esptool.py v4.8.1\n", 0), 0u) << readDone.output;
  EXPECT_EQ(readBytes(dir + "/прочитано.bin"), image);

  const std::vector<nlohmann::json> records = fake.callRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].at("args").get<std::vector<std::string>>(), write);
  EXPECT_EQ(records[1].at("args").get<std::vector<std::string>>(), read);
  EXPECT_EQ(records[0].at("term"), "dumb");
  EXPECT_EQ(records[0].at("esptool_baud"), "115200");
  EXPECT_EQ(records[1].at("esptool_baud"), "921600");
  EXPECT_EQ(records[0].at("pid"), done.pid);
  EXPECT_EQ(records[1].at("pid"), readDone.pid);
}

// A hanging stand-in with a sleeping grandchild, as esptool with a helper of its own: the
// grandchild shares the pipe, so the pipe ends only once it is gone too. Ending the stand-in
// alone leaves it running; ending the child's group (Windows: its job) ends it.
TEST(FakeEsptool, GrandchildEndsWithTheChildsGroup) {
  TempDir tmp;
  FakeEsptool fake(tmp.path());
  const std::string pidFile = tmp / "grandchild.pid";
  fake.set("HANG", "1").set("GRANDCHILD_PID_FILE", pidFile);
  std::map<std::string, std::string> environment = kBaseEnvironment;
  auto child = ChildProcess::start(fake.writeLauncher(), {"--port", "COM5", "chip_id"},
                                   EnvironmentEntries(environment.begin(), environment.end()));
  ASSERT_TRUE(child) << child.error().text();

  // The pid file is written before the banner, and the banner's last line before the hang.
  std::string seen;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!seen.ends_with("Stub flasher running.\n\n")) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << seen;
    Result<ProcessRead> read = (*child)->read(buffer, sizeof buffer, 200);
    ASSERT_TRUE(read) << read.error().text();
    ASSERT_FALSE(read->ended) << seen;
    seen.append(buffer, read->bytes);
  }
  EXPECT_EQ(seen, kV5Banner);
  const long grandchild = std::stol(testing::readFile(pidFile));
  ASSERT_EQ(fake.callRecords().size(), 1u);
  EXPECT_NE(grandchild, fake.callRecords()[0].at("pid").get<long>());
  EXPECT_GT(grandchild, 0);

  EXPECT_FALSE((*child)->kill());
  const auto held = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < held) {
    Result<ProcessRead> read = (*child)->read(buffer, sizeof buffer, 100);
    ASSERT_TRUE(read) << read.error().text();
    ASSERT_FALSE(read->ended) << "the grandchild did not hold the pipe";
  }

  EXPECT_FALSE((*child)->terminate());
  const auto before = std::chrono::steady_clock::now();
  const ChildRun done = readChildToEnd(**child, 4096, 20s);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_EQ(done.output, "");
  ASSERT_TRUE(done.status);
  EXPECT_EQ(done.status->text(), "signal: killed");
}

} // namespace
} // namespace ordelt
