#pragma once
// The chip probe: which manifest target the connected board is.

#include "core/cancel_token.hpp"
#include "core/error.hpp"
#include "device/device_operation.hpp"
#include "downloads/firmware_target.hpp"

#include <vector>

namespace ordelt {

// Runs esptool's chip_id and flash_id on the operation's port and chooses the first of
// `targets` whose chip is the probed one and, outside a dry run, whose flash size the output
// shows. Reports step 2 before and, on success, "Обнаружен <name>" after.
Result<FirmwareTarget> probeDevice(const CancelToken& token, const DeviceOperation& operation,
                                   const std::vector<FirmwareTarget>& targets);

} // namespace ordelt
