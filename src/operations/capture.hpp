#pragma once
// Device log capture helpers: the timings of the capture and the verdict on a captured startup
// log. captureSerial itself is a member of operationEngine (engine.hpp).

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
