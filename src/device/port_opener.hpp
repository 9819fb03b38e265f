#pragma once
// The program-wide way to open a port for the device log capture: 115200 baud is asked for by
// the capture; the shipped opener uses the library defaults (8N1, DTR and RTS asserted) and a
// 200 ms read time-out.

#include "core/error.hpp"
#include "platform/serial.hpp"

#include <functional>
#include <memory>
#include <string>

namespace ordelt {

using PortOpener =
    std::function<Result<std::unique_ptr<serialPort>>(const std::string& name, int baudRate)>;

inline constexpr std::chrono::milliseconds kSerialReadTimeout{200};

// Opens the port; sets the read time-out, closing the port again if that fails.
Result<std::unique_ptr<serialPort>> defaultPortOpener(const std::string& name, int baudRate);

} // namespace ordelt
