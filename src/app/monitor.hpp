#pragma once
// The serial monitor's records: the state sent to the page and one open connection. The
// methods that drive it (App::Connect, App::Disconnect, the reader) are in monitor.cpp.

#include "core/clock.hpp"
#include "core/json_writer.hpp"
#include "device/port_claim.hpp"
#include "engine/types.hpp"
#include "platform/serial.hpp"
#include "records/recorded_operation.hpp"
#include "records/session_records.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ordelt {

// Payload of "serial:connection". The closed state is always the all-empty record.
struct ConnectionState {
  bool connected = false;
  std::string device;
  std::int64_t baudRate = 0;
};

JsonObject toJson(const ConnectionState& state);

// Raised once, never reset; any thread may raise it or wait for it.
class OneShotSignal {
 public:
  void raise();
  bool raised() const;
  // True as soon as the signal is raised; false after `timeout` without it.
  bool waitFor(std::chrono::nanoseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

// One open monitor. Owned by App while it is current, and by its reader until the reader ends;
// a close task holds it until its close returns.
struct serialConnection {
  std::unique_ptr<SerialDevice> port; // Close may be called from any thread, more than once
  PortClaim claim;                    // let go once the record is finished
  std::string device;                 // trimmed
  int baudRate = 0;
  std::atomic<bool> stop{false}; // raised by disconnect
  OneShotSignal done;            // raised by the reader when it has finished
  OperationResult operation;     // kind "monitor"; empty without an engine
  WallClock::time_point operationStarted;
  std::optional<RecordedOperation> recorded; // finished and closed with the record
  std::atomic<bool> finished{false};         // the record is finished at most once
};

} // namespace ordelt
