#pragma once
// Read-back verification of a flash: every written region read back and compared.

#include "core/cancel_token.hpp"
#include "core/error.hpp"
#include "device/device_operation.hpp"
#include "device/transfer_rate.hpp"
#include "downloads/firmware_target.hpp"

namespace ordelt {

// Reads every image's region of `target` back into the operation directory and compares size
// and SHA-256 with what was written, under the settings' verifyLimit inside the operation's own
// limit. Reads at `rate` (runTransfer), which a link failure may lower to 115200.
Status verifyReadback(const CancelToken& token, const DeviceOperation& operation,
                      const FirmwareTarget& target, TransferRate& rate);

} // namespace ordelt
