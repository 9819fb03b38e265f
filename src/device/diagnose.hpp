#pragma once
// Diagnostics that write nothing to flash: the device log, the service regions, a description.

#include "core/cancel_token.hpp"
#include "core/error.hpp"
#include "device/device_operation.hpp"
#include "downloads/firmware_target.hpp"

namespace ordelt {

// Captures the device log into diagnostics-serial.txt for the settings' diagnoseCaptureTime,
// reads the partition table and otadata into diagnostics-<region>.bin and writes
// diagnostics.json, all in the operation directory; reports steps 3 and 4.
Status diagnose(const CancelToken& token, const DeviceOperation& operation,
                const FirmwareTarget& target);

} // namespace ordelt
