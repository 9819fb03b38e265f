// A whole flash from the command line: the release comes from a loopback server, esptool is the
// stand-in keeping the board's flash in a file, and the board's console is a virtual board on a
// pseudo-terminal. Only the engine's waiting times are shortened.

#include "cli/cli.hpp"
#include "device/image_header.hpp"
#include "engine/engine.hpp"
#include "support/esp_image.hpp"
#include "support/fake_esptool.hpp"
#include "support/release_server.hpp"
#include "support/run_tool.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_board.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>

namespace ordelt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeEsptool;
using testing::readFile;
using testing::ReleaseServer;
using testing::ScopedEnv;
using testing::TempDir;
using testing::VirtualBoard;

// Compared in two places, the last line of stdout and the summary field of operation.json, so the
// tool has to end both with the same text.
constexpr const char* kSummary = "Прошивка записана, проверена чтением и успешно запущена";

// One release asset and the place it is flashed to. The offset stays text because it appears in
// that form in esptool's arguments and in error messages; it is parsed only where a byte position
// is needed.
struct Image {
  std::string asset;
  std::string offset;
  std::string content;
};

// The ESP32-S3 target's images. The bootloader's header says dio/4MB/40m and carries a digest,
// so esptool rewrites it on the way to the board.
const std::vector<Image>& s3Images() {
  // Built once and shared, so the server's routes, the expected commands and the byte comparisons
  // work from the same contents. The order matters: element 0 is used as the bootloader, the
  // expected read-backs follow this sequence, and the changed-file test relies on partitions
  // coming before firmware.
  static const std::vector<Image> images = {
      {"bootloader_s3.bin", "0x0000",
       testing::espImage(
           testing::EspImageLayout()
               .header(0x02, 0x20)
               .appendDigest()
               .withSegments({std::string(9000, '\x42'), std::string(3001, '\x17')}))},
      {"partitions_s3.bin", "0x8000", std::string(3072, '\xAA')},
      {"firmware_s3.bin", "0x10000",
       testing::espImage(testing::EspImageLayout().withSegments({std::string(70000, 'F')}))},
  };
  return images;
}

struct CliRun {
  int code = 0;
  std::string out;
  std::string err;
};

class FlashEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME and TMPDIR will point at these two, so they exist beforehand. The config directory is
    // not made here: the run has to create it, and operationDir() looks inside it.
    fs::create_directories(tmp / "home");
    fs::create_directories(tmp / "tmp");
    std::vector<std::pair<std::string, std::string>> images;
    for (const Image& image : s3Images())
      images.emplace_back(image.asset, image.content);
    server = std::make_unique<ReleaseServer>(tmp.path(), testing::firmwareReleaseRoutes(images));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so a server or board that did
    // not start is reported with its own error and not as a failed flash.
    ASSERT_TRUE(server->started()) << server->startError();
    ASSERT_TRUE(board.ready()) << board.startError();
  }

  CliRun flash(const EngineAdjust& also = nullptr) {
    ScopedEnv home("HOME", tmp / "home");
    ScopedEnv config("XDG_CONFIG_HOME", tmp / "config");
    ScopedEnv temp("TMPDIR", tmp / "tmp");
    ScopedEnv esptool("ORDELT_ESPTOOL", fake.writeLauncher());
    ScopedEnv api("ORDELT_GITHUB_API_URL", server->base());
    // Keeps a proxy configured on the machine from receiving the requests meant for the loopback
    // server.
    ScopedEnv noProxy("no_proxy", "*");
    // The rate of esptool's transfers: the user's own ESPTOOL_BAUD and the program's setting.
    ScopedEnv userBaud("ESPTOOL_BAUD", esptoolBaud);
    ScopedEnv setting("ORDELT_FLASH_BAUD", flashBaudSetting);
    std::ostringstream out;
    std::ostringstream err;
    CliRun run;
    run.code = runCLI(CancelToken(),
                      {"ordelt-tool", "--cli", "--operation", "flash", "--port", board.port(),
                       "--confirm", "FLASH"},
                      out, err, [&also](EngineOptions& options) {
                        // Long enough for a whole boot log on a loaded machine.
                        options.startupCaptureTime = 2s;
                        // Runs after the capture time is set, so a test's own adjustment has the
                        // last word. With the default argument there is nothing to call.
                        if (also) also(options);
                      });
    run.out = out.str();
    run.err = err.str();
    return run;
  }

  // Finds the directory of the single operation a test has run, two levels down: diagnostics, then
  // session, then operation. Plain files on either level are skipped. A second run without
  // removing the config directory would give two candidates and fail the check.
  fs::path operationDir() {
    std::vector<fs::path> dirs;
    for (const auto& session :
         fs::directory_iterator(fs::path(tmp / "config") / "Ordelt Tool" / "diagnostics")) {
      if (!session.is_directory()) continue;
      for (const auto& op : fs::directory_iterator(session.path())) {
        if (op.is_directory()) dirs.push_back(op.path());
      }
    }
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value. For the same reason the empty case is handled by hand below.
    EXPECT_EQ(dirs.size(), 1u);
    return dirs.empty() ? fs::path() : dirs[0];
  }

  // A final newline adds no empty element: "a\nb\n" gives two lines, so back() is the last line
  // printed. Empty text gives an empty vector.
  std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      out.push_back(line);
    return out;
  }

  // Looks for write_flash as a whole argument in the recorded calls, so a path or a file name that
  // merely contains the word does not count.
  bool wroteFlash() {
    for (const auto& call : fake.calls()) {
      if (std::find(call.begin(), call.end(), "write_flash") != call.end()) return true;
    }
    return false;
  }

  // ESPTOOL_BAUD of every run of the stand-in whose arguments hold `command`, "-" where it had
  // none.
  std::vector<std::string> baudsOf(const std::string& command) {
    // One entry per matching run, in recorded order. Comparing the result with a list therefore
    // checks how often the command ran as well as its rates.
    std::vector<std::string> out;
    for (const auto& record : fake.callRecords()) {
      const auto args = record.at("args").get<std::vector<std::string>>();
      if (std::find(args.begin(), args.end(), command) == args.end()) continue;
      const auto& value = record.at("esptool_baud");
      out.push_back(value.is_null() ? "-" : value.get<std::string>());
    }
    return out;
  }

  TempDir tmp;
  FakeEsptool fake{tmp.path()};
  VirtualBoard board{tmp.path(), R"({"steps": [{"boot": true}]})"};
  // A pointer because the server needs the routes that SetUp builds from the images.
  std::unique_ptr<ReleaseServer> server;
  const char* esptoolBaud = nullptr;      // ESPTOOL_BAUD during the run; null: unset
  const char* flashBaudSetting = nullptr; // ORDELT_FLASH_BAUD during the run; null: unset
};

TEST_F(FlashEndToEnd, WritesVerifiesAndStartsTheDevice) {
  const CliRun run = flash();
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  const fs::path dir = operationDir();
  const std::vector<std::string> out = lines(run.out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), kSummary);

  // esptool was called exactly so: probe, one write of all images, one read per region.
  FirmwareTarget written;
  // Rebuilds the target the engine should have used, so that the expected write command can come
  // from writeArguments(). The image paths lie in the operation's firmware directory: what is
  // written is the downloaded copy.
  written.chip = "esp32s3";
  // These differ from the dio/4MB/40m in the bootloader's header, which is what makes the rewrite
  // happen.
  written.writeArguments = {"--flash_mode", "qio", "--flash_freq", "80m", "--flash_size", "16MB"};
  std::vector<std::vector<std::string>> expectedCalls = {
      {"--chip", "auto", "--port", board.port(), "chip_id"},
      {"--chip", "auto", "--port", board.port(), "flash_id"},
  };
  for (const Image& image : s3Images()) {
    written.images.push_back({image.offset, image.asset, dir / "firmware" / image.asset,
                              static_cast<std::int64_t>(image.content.size()), ""});
  }
  expectedCalls.push_back(writeArguments(board.port(), written));
  for (const Image& image : s3Images()) {
    expectedCalls.push_back(readArguments("esp32s3", board.port(), image.offset,
                                          readbackLengthArgument(image.content.size()),
                                          (dir / ("readback-" + image.asset)).string()));
  }
  // Compares the complete list, so an extra, missing or reordered call fails, not just a wrong
  // argument.
  EXPECT_EQ(fake.calls(), expectedCalls);

  // The board holds the images, the bootloader with the header esptool wrote; the read-backs
  // are those bytes.
  const std::string flashBytes = readFile(fake.flashPath());
  for (const Image& image : s3Images()) {
    SCOPED_TRACE(image.asset);
    // Base 0 lets the 0x prefix choose hexadecimal: "0x8000" becomes 32768 and "0x10000" becomes
    // 65536.
    const std::uint64_t offset = std::stoull(image.offset, nullptr, 0);
    const std::string expected =
        imageAsWritten(image.content, "esp32s3", offset, written.writeArguments, "16MB");
    // The rewrite changes bytes but not the length, so the downloaded size still marks where the
    // region ends.
    EXPECT_EQ(flashBytes.substr(offset, image.content.size()), expected);
    EXPECT_EQ(readFile(dir / ("readback-" + image.asset)), expected);
    EXPECT_EQ(readFile(dir / "firmware" / image.asset), image.content);
  }
  EXPECT_NE(readFile(dir / "readback-bootloader_s3.bin"), s3Images()[0].content);

  const std::string startup = readFile(dir / "startup-serial.txt");
  EXPECT_NE(startup.find("[Boot] Firmware 2026.3.4, env esp32s3-wt32"), std::string::npos);

  // The lines a technician reads, in their order.
  std::size_t total = 0;
  for (const Image& image : s3Images())
    total += image.content.size();
  const std::string totalText = std::to_string(total);
  // The count in a region's success line is a running total. The bootloader is verified first, so
  // at that point the total equals its own size.
  const std::string bootText = std::to_string(s3Images()[0].content.size());
  const std::vector<std::string> milestones = {
      "[info] Загружаю firmware из GitHub Release",
      "[success] Размеры и SHA-256 загруженных образов проверены",
      "[info] Записываю firmware во flash",
      "[tool] Flash parameters set to 0x004f.",
      "[tool] SHA digest in image updated.",
      "[info] Запись завершена, читаю flash обратно",
      "[info] Начинаю сверку flash: областей — 3, объем — " + totalText + " байт, таймаут — 5 мин",
      "[success] bootloader_s3.bin: размер и SHA-256 совпали (" + bootText + "/" + totalText +
          " байт)",
      "[success] Сверка завершена: областей — 3, совпало — " + totalText + " байт",
      "[success] Устройство запустилось без обнаруженных ошибок",
  };
  // Each search starts at the previous match, which enforces the order while letting other lines
  // stand in between. The matched line itself is searched again, so neighbouring milestones must
  // differ.
  std::size_t at = 0;
  for (const std::string& milestone : milestones) {
    const auto found =
        std::find(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), milestone);
    ASSERT_NE(found, out.end()) << milestone << "\n" << run.out;
    at = static_cast<std::size_t>(found - out.begin());
  }

  // esptool's progress lines become one line per new whole percentage of each region.
  for (const Image& image : s3Images()) {
    SCOPED_TRACE(image.asset);
    const std::string prefix = "[info] " + image.asset + ": прочитано ";
    std::vector<int> percents;
    for (const std::string& line : out) {
      if (line.rfind(prefix, 0) == 0 && line.ends_with("%)")) {
        // Takes the number after the last parenthesis; stoi stops at the percent sign, so a line
        // ending in "(57%)" yields 57.
        percents.push_back(std::stoi(line.substr(line.rfind('(') + 1)));
      }
    }
    ASSERT_FALSE(percents.empty());
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    // Sorted and without equal neighbours together mean strictly rising: 10, 11, 11 would pass the
    // first check and fail here.
    EXPECT_EQ(std::adjacent_find(percents.begin(), percents.end()), percents.end());
    EXPECT_EQ(percents.back(), 100);
  }

  const json record = json::parse(readFile(dir / "operation.json"));
  EXPECT_EQ(record.at("success"), true);
  EXPECT_EQ(record.at("summary"), kSummary);
}

// The rate reaches esptool only through ESPTOOL_BAUD, and only for the write and the read-back;
// the chip probe stays at the ROM's rate. The log names the rate once and the record keeps it.
struct RateCase {
  const char* name;
  const char* esptoolBaud;  // the user's own ESPTOOL_BAUD, or null
  const char* setting;      // ORDELT_FLASH_BAUD, or null
  const char* probeBaud;    // ESPTOOL_BAUD the probe's runs see ("-": none)
  const char* transferBaud; // ESPTOOL_BAUD the write and the read-backs see
  int recorded;             // flashBaud in operation.json
  const char* line;         // the line that names the rate
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in RateCase's namespace.
// Failures then show the case's name in place of the struct's raw bytes.
void PrintTo(const RateCase& c, std::ostream* os) {
  *os << c.name;
}

// The cases fix the precedence: the user's ESPTOOL_BAUD beats ORDELT_FLASH_BAUD, which beats the
// default of 460800. In the last case both are set, 230400 wins over 921600, and the probe sees
// 230400 too because the user's variable is left in place.
const RateCase kRates[] = {
    {"default", nullptr, nullptr, "-", "460800", 460800,
     "[info] Скорость обмена с загрузчиком: 460 800 бод"},
    {"setting", nullptr, "921600", "-", "921600", 921600,
     "[info] Скорость обмена с загрузчиком: 921 600 бод (ORDELT_FLASH_BAUD)"},
    {"off", nullptr, "115200", "-", "115200", 115200,
     "[info] Скорость обмена с загрузчиком: 115 200 бод (ORDELT_FLASH_BAUD)"},
    {"users_own", "230400", "921600", "230400", "230400", 230400,
     "[info] Скорость обмена с загрузчиком: 230 400 бод (ESPTOOL_BAUD из окружения)"},
};

// Adds the parameter through WithParamInterface, since the fixture already derives from Test.
class FlashRate : public FlashEndToEnd, public ::testing::WithParamInterface<RateCase> {};

TEST_P(FlashRate, ReachesOnlyTheTransfersAndIsRecorded) {
  const RateCase& c = GetParam();
  esptoolBaud = c.esptoolBaud;
  flashBaudSetting = c.setting;
  const CliRun run = flash();
  ASSERT_EQ(run.code, 0) << run.out << run.err;

  EXPECT_EQ(baudsOf("chip_id"), std::vector<std::string>{c.probeBaud});
  EXPECT_EQ(baudsOf("flash_id"), std::vector<std::string>{c.probeBaud});
  EXPECT_EQ(baudsOf("write_flash"), std::vector<std::string>{c.transferBaud});
  // Parentheses, not braces: three copies of the rate, one for the read-back of each image.
  EXPECT_EQ(baudsOf("read_flash"), std::vector<std::string>(3, c.transferBaud));

  // Once, between the write's announcement and its command line.
  const std::vector<std::string> out = lines(run.out);
  EXPECT_EQ(std::count(out.begin(), out.end(), c.line), 1) << run.out;
  const auto said = std::find(out.begin(), out.end(), c.line);
  ASSERT_NE(said, out.end());
  EXPECT_EQ(*(said - 1), "[info] Записываю firmware во flash");
  EXPECT_TRUE((said + 1)->starts_with("[command] esptool --chip esp32s3 --port ")) << *(said + 1);
  EXPECT_NE((said + 1)->find(" write_flash "), std::string::npos) << *(said + 1);
  // Also covers the case where the user's own rate overrides the setting: that is not worth a
  // warning.
  EXPECT_EQ(run.out.find("[warning]"), std::string::npos) << run.out;

  const fs::path dir = operationDir();
  const json record = json::parse(readFile(dir / "operation.json"));
  EXPECT_EQ(record.at("flashBaud"), c.recorded);
  EXPECT_EQ(record.at("success"), true);
  // The closing newline matters for the default case, whose line is the one without a source in
  // parentheses; with a suffix added it would no longer match.
  EXPECT_NE(readFile(dir / "operation.log").find(std::string("] ") + c.line + "\n"),
            std::string::npos);
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FlashRate, ::testing::ValuesIn(kRates),
                         [](const auto& param) { return std::string(param.param.name); });

// The searched text spans two lines, so the warning must be followed directly by the rate line.
// That line carries no source in parentheses, as the rate is the default and not the setting's.
TEST_F(FlashEndToEnd, AnUnknownRateSettingIsIgnoredWithAWarning) {
  flashBaudSetting = "fast";
  const CliRun run = flash();
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[warning] ORDELT_FLASH_BAUD=\"fast\" не поддерживается (допустимо: "
                         "115200, 230400, 460800, 921600, 1500000, 2000000), беру 460 800 бод\n"
                         "[info] Скорость обмена с загрузчиком: 460 800 бод\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(baudsOf("write_flash"), std::vector<std::string>{"460800"});
}

// A link that does not hold at the fast rate: the failing step runs again at 115200 and the
// install still ends verified and started.
TEST_F(FlashEndToEnd, LinkFailureFallsBackTo115200AndTheInstallVerifies) {
  // The lists hold the expected rate of each run. A failed write gives 460800 then 115200, and the
  // three reads stay slow. A failed first read leaves one write at 460800 and gives four reads:
  // the bootloader's at 460800, its repeat at 115200, then the other two regions at 115200.
  struct Case {
    const char* command;
    const char* failure;
    const char* style;
    std::vector<std::string> writes;
    std::vector<std::string> reads;
  } cases[] = {
      {"write_flash", "invalid_head", "v5", {"460800", "115200"}, {"115200", "115200", "115200"}},
      {"read_flash", "corrupt_data", "v5", {"460800"}, {"460800", "115200", "115200", "115200"}},
      // What real esptool 4.12 and 5.3 print when every byte above 115200 is lost.
      {"write_flash", "garbled", "v4", {"460800", "115200"}, {"115200", "115200", "115200"}},
      {"read_flash", "garbled", "v5", {"460800"}, {"460800", "115200", "115200", "115200"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.failure + " " + c.style);
    // The call log would otherwise still hold the previous case's runs and lengthen the lists from
    // baudsOf(), while an old config directory would give operationDir() two operations. Neither
    // removal minds a missing path on the first pass.
    fs::remove(fake.logPath());
    fs::remove_all(fs::path(tmp / "config"));
    fake.set("STYLE", c.style)
        .set("LINK_FAIL_ABOVE", "115200")
        .set("LINK_FAIL_COMMAND", c.command)
        .set("LINK_FAILURE", c.failure);
    const CliRun run = flash();
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(lines(run.out).back(), kSummary);
    EXPECT_EQ(baudsOf("write_flash"), c.writes);
    EXPECT_EQ(baudsOf("read_flash"), c.reads);
    const std::vector<std::string> out = lines(run.out);
    const std::string warning = "[warning] Связь с загрузчиком на 460 800 бод не удержалась, "
                                "повторяю на 115 200 бод до конца операции";
    // Exactly one warning, although several steps follow at the lower rate: the fallback lasts and
    // is not announced again.
    EXPECT_EQ(std::count(out.begin(), out.end(), warning), 1) << run.out;
    const json record = json::parse(readFile(operationDir() / "operation.json"));
    // The record holds the rate the operation ended with, not the 460800 it began with.
    EXPECT_EQ(record.at("flashBaud"), 115200);
    EXPECT_EQ(record.at("success"), true);
  }
}

TEST_F(FlashEndToEnd, CorruptedReadBackFailsTheFlash) {
  // The bootloader's region is compared with the header esptool wrote; one wrong byte still
  // fails it.
  const std::pair<std::string, std::string> cases[] = {
      {"0x10000", "firmware_s3.bin"},
      {"0x0000", "bootloader_s3.bin"},
  };
  for (const auto& [offset, asset] : cases) {
    SCOPED_TRACE(asset);
    fake.set("CORRUPT_READ", offset);
    const CliRun run = flash();
    EXPECT_EQ(run.code, 1);
    // Compares the whole of stderr, so nothing else may be printed there. The message names the
    // region by asset and offset.
    EXPECT_EQ(run.err, "Ошибка: проверка после записи " + asset + " (" + offset +
                           ") не пройдена: неверный SHA-256 readback-" + asset + "\n");
    const fs::path dir = operationDir();
    // The bad read-back stays on disk for diagnosis, while the missing startup log shows that the
    // run stopped before watching the device start.
    EXPECT_TRUE(fs::exists(dir / ("readback-" + asset)));
    EXPECT_FALSE(fs::exists(dir / "startup-serial.txt"));
    EXPECT_EQ(json::parse(readFile(dir / "operation.json")).at("success"), false);
    fs::remove_all(fs::path(tmp / "config"));
  }
}

// The limit covers the read-back as a whole, and the bootloader is named because it is the first
// region read. Shortening it to 300 ms spares the test the five minutes a normal run announces.
TEST_F(FlashEndToEnd, ReadbackLimitEndsAHangingRead) {
  fake.set("HANG", "read_flash");
  const CliRun run = flash([](EngineOptions& options) { options.verifyLimit = 300ms; });
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("сверка flash превысила общий таймаут 300ms на файле bootloader_s3.bin"),
            std::string::npos)
      << run.err;
}

TEST_F(FlashEndToEnd, FileChangedAfterDownloadIsCaughtBeforeWriting) {
  // Each image is changed on disk the moment the download announces the next one.
  const CliRun run = flash([this](EngineOptions& options) {
    // Copied before options.emit is replaced, and captured by value: a wrapper that called
    // options.emit through a reference would end up calling itself, and this local is gone once
    // the adjustment returns.
    const EmitFn original = options.emit;
    options.emit = [this, original](const std::string& level, const std::string& message, int step,
                                    int total) {
      original(level, message, step, total);
      // The trigger is the start of the message text, without the level printed before it in the
      // output. If the wording changes, no file is altered and the test fails because the flash
      // succeeds.
      if (message.rfind("Скачиваю firmware_s3.bin", 0) == 0) {
        // The partitions file is complete by now; change one byte of it.
        for (const auto& session : fs::recursive_directory_iterator(
                 fs::path(tmp / "config") / "Ordelt Tool" / "diagnostics")) {
          // Searched by file name because the session and operation directories are named during
          // the run.
          if (session.path().filename() == "partitions_s3.bin") {
            std::string bytes = readFile(session.path());
            // Flips one bit, turning 0xAA into 0xAB. The length stays 3072, so a size check would
            // pass and only the SHA-256 can reveal the change.
            bytes[10] ^= 0x01;
            std::ofstream(session.path(), std::ios::binary | std::ios::trunc) << bytes;
          }
        }
      }
    };
  });
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("проверка загруженной firmware: неверный SHA-256 partitions_s3.bin; "
                         "прошивка остановлена"),
            std::string::npos)
      << run.err;
  // The error alone would not show when the run stopped; the recorded calls prove that no write
  // was attempted.
  EXPECT_FALSE(wroteFlash());
}

TEST(FlashDryRun, PrintsTheCommandsWithoutNetworkOrDevice) {
  TempDir tmp;
  fs::create_directories(tmp / "home");
  const testing::ToolRun run =
      testing::runTool(ORDELT_TOOL_BINARY,
                       {"--cli", "--operation", "flash", "--port", "/dev/ttyNOWHERE", "--confirm",
                        "FLASH", "--dry-run"},
                       {{"HOME", tmp / "home"},
                        {"XDG_CONFIG_HOME", tmp / "config"},
                        {"TMPDIR", tmp.path()},
                        // Any request would be refused at once here.
                        {"ORDELT_GITHUB_API_URL", "http://127.0.0.1:9"},
                        {"ORDELT_ESPTOOL", ""}});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  // The length of a read depends on the release, which a dry run does not fetch, so a placeholder
  // stands where a real run has the number.
  EXPECT_NE(run.out.find("[command] esptool --chip esp32s3 --port /dev/ttyNOWHERE --after no_reset "
                         "read_flash 0x10000 <размер-из-release> "),
            std::string::npos)
      << run.out;
  // For the same reason this line leaves out the total volume that a real run prints between the
  // region count and the time limit.
  EXPECT_NE(run.out.find("[info] Начинаю сверку flash: областей — 3, таймаут — 5 мин; размеры "
                         "будут взяты из проверенного GitHub Release"),
            std::string::npos);
  EXPECT_EQ(run.out.find("Загружаю firmware"), std::string::npos);
  EXPECT_NE(
      run.out.find("DRY RUN: сценарий прошивки и сверки завершен без обращения к устройству\n"),
      std::string::npos);
}

} // namespace
} // namespace ordelt
