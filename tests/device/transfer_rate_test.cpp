// The rate of esptool's data transfers: how a flash chooses it, which of esptool's messages mean
// that the link did not hold, and the one retry at 115200, with the esptool stand-in as the
// board (its link fails above a given rate with each of esptool's messages).

#include "app/app.hpp"
#include "device/readback.hpp"
#include "device/slower_rate_retry.hpp"
#include "device/transfer_rate.hpp"
#include "engine/engine.hpp"
#include "support/app_fixture.hpp"
#include "support/digest.hpp"
#include "support/fake_esptool.hpp"
#include "support/recording_shell.hpp"
#include "support/release_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_board.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <sstream>
#include <thread>
#include <tuple>

namespace ordelt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeEsptool;
using testing::readFile;
using testing::ScopedEnv;
using testing::TempDir;
using Source = TransferRate::Source;

// The text names 460 800 as the rate that failed, so it fits only an operation that started at the
// default rate. The tests that expect it choose their rate with neither variable set.
const std::string kFallBackWarning =
    "Связь с загрузчиком на 460 800 бод не удержалась, повторяю на 115 200 бод до конца операции";
// Comes after the variable's name and its quoted value, as in ORDELT_FLASH_BAUD="300", and ends by
// naming the rate used instead.
const std::string kSettingWarningTail =
    " не поддерживается (допустимо: 115200, 230400, 460800, 921600, 1500000, 2000000), беру "
    "460 800 бод";

// --- the choice ------------------------------------------------------------------------------

TEST(TransferRateChoice, FromTheEnvironment) {
  // Expected where the user set ESPTOOL_BAUD: nothing is added to the child's environment, since
  // the child inherits the user's value as it stands.
  const EnvironmentEntries none;
  // A chosen rate reaches esptool as this single entry, in plain digits and without the blanks a
  // setting may have carried.
  const auto baud = [](const char* value) { return EnvironmentEntries{{"ESPTOOL_BAUD", value}}; };
  struct Case {
    const char* name;
    // Null stands for a variable that is not set. The "both empty" row shows that an empty string
    // counts the same and draws no warning.
    const char* esptoolBaud;
    const char* setting;
    // Zero when the user's ESPTOOL_BAUD is not a number: the text is passed on for esptool to
    // judge, and the description quotes it instead of a rate.
    std::int64_t baud;
    Source source;
    EnvironmentEntries environment;
    // False in two situations: the rate came from the user, whose choice is not overridden, or it
    // is already 115200, the rate a retry would use.
    bool mayFallBack;
    std::string description;
    // Empty unless ORDELT_FLASH_BAUD was rejected. A rejected setting leaves the default rate with
    // Source::kDefault, so this text is the one trace of it. The 20-digit row is beyond the range
    // of std::int64_t and must end here too, not wrap round to some other number.
    std::string warning;
  } cases[] = {
      {"nothing set", nullptr, nullptr, 460800, Source::kDefault, baud("460800"), true,
       "Скорость обмена с загрузчиком: 460 800 бод", ""},
      {"both empty", "", "", 460800, Source::kDefault, baud("460800"), true,
       "Скорость обмена с загрузчиком: 460 800 бод", ""},
      {"the program's setting", nullptr, "921600", 921600, Source::kSetting, baud("921600"), true,
       "Скорость обмена с загрузчиком: 921 600 бод (ORDELT_FLASH_BAUD)", ""},
      {"setting with blanks", nullptr, " 2000000\n", 2000000, Source::kSetting, baud("2000000"),
       true, "Скорость обмена с загрузчиком: 2 000 000 бод (ORDELT_FLASH_BAUD)", ""},
      {"115200 turns it off", nullptr, "115200", 115200, Source::kSetting, baud("115200"), false,
       "Скорость обмена с загрузчиком: 115 200 бод (ORDELT_FLASH_BAUD)", ""},
      {"not a number", nullptr, "fast", 460800, Source::kDefault, baud("460800"), true,
       "Скорость обмена с загрузчиком: 460 800 бод",
       "ORDELT_FLASH_BAUD=\"fast\"" + kSettingWarningTail},
      {"a rate outside the list", nullptr, "300", 460800, Source::kDefault, baud("460800"), true,
       "Скорость обмена с загрузчиком: 460 800 бод",
       "ORDELT_FLASH_BAUD=\"300\"" + kSettingWarningTail},
      {"a unit after the number", nullptr, "921600baud", 460800, Source::kDefault, baud("460800"),
       true, "Скорость обмена с загрузчиком: 460 800 бод",
       "ORDELT_FLASH_BAUD=\"921600baud\"" + kSettingWarningTail},
      {"negative", nullptr, "-921600", 460800, Source::kDefault, baud("460800"), true,
       "Скорость обмена с загрузчиком: 460 800 бод",
       "ORDELT_FLASH_BAUD=\"-921600\"" + kSettingWarningTail},
      {"far too many digits", nullptr, "99999999999999999999", 460800, Source::kDefault,
       baud("460800"), true, "Скорость обмена с загрузчиком: 460 800 бод",
       "ORDELT_FLASH_BAUD=\"99999999999999999999\"" + kSettingWarningTail},
      {"the user's own ESPTOOL_BAUD wins", "921600", "115200", 921600, Source::kUser, none, false,
       "Скорость обмена с загрузчиком: 921 600 бод (ESPTOOL_BAUD из окружения)", ""},
      {"the user's own, hexadecimal", "0x70800", nullptr, 460800, Source::kUser, none, false,
       "Скорость обмена с загрузчиком: 460 800 бод (ESPTOOL_BAUD из окружения)", ""},
      {"the user's own, no number", "fast", nullptr, 0, Source::kUser, none, false,
       "Скорость обмена с загрузчиком: ESPTOOL_BAUD=\"fast\" из окружения", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ESPTOOL_BAUD goes first and takes precedence: with "921600" and "115200" the result is
    // 921600 from the user. It is read as hexadecimal too, so "0x70800" gives 7 * 65536 + 2048 =
    // 460800.
    const TransferRate rate = chooseTransferRate(c.esptoolBaud, c.setting);
    EXPECT_EQ(rate.baud, c.baud);
    EXPECT_EQ(rate.source, c.source);
    EXPECT_EQ(rate.environment(), c.environment);
    EXPECT_EQ(rate.mayFallBack(), c.mayFallBack);
    EXPECT_EQ(rate.description(), c.description);
    EXPECT_EQ(rate.settingWarning(), c.warning);
    EXPECT_FALSE(rate.fellBack);
  }
}

// fallBack() changes the object in place. Afterwards mayFallBack() is false, which is what limits
// an operation to one retry, and environment() hands out the new rate, so later commands sharing
// the object run at 115200 as well.
TEST(TransferRateChoice, FallingBackKeeps115200) {
  TransferRate rate = chooseTransferRate(nullptr, "921600");
  rate.fallBack();
  EXPECT_EQ(rate.baud, 115200);
  EXPECT_TRUE(rate.fellBack);
  EXPECT_FALSE(rate.mayFallBack());
  EXPECT_EQ(rate.environment(), (EnvironmentEntries{{"ESPTOOL_BAUD", "115200"}}));
}

// Groups are counted from the right and the sign is left out of the count: 999 has no separator,
// 1000 is the first value with one, and -1500000 becomes "-1 500 000" with nothing between the
// sign and the first digit.
TEST(TransferRateChoice, DigitsInGroupsOfThree) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1 000"},
      {115200, "115 200"},
      {2000000, "2 000 000"},
      {-1500000, "-1 500 000"},
  };
  for (const auto& [value, text] : cases)
    EXPECT_EQ(groupedDigits(value), text) << value;
}

// --- esptool's messages ----------------------------------------------------------------------

// esptool's own messages for a link that did not hold, in its 4.x and 5.x wording, under the
// names the stand-in knows them by (its LINK_FAILURE setting). The stand-in carries the same
// texts; the cases below also check that it prints exactly these.
struct LinkMessage {
  const char* kind;
  const char* v4;
  const char* v5;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LinkMessage. Without it a failing case would be printed as the raw bytes of three pointers.
void PrintTo(const LinkMessage& m, std::ostream* os) {
  *os << m.kind;
}

const LinkMessage kLinkMessages[] = {
    {"no_data", "No serial data received.", "No serial data received."},
    {"packet_stopped", "Packet content transfer stopped (received 8 bytes)",
     "Packet content transfer stopped (received 8 bytes)."},
    {"stream_stopped", "Serial data stream stopped: Possible serial noise or corruption.",
     "Serial data stream stopped: Possible serial noise or corruption."},
    {"chip_stopped", "The chip stopped responding.", "The chip stopped responding."},
    {"invalid_head", "Invalid head of packet (0x65): Possible serial noise or corruption.",
     "Invalid head of packet (0x65): Possible serial noise or corruption."},
    {"slip_escape", "Invalid SLIP escape (0xdb, 0x41)", "Invalid SLIP escape (0xdb, 0x41)."},
    {"response_mismatch", "Response doesn't match request", "Response doesn't match request."},
    {"corrupt_data", "Corrupt data, expected 0x1000 bytes but received 0x400 bytes",
     "Corrupt data, expected 0x1000 bytes but received 0x400 bytes."},
    {"expected_digest", "Expected digest, got: 6501C0", "Expected digest, got: 6501C0"},
    {"digest_mismatch",
     "Digest mismatch: expected 0C3E8E2E4A1B3AE9D3B1E5F1C0B0A3A1, got "
     "9A0364B9E99BB480DD25E1F0284C8555",
     "Digest mismatch: expected 0C3E8E2E4A1B3AE9D3B1E5F1C0B0A3A1, got "
     "9A0364B9E99BB480DD25E1F0284C8555"},
    {"read_more", "Read more than expected", "Read more than expected."},
    {"bad_checksum",
     "Failed to write compressed data to flash after seq 3 (result was C100: Bad data checksum)",
     "Failed to write compressed data to flash after seq 3 (result was C100: Bad data checksum)"},
    {"baud_change", "Failed to set baud rate 460800. The driver may not support this rate.",
     "Failed to set baud rate 460800. The driver may not support this rate."},
    {"garbled",
     "Unable to verify flash chip connection (Invalid head of packet (0x00): Possible serial noise "
     "or corruption.).",
     "No more data to read from the serial port. This can have many causes, for troubleshooting "
     "steps visit: https://docs.espressif.com/projects/esptool/en/latest/troubleshooting.html"},
};

// Messages that are not in the stand-in's list, each esptool's words for a link that did not
// hold, alone or wrapped in a message of esptool's own.
const char* const kMoreLinkMessages[] = {
    "Packet content transfer stopped ",
    "Unable to verify flash chip connection (No serial data received.).",
    "Unable to verify flash chip connection (Serial data stream stopped: Possible serial noise or "
    "corruption.).",
    "Failed to write compressed data to flash after seq 0. Only got 1 byte status response.",
    "Failed to write compressed data to flash after seq 7 (result was C000: Bad data length)",
    "Failed to write to target flash after seq 2 (result was 0107: Checksum error)",
    "Failed to write to target flash after seq 2 (result was 0105: The format of the received "
    "message is invalid)",
    "Failed to enter flash download mode (result was 0104: Failed to receive message)",
};

// What real esptool printed when its link failed at 460800, one command per file (see the
// folder's README), and the command each failed.
struct CapturedFailure {
  // The name within the folder of captures; the test's name is derived from it as well, so two
  // entries must not share a file.
  const char* file;
  // Compared with whole arguments of the command line, so it must be spelled as the engine passes
  // it, with an underscore, for the 5.x capture too.
  const char* command;
};

void PrintTo(const CapturedFailure& c, std::ostream* os) {
  *os << c.file;
}

const CapturedFailure kCapturedFailures[] = {
    {"esptool-4.12.0-write_flash.txt", "write_flash"},
    {"esptool-4.12.0-read_flash.txt", "read_flash"},
    {"esptool-5.3.1-write_flash.txt", "write_flash"},
    {"esptool-5.3.1-read_flash.txt", "read_flash"},
};

std::string capturedOutput(const CapturedFailure& c) {
  // ORDELT_TEST_SOURCE_DIR comes from the build and makes the path independent of the directory
  // the tests are started in.
  const std::string output = readFile(std::string(ORDELT_TEST_SOURCE_DIR) +
                                      "/tests/device/esptool_link_failures/" + c.file);
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used in
  // a function that returns a string. The check tells an absent or empty capture apart from one
  // that was not recognised.
  EXPECT_FALSE(output.empty()) << c.file;
  return output;
}

// A failed command's output as esptool prints it, ending with `message`.
std::string failedOutput(const std::string& message) {
  // Ordinary progress precedes the fatal line, including a rate change that succeeded and a
  // progress line that starts with a carriage return, so the verdict has to come from the last
  // line and not from the output as a whole.
  return "esptool v5.0.2\nConnecting....\nStub flasher running.\n\nChanging baud rate to "
         "460800...\nChanged.\n\rWriting at 0x00010000 [>   ]   5.5% 16389/300101 bytes... \n\n"
         "A fatal error occurred: " +
         message + "\n";
}

TEST(LinkFailure, EsptoolsOwnMessagesInBothWordings) {
  for (const LinkMessage& m : kLinkMessages) {
    for (const char* message : {m.v4, m.v5}) {
      SCOPED_TRACE(message);
      EXPECT_TRUE(isLinkFailure(failedOutput(message)));
      // Lines may end in CR LF.
      EXPECT_TRUE(isLinkFailure(
          "Connecting....\r\nA fatal error occurred: " + std::string(message) + "\r\n"));
    }
  }
}

TEST(LinkFailure, MoreOfEsptoolsMessagesAloneOrWrapped) {
  // The first entry ends after "stopped " with no byte count, so recognising it must not require
  // the part in parentheses. The others carry the link's words inside a longer message or as a
  // result code with its explanation.
  for (const char* message : kMoreLinkMessages) {
    SCOPED_TRACE(message);
    EXPECT_TRUE(isLinkFailure(failedOutput(message)));
  }
}

TEST(LinkFailure, WhatRealEsptoolPrintedIsOne) {
  for (const CapturedFailure& c : kCapturedFailures) {
    SCOPED_TRACE(c.file);
    // The capture is passed on whole, so the fatal line has to be found among everything else that
    // esptool printed.
    EXPECT_TRUE(isLinkFailure(capturedOutput(c)));
  }
}

TEST(LinkFailure, OtherFailuresAreNot) {
  // Several entries contain the very words of a link failure. What sets them apart is the context:
  // behind "Failed to connect to", in a warning before the fatal line, or, for the usage error and
  // the empty output, no fatal line at all.
  const std::string cases[] = {
      // The ROM connection, at 115200 whatever the rate and whatever esptool found wrong there.
      failedOutput("Failed to connect to ESP32-S3: No serial data received."),
      failedOutput("Failed to connect to ESP32-S3: Invalid head of packet (0x65): Possible serial "
                   "noise or corruption."),
      "Connecting......\nA fatal error occurred: Failed to connect to Espressif device: Serial "
      "data stream stopped: Possible serial noise or corruption.\nFor troubleshooting steps "
      "visit: https://docs.espressif.com/projects/esptool/en/latest/troubleshooting.html\n",
      failedOutput("This chip is ESP32 not ESP32-S3. Wrong --chip argument?"),
      failedOutput("File app.bin (length 5000000) at offset 65536 will not fit in 4194304 bytes "
                   "of flash. Change the --flash_size argument, or flashing address."),
      failedOutput("MD5 of file does not match data in flash!"),
      failedOutput("Could not open /dev/ttyUSB0, the port is busy or doesn't exist."),
      // esptool's words somewhere else than its final message.
      "Warning: Serial data stream stopped earlier\nA fatal error occurred: Flash is read "
      "protected\n",
      "usage: esptool [-h]\nesptool: error: argument <address> <filename>: [Errno 2] No such "
      "file or directory: 'app.bin'\n",
      "",
  };
  for (const std::string& output : cases) {
    SCOPED_TRACE(output);
    EXPECT_FALSE(isLinkFailure(output));
  }
}

TEST(LinkFailure, TheLastFatalLineDecides) {
  // The link message comes first and the wrong chip last, so the answer is no, although a search
  // of the whole text would find the link message.
  EXPECT_FALSE(isLinkFailure("A fatal error occurred: Invalid head of packet (0x65): x\n"
                             "A fatal error occurred: Wrong --chip argument?\n"));
  // The same two kinds of message in reverse order. The last line has no newline at its end and
  // must still be read.
  EXPECT_TRUE(isLinkFailure("A fatal error occurred: Wrong --chip argument?\n"
                            "A fatal error occurred: Invalid head of packet (0x65): x"));
}

// --- the fall-back, with the stand-in ---------------------------------------------------------

struct Event {
  // The tests read three levels: "warning" for the fall-back notice, "tool" for esptool's own
  // lines and "success" for the result of the read-back.
  std::string level;
  std::string message;
};

// A write of two regions and their read-back through the engine's own steps, esptool being the
// stand-in whose flash is a file in the test's directory.
class TransferFallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before addImage(): an ofstream does not create directories, and a failed open
    // would go unnoticed there.
    fs::create_directories(opDir + "/firmware");
    makeEngine();
    target.id = "test";
    target.chip = "esp32s3";
    // 16777216 bytes, the size that the "flash too small" case expects to find in esptool's
    // message.
    target.flashSize = "16MB";
    addImage("p.bin", "0x8000", std::string(3072, 'P'));
    // The pattern repeats every 251 bytes, which does not divide a 4096-byte sector (4096 % 251 =
    // 80), so data displaced by a sector would not compare equal. With the 3072 bytes of p.bin the
    // two regions hold 43072 bytes, the total in the success message.
    std::string app;
    for (int i = 0; i < 40000; ++i)
      app.push_back(static_cast<char>(i * 31 % 251));
    addImage("app.bin", "0x10000", app);
  }

  // The engine, with `run` in place of the program's runner when given.
  void makeEngine(commandRunner run = nullptr) {
    // A test may call this again to put its own runner in place. write() and verify() look at the
    // engine member on each call, so they use the new engine from then on, while the events
    // gathered so far are kept.
    EngineOptions options;
    options.emit = [this](const std::string& level, const std::string& message, int, int) {
      // messages() takes the same lock, so events can be read while the engine reports from
      // another thread.
      std::lock_guard lock(mu);
      events.push_back({level, message});
    };
    options.sessionRoot = tmp / "records";
    // An empty function leaves the runner in the options as it was.
    if (run) options.run = std::move(run);
    auto made = operationEngine::create(std::move(options));
    // The ASSERT macros need a function that returns void, which is why the engine is handed over
    // through the member and not as a result.
    ASSERT_TRUE(made) << made.error().text();
    engine = std::move(*made);
  }

  void addImage(const std::string& asset, const std::string& offset, const std::string& bytes) {
    const std::string path = opDir + "/firmware/" + asset;
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before a command can read it.
    std::ofstream(path, std::ios::binary) << bytes;
    // Size and digest are computed from the same bytes that went into the file. The order of the
    // calls matters: p.bin becomes images[0] and app.bin images[1], and a later test changes them
    // by index.
    target.images.push_back(
        {offset, asset, path, static_cast<std::int64_t>(bytes.size()), testing::sha256Hex(bytes)});
  }

  // The rate is taken by reference and changed when the link fails. Passing the same object to
  // verify() afterwards is what carries 115200 over to the read-back.
  CommandOutput write(TransferRate& rate, const CancelToken& token = CancelToken()) {
    return runTransfer(token, engine->deviceOperation(fake.writeLauncher(), false, kPort, opDir),
                       writeArguments(kPort, target), rate, nullptr);
  }
  // A Status that tests true holds an error, so success is checked with ASSERT_FALSE.
  Status verify(TransferRate& rate) {
    return verifyReadback(CancelToken(),
                          engine->deviceOperation(fake.writeLauncher(), false, kPort, opDir),
                          target, rate);
  }

  // ESPTOOL_BAUD of every run of the stand-in, "-" where it had none.
  std::vector<std::string> bauds() const {
    std::vector<std::string> out;
    for (const auto& record : fake.callRecords()) {
      // JSON null means that the variable was absent from the run's environment, which "-" keeps
      // distinct from any value it could have had.
      const auto& value = record.at("esptool_baud");
      out.push_back(value.is_null() ? "-" : value.get<std::string>());
    }
    return out;
  }
  // Copies the texts of one level in the order they were reported, so back() on the result is the
  // latest.
  std::vector<std::string> messages(const std::string& level) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const Event& e : events) {
      if (e.level == level) out.push_back(e.message);
    }
    return out;
  }

  static constexpr const char* kPort = "/dev/ttyUSB0";
  // Declared ahead of opDir and fake because their initialisers use it. Members are destroyed in
  // reverse order, so the directory outlasts both.
  TempDir tmp;
  // The children inherit this process's environment: neither setting may leak in from outside.
  ScopedEnv userBaud{"ESPTOOL_BAUD", nullptr};
  ScopedEnv setting{"ORDELT_FLASH_BAUD", nullptr};
  const std::string opDir = tmp / "operation";
  FakeEsptool fake{tmp.path()};
  std::unique_ptr<operationEngine> engine;
  FirmwareTarget target;
  std::mutex mu;
  std::vector<Event> events;
};

using FallbackCase = std::tuple<LinkMessage, const char*, const char*>; // message, style, command

// Adding WithParamInterface to the plain fixture lets TEST_P and TEST_F tests share the same
// set-up and helpers.
class EachLinkFailure : public TransferFallbackTest,
                        public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(EachLinkFailure, IsRetriedOnceAt115200AndTheInstallVerifies) {
  const auto& [message, style, command] = GetParam();
  // The threshold is exclusive: a run at 460800 fails and one at 115200 goes through.
  // LINK_FAIL_COMMAND confines the failure to the write or to the read-back.
  fake.set("STYLE", style)
      .set("LINK_FAIL_ABOVE", "115200")
      .set("LINK_FAILURE", message.kind)
      .set("LINK_FAIL_COMMAND", command);
  TransferRate rate = chooseTransferRate(nullptr, nullptr);

  const CommandOutput written = write(rate);
  ASSERT_FALSE(written.error) << written.error->text() << "\n" << written.output;
  const Status verified = verify(rate);
  ASSERT_FALSE(verified) << verified->text();

  const bool writeFailed = std::string(command) == "write_flash";
  // The retry is the same command, every image again; whatever came after it stays at 115200.
  const auto calls = fake.calls();
  // One write and one read-back for each of the two regions make three runs, and the retry is the
  // fourth.
  ASSERT_EQ(calls.size(), 4u);
  if (writeFailed) {
    EXPECT_EQ(calls[0], calls[1]);
    EXPECT_EQ(bauds(), (std::vector<std::string>{"460800", "115200", "115200", "115200"}));
  } else {
    // The write is done at the fast rate, the read of the first region fails and is repeated, and
    // the second region starts at 115200 straight away without failing first.
    EXPECT_EQ(calls[1], calls[2]);
    EXPECT_EQ(bauds(), (std::vector<std::string>{"460800", "460800", "115200", "115200"}));
  }
  EXPECT_EQ(rate.baud, 115200);
  EXPECT_TRUE(rate.fellBack);
  // Comparing the whole list also shows that the notice was given once.
  EXPECT_EQ(messages("warning"), std::vector<std::string>{kFallBackWarning});
  const std::string said = "A fatal error occurred: " +
                           std::string(std::string(style) == "v4" ? message.v4 : message.v5);
  const auto tool = messages("tool");
  // The failed run's fatal line still reaches the log, and exactly once, since the retry succeeds
  // and prints none.
  EXPECT_EQ(std::count(tool.begin(), tool.end(), said), 1) << said;
  EXPECT_EQ(messages("success").back(), "Сверка завершена: областей — 2, совпало — 43072 байт");
}

// GoogleTest accepts letters, digits and underscores in these names and requires them to be
// unique. The three parts together give, for example, "no_data_v4_write".
std::string fallbackCaseName(const ::testing::TestParamInfo<FallbackCase>& info) {
  const auto& [message, style, command] = info.param;
  return std::string(message.kind) + "_" + style + "_" +
         (std::string(command) == "write_flash" ? "write" : "read");
}

// Every message is combined with both wordings and both commands: 14 * 2 * 2 = 56 cases.
INSTANTIATE_TEST_SUITE_P(Messages, EachLinkFailure,
                         ::testing::Combine(::testing::ValuesIn(kLinkMessages),
                                            ::testing::Values("v4", "v5"),
                                            ::testing::Values("write_flash", "read_flash")),
                         fallbackCaseName);

// Real esptool's own output through the engine's steps: the write or read-back that printed it
// at 460800 runs once more at 115200, and the install verifies.
class CapturedLinkFailure : public TransferFallbackTest,
                            public ::testing::WithParamInterface<CapturedFailure> {};

TEST_P(CapturedLinkFailure, IsRetriedOnceAt115200AndTheInstallVerifies) {
  const CapturedFailure& c = GetParam();
  const std::string output = capturedOutput(c);
  int replayed = 0;
  // The failing command's first run at the fast rate prints the captured output, line by line
  // as esptool did, and exits 2; the stand-in runs every other command.
  makeEngine([&](const CancelToken& token, const std::string& program,
                 const std::vector<std::string>& args, const EnvironmentEntries& environment,
                 const LineFn& onLine) {
    const bool failing = replayed == 0 &&
                         std::find(args.begin(), args.end(), c.command) != args.end() &&
                         environment == EnvironmentEntries{{"ESPTOOL_BAUD", "460800"}};
    if (!failing) return runCommand(token, program, args, environment, onLine);
    ++replayed;
    std::istringstream lines(output);
    // getline removes the newline but keeps a carriage return, so progress output reaches the
    // callback with its carriage returns in place.
    for (std::string line; std::getline(lines, line);) {
      if (onLine) onLine(line);
    }
    // The text has to be returned as well as sent line by line, because callers read the command's
    // output from this result.
    return CommandOutput{output, Error("exit status 2"), 2};
  });
  TransferRate rate = chooseTransferRate(nullptr, nullptr);

  const CommandOutput written = write(rate);
  ASSERT_FALSE(written.error) << written.error->text() << "\n" << written.output;
  const Status verified = verify(rate);
  ASSERT_FALSE(verified) << verified->text();

  EXPECT_EQ(replayed, 1);
  // What the stand-in ran: everything from the failed command on at 115200.
  if (std::string(c.command) == "write_flash") {
    EXPECT_EQ(bauds(), (std::vector<std::string>{"115200", "115200", "115200"}));
  } else {
    // The write at the fast rate, then the repeated read of the first region and the read of the
    // second.
    EXPECT_EQ(bauds(), (std::vector<std::string>{"460800", "115200", "115200"}));
  }
  EXPECT_EQ(rate.baud, 115200);
  EXPECT_TRUE(rate.fellBack);
  EXPECT_EQ(messages("warning"), std::vector<std::string>{kFallBackWarning});
  EXPECT_EQ(messages("success").back(), "Сверка завершена: областей — 2, совпало — 43072 байт");
}

// "esptool_4_12_0_write_flash" for "esptool-4.12.0-write_flash.txt".
std::string capturedCaseName(const ::testing::TestParamInfo<CapturedFailure>& param) {
  std::string name = param.param.file;
  // Without ".txt" in the name, find() returns npos and substr() keeps all of it.
  name = name.substr(0, name.find(".txt"));
  for (char& ch : name) {
    // Dots and hyphens are not allowed in a test name. The cast is needed because isalnum() is
    // undefined for negative values, which a plain char may hold.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(RealEsptool, CapturedLinkFailure, ::testing::ValuesIn(kCapturedFailures),
                         capturedCaseName);

TEST_F(TransferFallbackTest, FailuresNotAboutTheLinkAreNotRetried) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
    bool removeAnImage;
    // Where the application goes instead of 0x10000, or null.
    const char* appOffset = nullptr;
    // A part of esptool's final message that shows the case failed as meant, or null.
    const char* said = nullptr;
  } cases[] = {
      {"no connection", {{"EXIT_CODE", "2"}, {"FAIL_COMMAND", "write_flash"}}, false},
      {"no connection, garbled at 115200",
       {{"EXIT_CODE", "2"},
        {"FAIL_COMMAND", "write_flash"},
        {"FAIL_MESSAGE", "Failed to connect to ESP32-S3: Invalid head of packet (0x00): Possible "
                         "serial noise or corruption."}},
       false},
      {"flash content differs",
       {{"EXIT_CODE", "2"},
        {"FAIL_COMMAND", "write_flash"},
        {"FAIL_MESSAGE", "MD5 of file does not match data in flash!"}},
       false},
      {"wrong chip", {{"CHIP", "ESP32"}}, false},
      {"missing file", {}, true},
      {"flash too small", {}, false, "0xFFF000", "will not fit in 16777216 bytes of flash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeEsptool own(dir.path());
    for (const auto& [key, value] : c.settings)
      own.set(key, value);
    // A link that fails above 115200 too: the failure above must still not be taken for one.
    own.set("LINK_FAIL_ABOVE", "115200").set("LINK_FAIL_COMMAND", "read_flash");
    // A copy, so that the path or offset changed for one case does not reach the next.
    FirmwareTarget changed = target;
    if (c.removeAnImage) changed.images[0].path = dir / "gone.bin";
    // 0xFFF000 leaves 4096 bytes up to the end of a 16777216-byte flash, too few for the 40000
    // bytes of the application.
    if (c.appOffset != nullptr) changed.images[1].offset = c.appOffset;
    TransferRate rate = chooseTransferRate(nullptr, nullptr);
    const CommandOutput out = runTransfer(
        CancelToken(), engine->deviceOperation(own.writeLauncher(), false, kPort, opDir),
        writeArguments(kPort, changed), rate, nullptr);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->text(), "esptool завершился с ошибкой: exit status 2");
    if (c.said != nullptr) {
      EXPECT_NE(out.output.find(c.said), std::string::npos) << out.output;
    }
    // A single call means that there was no retry. The unchanged rate below matters as well, since
    // a later command using it would otherwise slow down for no reason.
    EXPECT_EQ(own.calls().size(), 1u);
    EXPECT_EQ(rate.baud, 460800);
    EXPECT_FALSE(rate.fellBack);
  }
  // The cases share the fixture's engine and its events, so a fall-back notice from any of them
  // would show up here.
  EXPECT_TRUE(messages("warning").empty());
}

TEST_F(TransferFallbackTest, SecondLinkFailureAt115200FailsAsBefore) {
  // Any rate is above zero, so the retry fails like the first run. With no LINK_FAIL_COMMAND set,
  // the write is affected too.
  fake.set("LINK_FAIL_ABOVE", "0").set("LINK_FAILURE", "invalid_head");
  TransferRate rate = chooseTransferRate(nullptr, nullptr);
  const CommandOutput written = write(rate);
  ASSERT_TRUE(written.error);
  EXPECT_EQ(written.error->text(), "esptool завершился с ошибкой: exit status 2");
  // The output is the second run's, ending with esptool's own message.
  EXPECT_TRUE(written.output.ends_with(
      "A fatal error occurred: Invalid head of packet (0x65): Possible serial noise or "
      "corruption.\n"))
      << written.output;
  EXPECT_EQ(bauds(), (std::vector<std::string>{"460800", "115200"}));
  EXPECT_EQ(messages("warning"), std::vector<std::string>{kFallBackWarning});

  // The read-back likewise, with the read-back's own wrapping.
  fake.set("LINK_FAIL_COMMAND", "read_flash");
  // The first object has already fallen back and would begin at 115200 with no retry left.
  TransferRate again = chooseTransferRate(nullptr, nullptr);
  // The failure is now confined to read_flash, so the write succeeds at 460800 although the
  // threshold is still zero.
  ASSERT_FALSE(write(again).error);
  const Status verified = verify(again);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->text(),
            "не удалось прочитать область p.bin (0x8000): esptool завершился с ошибкой: exit "
            "status 2");
  EXPECT_EQ(bauds(), (std::vector<std::string>{"460800", "115200", "460800", "460800", "115200"}));
}

TEST_F(TransferFallbackTest, NoRetryAtTheUsersOwnRateNorAt115200) {
  fake.set("LINK_FAIL_ABOVE", "0");
  {
    // Set in the process itself because the child gets the user's rate by inheritance. The block
    // ends the override before the second write, which would otherwise inherit it too.
    ScopedEnv own("ESPTOOL_BAUD", "921600");
    TransferRate rate = chooseTransferRate(std::getenv("ESPTOOL_BAUD"), "460800");
    ASSERT_TRUE(write(rate).error);
    EXPECT_EQ(rate.baud, 921600);
  }
  // 115200 is already the rate of the retry, so running the command again would change nothing.
  TransferRate off = chooseTransferRate(nullptr, "115200");
  ASSERT_TRUE(write(off).error);
  EXPECT_EQ(bauds(), (std::vector<std::string>{"921600", "115200"}));
  EXPECT_TRUE(messages("warning").empty());
}

TEST_F(TransferFallbackTest, AnEndedTokenIsNeverRetried) {
  // The command fails with a link message just as the operation's limit ends it.
  auto [token, cancel] = CancelToken::withCancel(CancelToken());
  int runs = 0;
  // The binding is captured through an initialiser because not every compiler lets a lambda
  // capture a structured binding by its own name.
  makeEngine([&runs, &cancel = cancel](const CancelToken&, const std::string&,
                                       const std::vector<std::string>&, const EnvironmentEntries&,
                                       const LineFn&) {
    ++runs;
    // Cancelled before the result is returned, so the token has ended by the time the failure is
    // examined. The message is a genuine link failure and the rate could still fall back, which
    // leaves the token as the one reason not to retry.
    cancel();
    return CommandOutput{failedOutput("Serial data stream stopped: Possible serial noise or "
                                      "corruption."),
                         Error("exit status 2"), 2};
  });
  TransferRate rate = chooseTransferRate(nullptr, nullptr);
  const CommandOutput out = write(rate, token);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(runs, 1);
  // The rate stays as chosen: a retry that does not take place must not record a fall-back either.
  EXPECT_EQ(rate.baud, 460800);
}

// --- the write phase in the application --------------------------------------------------------

const std::pair<std::string, std::string> kImages[] = {
    {"bootloader_s3.bin", std::string(5000, 'b')},
    {"partitions_s3.bin", std::string(3072, 'p')},
    {"firmware_s3.bin", std::string(90000, 'f')},
};

TEST(FlashFallbackInApp, TheRetryStaysInsideTheNonCancellableWritePhase) {
  TempDir tmp;
  ScopedEnv userBaud("ESPTOOL_BAUD", nullptr);
  ScopedEnv setting("ORDELT_FLASH_BAUD", nullptr);
  // Temporary files that follow TMPDIR end up inside the test's own directory.
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  // By common convention a star exempts all hosts from the proxy, so requests to the local server
  // do not depend on the machine's proxy settings.
  ScopedEnv noProxy("no_proxy", "*");
  nlohmann::json assets = nlohmann::json::array();
  testing::ReleaseServer::Routes routes = nlohmann::json::object();
  // Size and digest in the release description come from the same bytes that the server hands out,
  // so the downloads agree with what was announced.
  for (const auto& [asset, bytes] : kImages) {
    assets.push_back({{"name", asset},
                      {"size", bytes.size()},
                      {"digest", "sha256:" + testing::sha256Hex(bytes)},
                      {"browser_download_url", "{base}/assets/" + asset}});
    routes["/assets/" + asset] = testing::ReleaseServer::text(bytes);
  }
  routes[testing::kReleasePath] = testing::ReleaseServer::json(
      {{"tag_name", "v2026.3.4"}, {"draft", false}, {"name", "2026.3.4"}, {"assets", assets}});
  testing::ReleaseServer server(tmp.path(), routes);
  ASSERT_TRUE(server.started()) << server.startError();
  // The address is known once the server is running, and it has to be in the environment before
  // the application is created.
  ScopedEnv api("ORDELT_GITHUB_API_URL", server.base());
  testing::VirtualBoard board(tmp.path(), R"({"steps": [{"boot": true}]})");
  ASSERT_TRUE(board.ready()) << board.startError();

  // The write fails at the fast rate; its retry at 115200 stops half-way, where the test looks.
  FakeEsptool fake(tmp.path());
  // Holds the process number of the paused run: its appearance shows that the retry has begun, and
  // its content is used to kill that run.
  const std::string marker = tmp / "paused.pid";
  fake.set("LINK_FAIL_ABOVE", "115200")
      .set("LINK_FAIL_COMMAND", "write_flash")
      .set("PAUSE_COMMAND", "write_flash")
      .set("PAUSE_FILE", marker);
  const std::string launcher = fake.writeLauncher();
  auto app = App::NewApp(testing::engineFactory([&](EngineOptions& options) {
    options.sessionRoot = tmp / "root";
    options.esptoolPath = launcher;
    // Longer than the 60 seconds the test waits for the marker, so the operation's limit does not
    // end the run during the wait.
    options.operationLimit = 90s;
  }));
  ASSERT_NE(app->engine(), nullptr);
  auto shell = std::make_shared<testing::RecordingShell>();
  app->startup(shell);

  // Written on the other thread and read after join(). Declared before the thread, so that if an
  // assertion leaves the test early, the jthread's destructor joins while the object still exists.
  ExecuteOutcome outcome;
  // RunOperation() returns when the operation is over, so it needs its own thread for the test to
  // try a cancellation in the middle of the write.
  std::jthread running([&] {
    outcome = app->RunOperation({"flash", board.port(), "FLASH", false});
  });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (readFile(marker).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  const std::string paused = readFile(marker);
  ASSERT_FALSE(paused.empty()) << "the retry never started";

  // Here a Status that tests true is the refusal, whose text names the current step.
  const Status refused = app->CancelOperation();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text(), "отмена недоступна: Записываю firmware — отмена временно недоступна");
  std::vector<std::string> phases;
  for (const std::string& state : shell->named("operation:state")) {
    const auto parsed = nlohmann::json::parse(state);
    // States reported as inactive are left out, so the last entry is the phase the running
    // operation is in.
    if (parsed.value("active", false)) phases.push_back(parsed.value("phase", ""));
  }
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.back(), "write");
  // The retry must not announce the phase a second time: it belongs to the write that is already
  // in progress.
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "write"), 1);

  ::kill(std::stoi(paused), SIGKILL);
  // Possible once the paused run has been killed, since the operation is waiting for it. After
  // this the outcome may be read without a lock.
  running.join();
  ASSERT_TRUE(outcome.error);
  // The retry ended by a signal, so the error names that and not an exit status.
  EXPECT_EQ(outcome.error->text(), "esptool завершился с ошибкой: signal: killed");
  std::vector<std::string> writes;
  for (const auto& record : fake.callRecords()) {
    const auto args = record.at("args").get<std::vector<std::string>>();
    // Runs of other esptool commands are recorded as well and are left out here. Two writes
    // remain, so the killed retry was not followed by a third.
    if (std::find(args.begin(), args.end(), "write_flash") != args.end()) {
      writes.push_back(record.at("esptool_baud").get<std::string>());
    }
  }
  EXPECT_EQ(writes, (std::vector<std::string>{"460800", "115200"}));
  const auto record =
      nlohmann::json::parse(readFile(fs::path(outcome.result.operationDir) / "operation.json"));
  // The operation's record keeps the rate the write ended with, not the 460800 it began with.
  EXPECT_EQ(record.at("flashBaud"), 115200);
}

} // namespace
} // namespace ordelt
