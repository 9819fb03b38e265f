#pragma once
// The startup check: reset, start-up log, verdict.

#include "core/cancel_token.hpp"
#include "core/error.hpp"
#include "device/device_operation.hpp"

#include <string>

namespace ordelt {

// Resets the board and records its start-up log into startup-serial.txt of the operation
// directory for the settings' startupCaptureTime, then judges it: exactly one start, its
// separator, no failure line. Inside a flash the check is the last step; on its own it spreads
// over steps 2-4. Returns the summary, also reported as the closing "success" line.
Result<std::string> checkStartup(const CancelToken& token, const DeviceOperation& operation,
                                 bool insideFlash);

} // namespace ordelt
