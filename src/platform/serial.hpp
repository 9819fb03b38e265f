#pragma once
// Serial ports by name: open with a baud rate (up to 4,000,000, non-standard rates included),
// 8N1, optional explicit initial DTR/RTS; read with a time-out; modem lines; close.
// Works on USB-serial devices and on pseudo-terminals (a modem-line request a pseudo-terminal
// cannot honour is not an error).
//
// Threads: one reader at a time; Close may be called from another thread and makes a Read in
// progress return promptly with an error. Close is idempotent.

#include "core/error.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace ordelt {

// The minimal port interface the operations and the monitor use.
class serialPort {
 public:
  virtual ~serialPort() = default;
  virtual Status Close() = 0;
  // Returns after at most the read time-out: no bytes and no error when nothing arrived.
  virtual std::pair<std::size_t, Status> Read(char* buffer, std::size_t size) = 0;
  virtual Status SetDTR(bool level) = 0;
  virtual Status SetRTS(bool level) = 0;
};

struct SerialMode {
  int baudRate = 115200;
  // Unset: the line is asserted on open, as serial libraries do by default.
  std::optional<bool> initialDTR;
  std::optional<bool> initialRTS;
};

// A port of the platform layer, with its read time-out settable.
class SerialDevice : public serialPort {
 public:
  virtual Status SetReadTimeout(std::chrono::milliseconds timeout) = 0;
};

Result<std::unique_ptr<SerialDevice>> openSerialDevice(const std::string& name,
                                                       const SerialMode& mode);

} // namespace ordelt
