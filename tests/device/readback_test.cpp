// The readback verification on its own: its lines, read commands and every failure, with
// esptool's read commands scripted so that each test decides what the board returns.

#include "device/image_header.hpp"
#include "device/readback.hpp"
#include "downloads/firmware_download.hpp"
#include "support/digest.hpp"
#include "support/engine_fixture.hpp"
#include "support/esp_image.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace ordelt {
namespace {

using namespace std::chrono_literals;
using testing::blockUntilDone;
using testing::EngineFixture;
using testing::RecordedEvent;

using testing::sha256Hex;

// Runs verifyReadback on a real engine whose run callback plays the board. By default each read
// command writes the bytes stored in `board` for its offset to the path it was given; a test
// changes `board` to damage a region, or sets readHook to take over the command altogether.
class ReadbackTest : public EngineFixture {
 protected:
  // The base fixture is set up first, and the options callback must be in `setups` before rebuild
  // makes the engine that uses it.
  void SetUp() override {
    EngineFixture::SetUp();
    std::filesystem::create_directories(opDir);
    std::filesystem::create_directories(opDir + "/firmware");
    target.id = "test";
    target.chip = "esp32s3";
    target.flashSize = "16MB";
    target.writeArguments = {"--flash_mode", "qio", "--flash_freq", "80m", "--flash_size", "16MB"};
    // What the board returns for each read: by default exactly the file that was downloaded.
    setups.push_back([this](EngineOptions& options) {
      options.run = [this](const CancelToken& token, const std::string&,
                           const std::vector<std::string>& args, const EnvironmentEntries&,
                           const LineFn& onLine) {
        {
          // The lock covers only the list of reads and is released before the hook runs, since a
          // hook may block until its token ends.
          std::lock_guard lock(mu);
          reads.push_back(args);
        }
        if (readHook) return readHook(token, args, onLine);
        // The command ends in offset, length and output path, so the offset is third from the end
        // and the path is last.
        const std::string& offset = args[args.size() - 3];
        for (const FirmwareImage& image : target.images) {
          if (image.offset == offset) {
            // The temporary stream closes at the end of the statement, so the file is complete
            // before the command reports success.
            std::ofstream(args.back(), std::ios::binary) << board.at(offset);
          }
        }
        return CommandOutput{"", std::nullopt};
      };
    });
    rebuild();
  }

  // Adds an image whose downloaded file and whose region on the board both hold `content`.
  void addImage(const std::string& asset, const std::string& offset, const std::string& content) {
    const std::string path = opDir + "/firmware/" + asset;
    std::ofstream(path, std::ios::binary) << content;
    // Size and SHA-256 are taken from the original content, so a later change to the file or to
    // `board` shows up as a mismatch.
    target.images.push_back(
        {offset, asset, path, static_cast<std::int64_t>(content.size()), sha256Hex(content)});
    board[offset] = content;
  }

  // Returns an empty Status when everything matched and the error otherwise, so
  // ASSERT_FALSE(verify()) means that the verification passed.
  Status verify(const CancelToken& token = CancelToken(), bool dryRun = false) {
    return verifyReadback(token,
                          engine->deviceOperation("/opt/esptool", dryRun, "/dev/ttyUSB0", opDir),
                          target, rate);
  }

  // An empty level selects the lines of every level, in the order they were reported.
  std::vector<std::string> messages(const std::string& level = "") {
    std::vector<std::string> out;
    for (const RecordedEvent& e : eventsCopy()) {
      if (level.empty() || e.level == level) out.push_back(e.message);
    }
    return out;
  }

  // `tmp` comes from the base class, which is constructed before this initialiser runs.
  std::string opDir = tmp / "operation";
  FirmwareTarget target;
  TransferRate rate;
  std::map<std::string, std::string> board; // offset -> bytes read back
  // Holds the arguments of each read command, including those that readHook answers.
  std::vector<std::vector<std::string>> reads;
  std::function<CommandOutput(const CancelToken&, const std::vector<std::string>&, const LineFn&)>
      readHook;
};

TEST_F(ReadbackTest, TwoRegionsReadAndMatched) {
  addImage("a.bin", "0x10000", std::string(4096, 'a'));
  addImage("b.bin", "0x20000", std::string(255, 'b'));
  ASSERT_FALSE(verify());

  // The total is 4096 + 255 = 4351 bytes, and the success lines count towards it: 4096 after the
  // first region, 4351 after the second. Lengths go to esptool in hexadecimal, 0x1000 and 0xFF.
  // The whole list is compared, so an extra or reordered line fails the test.
  const std::vector<RecordedEvent> expected = {
      {"info", "Начинаю сверку flash: областей — 2, объем — 4351 байт, таймаут — 5 мин", 4, 5},
      {"info", "Сверка 1/2: a.bin, область 0x10000, 4096 байт", 4, 5},
      {"command",
       "esptool --chip esp32s3 --port /dev/ttyUSB0 --after no_reset read_flash 0x10000 0x1000 " +
           opDir + "/readback-a.bin",
       0, 0},
      {"info", "a.bin: прочитано 4096 из 4096 байт, проверяю SHA-256", 4, 5},
      {"success", "a.bin: размер и SHA-256 совпали (4096/4351 байт)", 4, 5},
      {"info", "Сверка 2/2: b.bin, область 0x20000, 255 байт", 4, 5},
      {"command",
       "esptool --chip esp32s3 --port /dev/ttyUSB0 --after no_reset read_flash 0x20000 0xFF " +
           opDir + "/readback-b.bin",
       0, 0},
      {"info", "b.bin: прочитано 255 из 255 байт, проверяю SHA-256", 4, 5},
      {"success", "b.bin: размер и SHA-256 совпали (4351/4351 байт)", 4, 5},
      {"success", "Сверка завершена: областей — 2, совпало — 4351 байт", 4, 5},
  };
  EXPECT_EQ(eventsCopy(), expected);
  // The read-back file is left in the operation folder after a match.
  EXPECT_EQ(testing::readFile(opDir + "/readback-b.bin"), std::string(255, 'b'));
}

TEST_F(ReadbackTest, LengthArgument) {
  // Digits are upper case without leading zeros. A size of zero or below counts as not known yet
  // and gives the placeholder text, as in a dry run.
  const std::pair<std::int64_t, std::string> cases[] = {
      {4096, "0x1000"},
      {255, "0xFF"},
      {1, "0x1"},
      {0x1ABCDE, "0x1ABCDE"},
      {0, "<размер-из-release>"},
      {-5, "<размер-из-release>"},
  };
  for (const auto& [size, text] : cases)
    EXPECT_EQ(readbackLengthArgument(size), text) << size;
}

TEST_F(ReadbackTest, EmptyImageList) {
  // No images is not an error: the opening and closing lines are still reported, with zero counts.
  ASSERT_FALSE(verify());
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "Начинаю сверку flash: областей — 0, объем — 0 байт, таймаут — 5 мин",
                            "Сверка завершена: областей — 0, совпало — 0 байт"}));
}

TEST_F(ReadbackTest, ProgressIsReportedOncePerNewPercentage) {
  addImage("a.bin", "0x10000", std::string(3072, 'a'));
  readHook = [this](const CancelToken&, const std::vector<std::string>& args,
                    const LineFn& onLine) {
    // The percentage is cut to a whole number and reported only when it is new. 0.4% is still 0
    // and stays silent; 5.2% becomes 5, and the byte figure is worked out from that: 3072 * 5 /
    // 100 = 153, not the 160 in esptool's line. "1024 (5 %)" brings nothing new, and the line
    // without a figure is passed over.
    for (const char* line :
         {"Reading from 0x00010000 [>  ]   0.0% 0/3072 bytes... ",
          "\rReading from 0x00010000 [>  ]   0.4% 12/3072 bytes... ",
          "\rReading from 0x00010000 [=> ]   5.2% 160/3072 bytes... ", "1024 (5 %)",
          "no figure on this line", "\rReading from 0x00010000 [===] 100.0% 3072/3072 bytes... "}) {
      onLine(line);
    }
    // The hook replaces the default answer completely, so it has to write the read-back file
    // itself.
    std::ofstream(args.back(), std::ios::binary) << board.at("0x10000");
    return CommandOutput{"", std::nullopt};
  };
  ASSERT_FALSE(verify());
  std::vector<std::string> progress;
  for (const std::string& m : messages("info")) {
    // Only the progress lines contain "%)", which separates them from the other info lines.
    if (m.find("%)") != std::string::npos) progress.push_back(m);
  }
  EXPECT_EQ(progress, (std::vector<std::string>{"a.bin: прочитано 0 из 3072 байт (0%)",
                                                "a.bin: прочитано 153 из 3072 байт (5%)",
                                                "a.bin: прочитано 3072 из 3072 байт (100%)"}));
}

TEST_F(ReadbackTest, DryRunWithTheShippedTargetReadsNothing) {
  // The target comes from the engine's manifest and its image sizes are not known, so the lines
  // below speak of the release and use the length placeholder.
  target = dryRunTarget(opDir + "/firmware", engine->manifest().targets.at(1));
  ASSERT_FALSE(verify(CancelToken(), /*dryRun=*/true));
  EXPECT_TRUE(reads.empty());

  std::vector<std::string> expected = {
      "Начинаю сверку flash: областей — 3, таймаут — 5 мин; размеры будут взяты из "
      "проверенного GitHub Release"};
  // Offsets appear just as the manifest writes them: "0x0000" is not shortened.
  const std::pair<const char*, const char*> images[] = {{"bootloader_s3.bin", "0x0000"},
                                                        {"partitions_s3.bin", "0x8000"},
                                                        {"firmware_s3.bin", "0x10000"}};
  int n = 0;
  for (const auto& [asset, offset] : images) {
    const std::string name = asset;
    expected.push_back("Сверка " + std::to_string(++n) + "/3: " + name + ", область " + offset +
                       ", размер из GitHub Release");
    expected.push_back("esptool --chip esp32s3 --port /dev/ttyUSB0 --after no_reset read_flash " +
                       std::string(offset) + " <размер-из-release> " + opDir + "/readback-" + name);
    expected.push_back("DRY RUN: команда пропущена");
    expected.push_back(name + ": DRY RUN, команда чтения и проверки SHA-256 подготовлена");
  }
  expected.push_back("DRY RUN: сценарий сверки всех областей завершен, областей — 3");
  // No level is given, so command and info lines are compared together, in order.
  EXPECT_EQ(messages(), expected);
  for (const auto& [asset, offset] : images) {
    EXPECT_FALSE(std::filesystem::exists(opDir + "/readback-" + asset));
  }
}

TEST_F(ReadbackTest, FailuresNameTheRegion) {
  // `arrange` runs after the images are added, as it alters `board` or sets the hook. Flipping one
  // bit keeps the size at 300, so only the hash can tell; dropping the last byte leaves 299, and
  // the size is what gets reported.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"one byte differs", [this] { board["0x20000"][100] ^= 0x01; },
       "проверка после записи b.bin (0x20000) не пройдена: неверный SHA-256 readback-b.bin"},
      {"shorter read-back", [this] { board["0x20000"].pop_back(); },
       "проверка после записи b.bin (0x20000) не пройдена: неверный размер readback-b.bin"},
      {"read command fails",
       [this] {
         readHook = [](const CancelToken&, const std::vector<std::string>&, const LineFn&) {
           return CommandOutput{"", Error("exit status 2")};
         };
       },
       "не удалось прочитать область a.bin (0x10000): esptool завершился с ошибкой: exit "
       "status 2"},
      {"read-back file missing",
       [this] {
         // The command claims success but writes nothing, so the failure has to come from looking
         // for the file.
         readHook = [](const CancelToken&, const std::vector<std::string>&, const LineFn&) {
           return CommandOutput{"", std::nullopt};
         };
       },
       "не удалось проверить прочитанный файл a.bin: stat "},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    target.images.clear();
    board.clear();
    readHook = nullptr;
    // The earlier rows leave their read-back files behind, and a leftover a.bin would hide the
    // missing file in the last row.
    std::filesystem::remove(opDir + "/readback-a.bin");
    std::filesystem::remove(opDir + "/readback-b.bin");
    addImage("a.bin", "0x10000", std::string(5000, 'a'));
    addImage("b.bin", "0x20000", std::string(300, 'b'));
    c.arrange();
    Status failed = verify();
    ASSERT_TRUE(failed);
    // Only the beginning is compared, because the last row's message goes on after "stat ".
    EXPECT_EQ(failed->text().substr(0, c.error.size()), c.error);
  }
  // A failed region ends the verification: nothing after it is read.
  EXPECT_EQ(reads.back()[reads.back().size() - 3], "0x10000");
}

TEST_F(ReadbackTest, OwnLimitEndsAHangingRead) {
  rebuild([](EngineOptions& options) { options.verifyLimit = 80ms; });
  addImage("a.bin", "0x10000", "a");
  // The caller's token is not cancelled in this test, so the hook returns only once the
  // verification's own limit ends the token it was given.
  readHook = [](const CancelToken& token, const std::vector<std::string>&, const LineFn&) {
    blockUntilDone(token);
    return CommandOutput{"", token.err()};
  };
  Status failed = verify();
  ASSERT_TRUE(failed);
  // The limit gets its own message, with the duration and the file, in place of the general read
  // failure.
  EXPECT_EQ(failed->text(), "сверка flash превысила общий таймаут 80ms на файле a.bin");
  EXPECT_EQ(messages().front(),
            "Начинаю сверку flash: областей — 1, объем — 1 байт, таймаут — 80ms");
}

TEST_F(ReadbackTest, OperationCancelledDuringARead) {
  addImage("a.bin", "0x10000", "a");
  auto [token, cancel] = CancelToken::withCancel(CancelToken());
  // The hook cancels the caller's token but answers with the error of the token it was handed,
  // which shows that cancelling reaches the running command.
  readHook = [&cancel](const CancelToken& t, const std::vector<std::string>&, const LineFn&) {
    cancel();
    return CommandOutput{"", t.err()};
  };
  Status failed = verify(token);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text(),
            "не удалось прочитать область a.bin (0x10000): esptool завершился с ошибкой: context "
            "canceled");
  // The kind can still be recognised after two layers of text have been put in front of the error.
  EXPECT_TRUE(failed->is(ErrorKind::kCancelled));
}

TEST_F(ReadbackTest, TokenEndingWhileHashingFailsTheRegion) {
  rebuild([](EngineOptions& options) { options.verifyLimit = 1s; });
  addImage("a.bin", "0x10000", "a");
  auto [token, cancel] = CancelToken::withCancel(CancelToken());
  readHook = [this, &cancel](const CancelToken&, const std::vector<std::string>& args,
                             const LineFn&) {
    // The file is complete and correct before the cancel, so neither the command nor the content
    // can be the cause of the failure.
    std::ofstream(args.back(), std::ios::binary) << board.at("0x10000");
    cancel(); // the command itself finished in time
    return CommandOutput{"", std::nullopt};
  };
  Status failed = verify(token);
  ASSERT_TRUE(failed);
  // The text is that of the checking stage and gives the cancellation as the cause, not a wrong
  // hash.
  EXPECT_EQ(failed->text(), "проверка после записи a.bin (0x10000) не пройдена: context canceled");
}

TEST_F(ReadbackTest, ZeroLimitMeansFiveMinutes) {
  // Zero selects the default limit; taken literally, it would end the verification at once.
  rebuild([](EngineOptions& options) { options.verifyLimit = 0ns; });
  ASSERT_FALSE(verify());
  EXPECT_EQ(messages().front(),
            "Начинаю сверку flash: областей — 0, объем — 0 байт, таймаут — 5 мин");
}

// esptool rewrites the bootloader's header on the way to the board; the region then holds
// those bytes, and only those pass.
TEST_F(ReadbackTest, BootloaderRegionIsComparedWithTheHeaderEsptoolWrote) {
  const std::string bootloader =
      testing::espImage(testing::EspImageLayout().header(0x02, 0x20).appendDigest());
  addImage("bootloader.bin", "0x0", bootloader);
  addImage("app.bin", "0x10000", testing::espImage());
  // The expected bytes depend on the chip, the offset, the write arguments and the flash size, so
  // these must be the values the target is verified with.
  const std::string written =
      imageAsWritten(bootloader, "esp32s3", 0x0, target.writeArguments, "16MB");
  // If the header came out unchanged, the two kinds of bytes could not be told apart and the
  // checks below would prove nothing.
  ASSERT_NE(written, bootloader);

  board["0x0"] = written;
  // The application image at 0x10000 is in the same run and matches just as downloaded.
  EXPECT_FALSE(verify());

  // The file as downloaded is not what the board holds after a write.
  board["0x0"] = bootloader;
  Status unpatched = verify();
  ASSERT_TRUE(unpatched);
  EXPECT_EQ(unpatched->text(),
            "проверка после записи bootloader.bin (0x0) не пройдена: неверный SHA-256 "
            "readback-bootloader.bin");

  board["0x0"] = written;
  // One flipped bit in otherwise expected bytes must fail too, with the same message as the
  // unpatched file.
  board["0x0"][200] ^= 0x40;
  Status corrupted = verify();
  ASSERT_TRUE(corrupted);
  EXPECT_EQ(corrupted->text(), unpatched->text());
}

TEST_F(ReadbackTest, BootloaderFileChangedAfterItsCheckIsNotTrusted) {
  const std::string bootloader = testing::espImage();
  addImage("bootloader.bin", "0x0", bootloader);
  // The board holds the right bytes for the original file, so nothing on its side can cause the
  // failure.
  board["0x0"] = imageAsWritten(bootloader, "esp32s3", 0x0, target.writeArguments, "16MB");
  std::string changed = bootloader;
  changed[30] ^= 0x01;
  // The file changes after its SHA-256 was recorded in the target. The expected board content is
  // derived from this file, so its own hash has to be checked before it serves for comparison.
  std::ofstream(target.images[0].path, std::ios::binary | std::ios::trunc) << changed;
  Status failed = verify();
  ASSERT_TRUE(failed);
  // The message names the downloaded file, not the read-back one, which tells this case from a
  // region that was written wrongly.
  EXPECT_EQ(failed->text(),
            "проверка после записи bootloader.bin (0x0) не пройдена: загруженный файл "
            "bootloader.bin изменился после проверки");
}

} // namespace
} // namespace ordelt
