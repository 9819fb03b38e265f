// Chip probe: two read-only esptool commands identify the controller and its flash size, and
// the manifest target that fits is chosen before anything touches the device.
#include "core/text.hpp"
#include "operations/engine.hpp"
#include "platform/build_info.hpp"

#include <array>
#include <re2/re2.h>
#include <string_view>

namespace ordelt {

namespace {

constexpr int kProbeStep = 2;
constexpr int kStepTotal = 5;

struct FlashSizeBytes {
  std::string_view size;
  std::string_view bytes;
};

// Some esptool versions report the flash size only as a byte count.
constexpr std::array<FlashSizeBytes, 2> kFlashSizeBytes{{
    {"4MB", "4194304"},
    {"16MB", "16777216"},
}};

std::string withoutSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != ' ') out += c;
  }
  return out;
}

// The first target in manifest order whose chip is exactly `chip` (case-sensitive).
const FirmwareTarget* firstTargetWithChip(const std::vector<FirmwareTarget>& targets,
                                          std::string_view chip) {
  for (const FirmwareTarget& target : targets) {
    if (target.chip == chip) return &target;
  }
  return nullptr;
}

} // namespace

std::vector<std::string> chipIDArguments(std::string_view port) {
  return {"--chip", "auto", "--port", normalizePortForOS(buildOperatingSystem(), port), "chip_id"};
}

std::vector<std::string> flashIDArguments(std::string_view port) {
  return {"--chip", "auto", "--port", normalizePortForOS(buildOperatingSystem(), port), "flash_id"};
}

bool flashSizeMatches(std::string_view output, std::string_view flashSize) {
  // RE2 never matches a stray non-UTF-8 byte with a negated class, so such a byte beside the
  // size would hide it; as U+FFFD it counts as the non-digit it is.
  const std::string text = withoutSpaces(toValidUtf8(toUpperUnicode(output)));
  const std::string size = withoutSpaces(toUpperUnicode(flashSize));
  // "^" and "$" anchor to the whole text (RE2 is not multi-line by default); the digit guard in
  // front keeps 16MB from counting as 6MB, the letter guard behind keeps 4MBX from counting.
  const RE2 named("(?:^|[^0-9])" + RE2::QuoteMeta(size) + "(?:[^A-Z0-9]|$)");
  if (RE2::PartialMatch(text, named)) return true;
  for (const FlashSizeBytes& entry : kFlashSizeBytes) {
    if (entry.size != size) continue;
    const RE2 bytes("(?:^|[^0-9])" + std::string(entry.bytes) + "(?:[^0-9]|$)");
    return RE2::PartialMatch(text, bytes);
  }
  return false;
}

std::string_view probedChip(std::string_view output) {
  const std::string text = toUpperUnicode(output);
  // "ESP32" is a prefix of "ESP32-S3", so the S3 pass must come first and the plain pass must
  // rule the S3 out; any other ESP32 variant falls to the plain target.
  if (contains(text, "ESP32-S3")) return "esp32s3";
  if (contains(text, "ESP32")) return "esp32";
  return {};
}

Result<FirmwareTarget> operationEngine::probe(const CancelToken& token, const std::string& toolPath,
                                              const std::string& port, bool dryRun) {
  event("info", "Определяю контроллер и размер flash", kProbeStep, kStepTotal);

  const CommandOutput chipOutput = invoke(token, toolPath, chipIDArguments(port), dryRun);
  if (chipOutput.error) return fail(*chipOutput.error);
  const CommandOutput flashOutput = invoke(token, toolPath, flashIDArguments(port), dryRun);
  if (flashOutput.error) return fail(*flashOutput.error);

  const std::string output = chipOutput.output + "\n" + flashOutput.output;
  const std::string_view chip = probedChip(output);
  const FirmwareTarget* chosen =
      chip.empty() ? nullptr : firstTargetWithChip(manifest.targets, chip);
  if (chosen == nullptr) {
    return fail("не удалось безопасно определить поддерживаемое устройство");
  }

  // Dry run reads no device, so its fixed output says nothing about the real flash.
  if (!dryRun && !flashSizeMatches(toUpperUnicode(output), chosen->flashSize)) {
    return fail("размер flash не соответствует " + chosen->name);
  }
  event("success", "Обнаружен " + chosen->name, kProbeStep, kStepTotal);
  return *chosen;
}

} // namespace ordelt
