#pragma once
// What every device step of one operation works with; the cancel token travels beside it.

#include "core/clock.hpp"
#include "core/progress.hpp"
#include "device/esptool_runner.hpp"
#include "device/port_opener.hpp"

#include <chrono>
#include <string>

namespace ordelt {

// The device steps' settings. The defaults are the program's; tests shorten the times.
struct DeviceSettings {
  // How the device log capture opens a port.
  PortOpener openPort = defaultPortOpener;
  // The read-back's own limit inside the operation's; zero or less means the built-in 5 minutes.
  std::chrono::nanoseconds verifyLimit{std::chrono::minutes(5)};
  std::chrono::nanoseconds diagnoseCaptureTime{std::chrono::seconds(20)};
  std::chrono::nanoseconds startupCaptureTime{std::chrono::seconds(25)};
};

struct DeviceOperation {
  EsptoolRunner esptool;
  // The port as normalised for this platform.
  std::string port;
  // Where the step's files go.
  std::string operationDir;
  // The manifest's firmware version, named in the dry runs' sample logs and diagnostics.json.
  std::string firmwareVersion;
  // The time of diagnostics.json; empty means the wall clock.
  NowFn now;
  // Receives every line the steps report (the session log and the page); may be empty.
  EmitFn event;
  DeviceSettings settings;

  bool dryRun() const { return esptool.dryRun(); }
  void report(const std::string& level, const std::string& message, int step, int total) const {
    if (event) event(level, message, step, total);
  }
};

} // namespace ordelt
