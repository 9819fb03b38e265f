// The readers of esptool's output: readProgressPercent on every line, flashSizeMatches with a
// flash size taken from the input's front, probedChip and isLinkFailure on the whole output.
// Checked: a percentage is a whole number from 0 to 100 that the line shows before a "%"; a size
// printed in esptool's own words always matches; the chip found agrees with what the text
// names; a link failure is only ever found in esptool's final message, and the last such
// message decides.
#include "core/text.hpp"
#include "engine/engine.hpp"
#include "fuzz_support.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ordelt {
namespace {

std::string asciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

void checkProgress(std::string_view line) {
  const auto [percent, found] = readProgressPercent(line);
  if (!found) {
    require(percent == 0, "no percentage but a value", line);
    return;
  }
  require(percent >= 0 && percent <= 100, "a percentage outside 0..100", line);
  const std::size_t at = line.find(std::to_string(percent));
  require(at != std::string_view::npos && line.find('%', at) != std::string_view::npos,
          "a percentage the line does not show", line);
}

void checkFlashSize(std::string_view output, const std::string& flashSize) {
  (void)flashSizeMatches(output, flashSize);
  // Sizes come from the manifest, which the JSON reader only lets through as valid UTF-8.
  if (!isWellFormedUtf8(flashSize)) return;
  require(flashSizeMatches("Detected flash size: " + flashSize, flashSize),
          "a size in esptool's own words does not match", flashSize);
  // Lines end in "\n" or not depending on where the output was cut; that must not matter. A
  // size of spaces alone is empty once spaces are dropped, and then the line break itself
  // passes for the guard around it; the manifest has no such size.
  if (flashSize.find('\n') == std::string::npos &&
      flashSize.find_first_not_of(' ') != std::string::npos) {
    require(flashSizeMatches(output, flashSize) ==
                flashSizeMatches(std::string(output) + "\n", flashSize),
            "a trailing line break changed the verdict", output);
  }
}

void checkChip(std::string_view output) {
  const std::string_view chip = probedChip(output);
  require(chip.empty() || chip == "esp32" || chip == "esp32s3", "an unknown chip name", chip);
  const std::string upper = asciiUpper(output);
  if (upper.find("ESP32-S3") != std::string::npos) {
    require(chip == "esp32s3", "an ESP32-S3 is not recognised", output);
  } else if (upper.find("ESP32") != std::string::npos) {
    require(!chip.empty(), "an ESP32 is not recognised", output);
  }
  if (chip == "esp32s3") {
    require(contains(toUpperUnicode(output), "ESP32-S3"), "an S3 found in a text without one",
            output);
  }
}

void checkLinkFailure(const std::string& output) {
  if (isLinkFailure(output)) {
    require(output.find("A fatal error occurred: ") != std::string::npos,
            "a link failure without esptool's message", output);
  }
  require(!isLinkFailure(output + "\nA fatal error occurred: Wrong --chip argument?\n"),
          "an earlier message outweighs the last one", output);
  require(isLinkFailure(output + "\nA fatal error occurred: Serial data stream stopped: "
                                 "Possible serial noise or corruption.\n"),
          "the last message does not decide", output);
}

} // namespace
} // namespace ordelt

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ordelt;
  FuzzedDataProvider input(data, size);
  const std::string flashSize = input.ConsumeRandomLengthString(16);
  const std::string output = input.ConsumeRemainingBytesAsString();

  std::size_t start = 0;
  for (;;) {
    const std::size_t feed = output.find('\n', start);
    checkProgress(std::string_view(output).substr(
        start, feed == std::string::npos ? std::string::npos : feed - start));
    if (feed == std::string::npos) break;
    start = feed + 1;
  }
  checkFlashSize(output, flashSize);
  checkChip(output);
  checkLinkFailure(output);
  return 0;
}
