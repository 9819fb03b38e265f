/*
 * Checks how a connected board is matched to a firmware target from what esptool prints. The
 * fixture builds a real engine whose run callback answers from a script and whose emit callback
 * records each reported line, so no process is started. A test sets the targets and the script
 * first, then calls probe, which hands the engine's device operation and manifest targets to
 * probeDevice. Calls, events and scripts live in the fixture and outlast a rebuilt engine, so a
 * test that loops has to clear what it compares. Argument building, chip recognition and size
 * matching are also checked directly, without the engine.
 */
#include "core/text.hpp"
#include "device/probe.hpp"
#include "engine/engine.hpp"
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ordelt {
namespace {

namespace fs = std::filesystem;

// Calls must carry this full path, while the reported command lines show only "esptool".
const char* kTool = "/opt/tools/esptool";
const char* kPort = "/dev/ttyUSB0";

// The two empty braces are the write arguments and the images, which play no part in choosing a
// target.
FirmwareTarget target(std::string id, std::string name, std::string chip, std::string flashSize) {
  return FirmwareTarget{
      std::move(id), std::move(name), std::move(chip), std::move(flashSize), {}, {}};
}

// These two must stay above kChoiceCases, which copies them: objects at namespace scope in one
// file are initialised in the order of their definitions.
const FirmwareTarget kEsp32 = target("esp32-devkit1", "ESP32 DEVKIT1, 4 MB", "esp32", "4MB");
const FirmwareTarget kEsp32s3 = target("esp32s3-wt32", "WT32-SC01 Plus, 16 MB", "esp32s3", "16MB");

// A step of 0 marks a line outside the numbered steps, such as a command line.
struct RecordedEvent {
  std::string level;
  std::string message;
  int step;
  int total;
};

// Output and error are independent, so a command can print something and still fail.
struct ScriptedCommand {
  std::string output; // lines joined by "\n", without the last line end
  std::optional<std::string> error;
};

// The engine with a scripted esptool: outputs are looked up by the command (chip_id or
// flash_id, the last argument); every call and every reported line is recorded.
class ProbeTest : public ::testing::Test {
 protected:
  // dir_ is set first because useTargets passes it on as the session root.
  void SetUp() override {
    dir_ = tmp_.path();
    useTargets({kEsp32, kEsp32s3});
  }

  // Makes the engine anew with a manifest of `targets`.
  void useTargets(std::vector<FirmwareTarget> targets) {
    // Only the engine is replaced here; scripts, recorded calls and events carry over from the
    // previous one.
    EngineOptions options;
    options.sessionRoot = dir_.string();
    options.manifest.emplace();
    options.manifest->schema = 1;
    options.manifest->targets = std::move(targets);
    options.emit = [this](const std::string& level, const std::string& message, int step,
                          int total) {
      events_.push_back({level, message, step, total});
    };
    options.run = [this](const CancelToken& token, const std::string& program,
                         const std::vector<std::string>& args,
                         const EnvironmentEntries& environment, const LineFn& onLine) {
      // The call is recorded before the token is looked at, so a command asked for with an ended
      // token still counts as one call.
      calls_.push_back({program, args});
      // The probe talks to the ROM loader at its own rate: no ESPTOOL_BAUD from the program.
      EXPECT_TRUE(environment.empty());
      if (auto err = token.err()) return CommandOutput{"", err};
      // An unscripted command gets a fresh empty entry from the map and so behaves as one that
      // succeeds and prints nothing.
      const ScriptedCommand& cmd = script_[args.empty() ? "" : args.back()];
      CommandOutput out;
      if (!cmd.output.empty()) {
        // The condition uses <= so that the text after the last "\n" is delivered too: for "A\nB"
        // the passes start at 0 and 2, and pos becomes 4, past the size of 3. A final "\n" would
        // therefore add an empty line, and the check outside the loop spares an empty output the
        // same.
        for (std::size_t pos = 0; pos <= cmd.output.size();) {
          std::size_t end = cmd.output.find('\n', pos);
          if (end == std::string::npos) end = cmd.output.size();
          const std::string line = cmd.output.substr(pos, end - pos);
          out.output += line + "\n";
          if (onLine) onLine(line);
          pos = end + 1;
        }
      }
      // The lines already gathered are returned together with the error.
      if (cmd.error) out.error = Error(*cmd.error);
      return out;
    };
    engine_ = std::make_unique<operationEngine>(std::move(options));
  }

  // Passes the engine's own manifest targets, so whatever useTargets set last is what the probe
  // chooses from.
  Result<FirmwareTarget> probe(const CancelToken& token, const std::string& tool, bool dryRun) {
    return probeDevice(token, engine_->deviceOperation(tool, dryRun, kPort, dir_.string()),
                       engine_->manifest().targets);
  }

  void script(std::string chipOutput, std::string flashOutput) {
    script_["chip_id"] = {std::move(chipOutput), std::nullopt};
    script_["flash_id"] = {std::move(flashOutput), std::nullopt};
  }

  // Command lines are reported with step 0 and drop out here, which leaves the lines that belong
  // to a numbered step.
  std::vector<RecordedEvent> steppedEvents() const {
    std::vector<RecordedEvent> out;
    for (const auto& e : events_) {
      if (e.step > 0) out.push_back(e);
    }
    return out;
  }

  struct Call {
    std::string program;
    std::vector<std::string> args;
  };

  // Members are destroyed in reverse order, so the temporary folder, declared first, outlives the
  // engine that works in it.
  testing::TempDir tmp_;
  fs::path dir_;
  std::unique_ptr<operationEngine> engine_;
  std::map<std::string, ScriptedCommand> script_;
  std::vector<Call> calls_;
  std::vector<RecordedEvent> events_;
};

TEST(ProbeArguments, ChipAndFlashCommandsAreReadOnlyAutoDetection) {
  // The command name has to stay last, since the fixture's script is looked up by the last
  // argument.
  EXPECT_EQ(chipIDArguments(kPort),
            (std::vector<std::string>{"--chip", "auto", "--port", kPort, "chip_id"}));
  EXPECT_EQ(flashIDArguments(kPort),
            (std::vector<std::string>{"--chip", "auto", "--port", kPort, "flash_id"}));
}

TEST(ProbedChip, NamesTheChipTheOutputMentions) {
  struct Case {
    const char* output;
    const char* chip;
  };
  // There are three possible answers here. An S3 mention wins over a plain ESP32 even when the
  // plain name comes first, as in the third row. Other members of the family, such as ESP32-S2,
  // give "esp32", and so does "ESP32 S3", where a space stands in place of the dash. ESP8266EX
  // does not contain "ESP32" and gives an empty string.
  const Case cases[] = {
      {"Chip is ESP32-S3 (QFN56) (revision v0.2)", "esp32s3"},
      {"Chip type:          ESP32-S3 (QFN56) (revision v0.2)", "esp32s3"},
      {"Detecting chip type... ESP32\nChip is ESP32-S3 (QFN56)", "esp32s3"},
      {"Chip is ESP32-D0WD-V3 (revision v3.1)", "esp32"},
      {"chip is esp32-s3", "esp32s3"},
      {"Chip is ESP32-S2", "esp32"},
      {"Chip is ESP32 S3", "esp32"},
      {"Chip is ESP8266EX", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(probedChip(c.output), c.chip);
  }
}

TEST(ProbeArguments, PortIsNormalisedForThisPlatform) {
  // Index 3 is the value after "--port"; spaces and tabs around it are stripped.
  EXPECT_EQ(chipIDArguments("  /dev/ttyACM1\t")[3], "/dev/ttyACM1");
  EXPECT_EQ(flashIDArguments(" /dev/ttyACM1 ")[3], "/dev/ttyACM1");
}

TEST_F(ProbeTest, RunsChipThenFlashCommandWithTheToolPath) {
  script("Chip is ESP32-S3 (QFN56) (revision v0.2)", "Detected flash size: 16MB");
  auto chosen = probe(CancelToken(), kTool, false);
  ASSERT_TRUE(chosen.has_value()) << chosen.error().text();
  // The size is asserted, not just expected, because the lines below index into the list.
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].program, kTool);
  EXPECT_EQ(calls_[0].args,
            (std::vector<std::string>{"--chip", "auto", "--port", kPort, "chip_id"}));
  EXPECT_EQ(calls_[1].program, kTool);
  EXPECT_EQ(calls_[1].args,
            (std::vector<std::string>{"--chip", "auto", "--port", kPort, "flash_id"}));
}

// Exactly one of the two expected fields is filled in each row, and the empty error is what marks
// a row as a success.
struct ChoiceCase {
  const char* name;
  const char* chipOutput;
  const char* flashOutput;
  std::vector<FirmwareTarget> targets;
  const char* expectedId;    // empty when the probe must fail
  const char* expectedError; // empty when the probe must succeed
};

// One text covers an unknown chip, empty output and a chip without a target; only a wrong flash
// size has a message of its own.
const char* kNoDevice = "не удалось безопасно определить поддерживаемое устройство";

// The chip picks the target and the flash size then only confirms it. In "ESP32 board with larger
// flash" the chip gives "esp32" and so the 4MB target; the reported 16MB does not fit and the
// probe fails, although the S3 target in the list has 16MB. Manifest chips are compared exactly,
// so "ESP32" in capitals matches nothing, while sizes tolerate an inner space. In the byte count
// row, 4194304 is 4 * 1024 * 1024.
const ChoiceCase kChoiceCases[] = {
    {"old-style S3 line",
     "Chip is ESP32-S3 (QFN56) (revision v0.2)",
     "Detected flash size: 16MB",
     {kEsp32, kEsp32s3},
     "esp32s3-wt32",
     ""},
    {"new-style S3 line",
     "Chip type:          ESP32-S3 (QFN56) (revision v0.2)",
     "Detected flash size: 16MB",
     {kEsp32, kEsp32s3},
     "esp32s3-wt32",
     ""},
    {"S3 with plain target listed first",
     "Detecting chip type... ESP32\nChip is ESP32-S3 (QFN56) (revision v0.2)",
     "Detected flash size: 16MB",
     {kEsp32, kEsp32s3},
     "esp32s3-wt32",
     ""},
    {"S3 with S3 target listed first",
     "Detecting chip type... ESP32\nChip is ESP32-S3 (QFN56) (revision v0.2)",
     "Detected flash size: 16MB",
     {kEsp32s3, kEsp32},
     "esp32s3-wt32",
     ""},
    {"lower-case output",
     "chip is esp32-s3",
     "detected flash size: 16 mb",
     {kEsp32, kEsp32s3},
     "esp32s3-wt32",
     ""},
    {"plain ESP32",
     "Chip is ESP32-D0WD-V3 (revision v3.1)",
     "Detected flash size: 4MB",
     {kEsp32s3, kEsp32},
     "esp32-devkit1",
     ""},
    {"ESP32-C3 falls to the plain target",
     "Chip is ESP32-C3 (QFN32) (revision v0.4)",
     "Detected flash size: 4MB",
     {kEsp32s3, kEsp32},
     "esp32-devkit1",
     ""},
    {"a target of another chip is never chosen",
     "Chip is ESP32-C3 (QFN32) (revision v0.4)",
     "Detected flash size: 4MB",
     {target("c3", "C3 board", "esp32c3", "4MB"), kEsp32},
     "esp32-devkit1",
     ""},
    {"flash size as a byte count",
     "Chip is ESP32-D0WD-V3",
     "Detected flash size: 4194304",
     {kEsp32},
     "esp32-devkit1",
     ""},
    {"two S3 targets: the first wins",
     "Chip is ESP32-S3",
     "Detected flash size: 16MB",
     {target("s3-first", "First", "esp32s3", "16MB"),
      target("s3-second", "Second", "esp32s3", "16MB")},
     "s3-first",
     ""},
    {"manifest size with an inner space",
     "Chip is ESP32-D0WD-V3",
     "Detected flash size: 4MB",
     {target("spaced", "Spaced", "esp32", "4 MB")},
     "spaced",
     ""},
    {"manifest chip in capitals never matches",
     "Chip is ESP32-D0WD-V3",
     "Detected flash size: 4MB",
     {target("caps", "Caps", "ESP32", "4MB")},
     "",
     kNoDevice},
    {"manifest S3 chip in capitals never matches",
     "Chip is ESP32-S3",
     "Detected flash size: 16MB",
     {target("caps", "Caps", "ESP32S3", "16MB"), kEsp32},
     "",
     kNoDevice},
    {"S3 board without S3 target does not fall back",
     "Chip is ESP32-S3",
     "Detected flash size: 16MB",
     {kEsp32},
     "",
     kNoDevice},
    {"unknown chip",
     "Chip is ESP8266EX",
     "Detected flash size: 4MB",
     {kEsp32, kEsp32s3},
     "",
     kNoDevice},
    {"empty output", "", "", {kEsp32, kEsp32s3}, "", kNoDevice},
    {"ESP32 board with larger flash",
     "Chip is ESP32-D0WD-V3 (revision v3.1)",
     "Detected flash size: 16MB",
     {kEsp32, kEsp32s3},
     "",
     "размер flash не соответствует ESP32 DEVKIT1, 4 MB"},
    {"S3 board with smaller flash",
     "Chip is ESP32-S3",
     "Detected flash size: 4MB",
     {kEsp32, kEsp32s3},
     "",
     "размер flash не соответствует WT32-SC01 Plus, 16 MB"},
};

TEST_F(ProbeTest, ChoosesTheTargetByChipAndFlashSize) {
  for (const ChoiceCase& c : kChoiceCases) {
    SCOPED_TRACE(c.name);
    // Each row needs its own engine because the targets are part of the options the engine is
    // built from.
    useTargets(c.targets);
    script(c.chipOutput, c.flashOutput);
    // Events outlive the rebuilt engine; without this, a success line from an earlier row would
    // fail the check for rows that expect an error.
    events_.clear();
    auto chosen = probe(CancelToken(), kTool, false);
    if (*c.expectedError == '\0') {
      ASSERT_TRUE(chosen.has_value()) << chosen.error().text();
      EXPECT_EQ(chosen->id, c.expectedId);
      ASSERT_FALSE(steppedEvents().empty());
      EXPECT_EQ(steppedEvents().back().message, "Обнаружен " + chosen->name);
    } else {
      // The streamed id is evaluated only if the assertion fails, which is exactly when there is a
      // target to read it from.
      ASSERT_FALSE(chosen.has_value()) << chosen->id;
      EXPECT_EQ(chosen.error().text(), c.expectedError);
      for (const auto& e : events_)
        EXPECT_NE(e.level, "success");
    }
  }
}

TEST_F(ProbeTest, ReturnsACopyOfTheWholeTarget) {
  // Starts from a normal target and fills the fields the choice does not look at; a probe that
  // rebuilt its result from id, chip and size would lose them.
  FirmwareTarget full = kEsp32s3;
  full.writeArguments = {"--flash_mode", "dio"};
  full.images = {FirmwareImage{"0x0", "bootloader.bin", "", 0, ""}};
  useTargets({full});
  script("Chip is ESP32-S3", "Detected flash size: 16MB");
  auto chosen = probe(CancelToken(), kTool, false);
  ASSERT_TRUE(chosen.has_value()) << chosen.error().text();
  EXPECT_EQ(chosen->writeArguments, full.writeArguments);
  ASSERT_EQ(chosen->images.size(), 1u);
  EXPECT_EQ(chosen->images[0].asset, "bootloader.bin");
}

TEST_F(ProbeTest, ReportsStepTwoOfFiveAroundTheCommands) {
  script("Chip is ESP32-S3 (QFN56) (revision v0.2)", "Detected flash size: 16MB");
  auto chosen = probe(CancelToken(), kTool, false);
  ASSERT_TRUE(chosen.has_value()) << chosen.error().text();

  ASSERT_GE(events_.size(), 2u);
  EXPECT_EQ(events_.front().level, "info");
  EXPECT_EQ(events_.front().message, "Определяю контроллер и размер flash");
  EXPECT_EQ(events_.back().level, "success");
  EXPECT_EQ(events_.back().message, "Обнаружен WT32-SC01 Plus, 16 MB");

  const auto stepped = steppedEvents();
  // Just the opening and the closing line carry a step; the commands between them do not.
  ASSERT_EQ(stepped.size(), 2u);
  for (const auto& e : stepped) {
    EXPECT_EQ(e.step, 2);
    EXPECT_EQ(e.total, 5);
  }
  // The command lines come between the two stepped lines, chip before flash.
  std::vector<std::string> commands;
  for (const auto& e : events_) {
    if (e.level == "command") commands.push_back(e.message);
  }
  // The tool was given as a full path, but these lines show only its file name.
  EXPECT_EQ(commands, (std::vector<std::string>{
                          "esptool --chip auto --port /dev/ttyUSB0 chip_id",
                          "esptool --chip auto --port /dev/ttyUSB0 flash_id",
                      }));
}

TEST_F(ProbeTest, DryRunRunsNothingAndSkipsTheSizeCheck) {
  // The S3 target claims 4MB while the dry-run text says 16MB: dry run must not compare.
  FirmwareTarget small = kEsp32s3;
  small.flashSize = "4MB";
  useTargets({kEsp32, small});
  // No script is set: the chip and flash text of a dry run comes from the program itself and names
  // an S3, which is why the second target is chosen.
  auto chosen = probe(CancelToken(), "esptool", true);
  ASSERT_TRUE(chosen.has_value()) << chosen.error().text();
  EXPECT_EQ(chosen->id, "esp32s3-wt32");
  EXPECT_TRUE(calls_.empty());
  ASSERT_FALSE(events_.empty());
  // The "16 MB" here is part of the target's name; its flashSize was changed to 4MB above.
  EXPECT_EQ(events_.back().message, "Обнаружен WT32-SC01 Plus, 16 MB");
}

TEST_F(ProbeTest, DryRunWithoutAnS3TargetFails) {
  // With only a plain target the dry run's S3 has nothing to match, and it fails with the same
  // text as a real S3 board would.
  useTargets({kEsp32});
  auto chosen = probe(CancelToken(), "esptool", true);
  ASSERT_FALSE(chosen.has_value());
  EXPECT_EQ(chosen.error().text(), kNoDevice);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ProbeTest, DryRunWithEndedTokenReturnsTheTokensError) {
  auto [token, cancel] = CancelToken::withCancel(CancelToken());
  // The token ends before the probe starts. A dry run does not reach the run callback, so the
  // error cannot come from the token check there.
  cancel();
  auto chosen = probe(token, "esptool", true);
  ASSERT_FALSE(chosen.has_value());
  EXPECT_TRUE(chosen.error().is(ErrorKind::kCancelled)) << chosen.error().text();
}

TEST_F(ProbeTest, FailingChipCommandStopsBeforeTheFlashCommand) {
  script_["chip_id"] = {"A fatal error occurred: Failed to connect", "exit status 2"};
  // The flash command is given a good answer so that, if the chip failure were ignored, the probe
  // would go on and the call count would be 2.
  script_["flash_id"] = {"Detected flash size: 16MB", std::nullopt};
  auto chosen = probe(CancelToken(), kTool, false);
  ASSERT_FALSE(chosen.has_value());
  EXPECT_EQ(chosen.error().text(), "esptool завершился с ошибкой: exit status 2");
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].args.back(), "chip_id");
  for (const auto& e : events_)
    EXPECT_NE(e.level, "success");
}

TEST_F(ProbeTest, FailingFlashCommandEndsTheProbe) {
  script_["chip_id"] = {"Chip is ESP32-S3", std::nullopt};
  // The chip command succeeds here, so both commands are called and the error text is that of the
  // second.
  script_["flash_id"] = {"", "exit status 1"};
  auto chosen = probe(CancelToken(), kTool, false);
  ASSERT_FALSE(chosen.has_value());
  EXPECT_EQ(chosen.error().text(), "esptool завершился с ошибкой: exit status 1");
  EXPECT_EQ(calls_.size(), 2u);
}

TEST_F(ProbeTest, CancelledTokenKeepsItsKindThroughTheWrapping) {
  auto [token, cancel] = CancelToken::withCancel(CancelToken());
  cancel();
  auto chosen = probe(token, kTool, false);
  ASSERT_FALSE(chosen.has_value());
  EXPECT_TRUE(chosen.error().is(ErrorKind::kCancelled)) << chosen.error().text();
  // The chip command is asked for and returns the token's error; the flash command is not tried
  // after it. The kind survives although the probe puts its own text around that error.
  EXPECT_EQ(calls_.size(), 1u);
}

struct SizeCase {
  const char* output;
  const char* flashSize;
  bool matches;
};

// A size counts only when it stands alone: "6MB" is not found inside "16MB", nor "4MB" in "4MBX".
// The same holds for byte counts: 41943040 begins with 4194304, but the extra digit rules it out.
// Letter case and spaces are ignored on both sides. Byte counts are recognised for 4MB and 16MB,
// whereas 8388608 is not taken as 8MB.
const SizeCase kSizeCases[] = {
    {"Detected flash size: 16MB", "16MB", true},
    {"detected flash size: 16 mb", "16MB", true},
    {"Detected flash size: 16MB", "4MB", false},
    {"Detected flash size: 16MB", "6MB", false},
    {"Detected flash size: 4MBX", "4MB", false},
    {"Detected flash size: 4MB\nHard resetting via RTS pin...", "4MB", true},
    {"4MB", "4MB", true},
    {"Flash bytes 4194304", "4MB", true},
    {"Flash bytes 41943040", "4MB", false},
    {"Flash bytes 16777216", "16MB", true},
    {"Detected flash size: 4MB", "4 MB", true},
    {"Detected flash size: 4MB", "4mb", true},
    {"Detected flash size: 8MB", "8MB", true},
    {"Flash bytes 8388608", "8MB", false},
    // Only the space is removed: a tab inside "4\tMB" still separates the number from the unit.
    {"Detected flash size: 4\tMB", "4MB", false},
    // Special characters in the size are taken literally.
    {"Detected flash size: 4MB", "4.B", false},
    {"Detected flash size: 4.B", "4.B", true},
    // A stray byte that is not UTF-8 still separates the size from its neighbours.
    {"Detected flash size: 16MB\xff", "16MB", true},
    {"bytes:\xff"
     "4194304\xfe",
     "4MB", true},
};

TEST(FlashSizeMatches, ReadsTheSizeFromTheOutput) {
  for (const SizeCase& c : kSizeCases) {
    // Several rows share the same output, so the trace needs the size as well to identify one.
    SCOPED_TRACE(std::string(c.output) + " / " + c.flashSize);
    EXPECT_EQ(flashSizeMatches(c.output, c.flashSize), c.matches);
  }
}

} // namespace
} // namespace ordelt
