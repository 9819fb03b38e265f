// Chip probe: two read-only esptool commands identify the controller and its flash size, and
// the manifest target that fits is chosen before anything touches the device.
#include "device/probe.hpp"

#include "core/text.hpp"
#include "device/esptool_commands.hpp"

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

Result<FirmwareTarget> probeDevice(const CancelToken& token, const DeviceOperation& operation,
                                   const std::vector<FirmwareTarget>& targets) {
  const std::string& port = operation.port;
  const bool dryRun = operation.dryRun();
  operation.report("info", "Определяю контроллер и размер flash", kProbeStep, kStepTotal);

  const CommandOutput chipOutput = operation.esptool.invoke(token, chipIDArguments(port));
  if (chipOutput.error) return fail(*chipOutput.error);
  const CommandOutput flashOutput = operation.esptool.invoke(token, flashIDArguments(port));
  if (flashOutput.error) return fail(*flashOutput.error);

  const std::string output = chipOutput.output + "\n" + flashOutput.output;
  const std::string_view chip = probedChip(output);
  const FirmwareTarget* chosen = chip.empty() ? nullptr : firstTargetWithChip(targets, chip);
  if (chosen == nullptr) {
    return fail("не удалось безопасно определить поддерживаемое устройство");
  }

  // Dry run reads no device, so its fixed output says nothing about the real flash.
  if (!dryRun && !flashSizeMatches(toUpperUnicode(output), chosen->flashSize)) {
    return fail(Error("размер flash не соответствует " + chosen->name, ErrorKind::kIntegrity));
  }
  operation.report("success", "Обнаружен " + chosen->name, kProbeStep, kStepTotal);
  return *chosen;
}

} // namespace ordelt
