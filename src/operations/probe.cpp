// Chip probe: two read-only esptool commands identify the controller and its flash size, and
// the manifest target that fits is chosen before anything touches the device.
#include "core/text.hpp"
#include "device/esptool_commands.hpp"
#include "operations/engine.hpp"

#include <string_view>

namespace ordelt {

namespace {

constexpr int kProbeStep = 2;
constexpr int kStepTotal = 5;

// The first target in manifest order whose chip is exactly `chip` (case-sensitive).
const FirmwareTarget* firstTargetWithChip(const std::vector<FirmwareTarget>& targets,
                                          std::string_view chip) {
  for (const FirmwareTarget& target : targets) {
    if (target.chip == chip) return &target;
  }
  return nullptr;
}

} // namespace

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
      chip.empty() ? nullptr : firstTargetWithChip(manifest_.targets, chip);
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
