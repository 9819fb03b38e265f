#pragma once
// The one retry of a transfer at the ROM's 115200 after the link did not hold at the faster rate.

#include "core/cancel_token.hpp"
#include "device/command_runner.hpp"
#include "device/device_operation.hpp"
#include "device/transfer_rate.hpp"

#include <string>
#include <vector>

namespace ordelt {

// The operation's esptool command at `rate`. A command that fails at a faster rate with one of
// esptool's link-failure messages runs once more, whole, at 115200 after a warning line, and
// `rate` stays at 115200 for the rest of the operation. Never repeats a command whose token
// ended, one at the user's own rate, or one that failed for another reason.
CommandOutput runTransfer(const CancelToken& token, const DeviceOperation& operation,
                          const std::vector<std::string>& args, TransferRate& rate,
                          const LineFn& onLine);

} // namespace ordelt
