#pragma once
// How the program opens a serial port: the monitor and the device log capture both go through a
// PortOpener, so tests put one stand-in in place of both, and both read with the same time-out.

#include "core/error.hpp"
#include "platform/serial.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace ordelt {

using PortOpener = std::function<Result<std::unique_ptr<SerialDevice>>(const std::string& name,
                                                                       const SerialMode& mode)>;

// How long one read waits for bytes before it returns none.
inline constexpr std::chrono::milliseconds kSerialReadTimeout{200};

// The platform's serial ports.
Result<std::unique_ptr<SerialDevice>> defaultPortOpener(const std::string& name,
                                                        const SerialMode& mode);

// A port opened by `opener` and set to kSerialReadTimeout. When it fails, `port` is empty and
// one of the errors says why: the opener's own ("no port opener is set" when `opener` is empty),
// or the time-out's, after which the port is closed again.
struct PortOpening {
  std::unique_ptr<SerialDevice> port;
  Status openFailed;
  Status setupFailed;
};
PortOpening openForReading(const PortOpener& opener, const std::string& name,
                           const SerialMode& mode);

} // namespace ordelt
