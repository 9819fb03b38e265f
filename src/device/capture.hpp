#pragma once
// Device log capture: the device's serial output recorded into a file and passed on line by
// line; its timings and the verdict on a captured log.

#include "core/cancel_token.hpp"
#include "core/error.hpp"
#include "core/progress.hpp"
#include "device/port_opener.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace ordelt {

// Every port read asks for at most this many bytes.
inline constexpr std::size_t kCaptureReadBufferBytes = 4096;
// The capture always opens its port at this rate.
inline constexpr int kCaptureBaudRate = 115200;
// Pause before the next attempt after a failed open.
inline constexpr std::chrono::milliseconds kCaptureReopenPause{300};
// How long RTS stays asserted (with DTR released) to reset the board.
inline constexpr std::chrono::milliseconds kCaptureResetPulse{100};

// Records the device's output for `duration` into a new file at `capturePath` (which must
// not exist yet), following the port through losses; every open goes through `openPort` (empty
// means defaultPortOpener). Lines and the capture's own status messages go to `onLine` on the
// calling thread. Bytes the file cannot take end the capture at once with the write's error
// ("write <capturePath>: No space left on device"); what the file holds by then stays.
Status captureSerial(const CancelToken& token, const PortOpener& openPort, const std::string& port,
                     std::chrono::nanoseconds duration, bool reset, const std::string& capturePath,
                     const LineFn& onLine);

// True when any of `fragments` occurs in `text` (plain, case-sensitive); an empty fragment
// always occurs.
bool containsAny(std::string_view text, const std::vector<std::string_view>& fragments);

// True when some line of `log` shows a firmware failure (panic, watchdog, brownout, an
// ESP_ERR_ code, ...). A CAN frame send time-out line is excused. Safe from any thread.
bool firmwareLogHasFailure(std::string_view log);

// The failure of a capture that never had its port open: "не удалось открыть <port> за
// <duration rounded to whole seconds, short notation>: <last problem>".
std::string captureOpenFailureText(const std::string& port, std::chrono::nanoseconds duration,
                                   const std::string& lastProblem);

} // namespace ordelt
