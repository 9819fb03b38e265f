// Diagnostics that write nothing to flash: the device log, the service regions and a short
// description of the board.
#include "device/diagnose.hpp"

#include "core/json_writer.hpp"
#include "device/capture.hpp"
#include "device/esptool_commands.hpp"
#include "platform/calendar_time.hpp"
#include "platform/file_system.hpp"

#include <cstdio>

namespace ordelt {

namespace {

// Gathers a picture of the board into the operation directory without writing to its flash: first
// the log, then two flash regions through esptool, then a JSON description. diagnose runs the
// steps in that order and returns at the first failure, leaving the files written so far in place.
// The description comes last, so it is written only after the log and both reads succeeded.
struct ServiceRegion {
  const char* name;
  const char* offset;
  const char* length;
};

// Read in this order; the texts go to esptool as they stand.
constexpr ServiceRegion kServiceRegions[] = {
    {"partition-table", "0x8000", "0xC00"},
    {"otadata", "0xE000", "0x2000"},
};

// Zero padding keeps the width fixed: month 4, day 5 at 6:07:08 gives "-04-05T06:07:08Z" after the
// year, 20 characters in all for a four-digit year.
std::string utcStamp(WallClock::time_point t) {
  const CalendarTime p = utcCalendarTime(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", p.year, p.month, p.day, p.hour,
                p.minute, p.second);
  return buf;
}

} // namespace

Status diagnose(const CancelToken& token, const DeviceOperation& operation,
                const FirmwareTarget& target) {
  const std::string& operationDir = operation.operationDir;
  operation.report("info", "Собираю лог устройства", 3, kOperationSteps);
  if (operation.dryRun()) {
    const std::string sample =
        "[Boot] Firmware " + operation.firmwareVersion + ", env esp32s3-wt32\n";
    // A dry run opens no port; the sample takes the same file name as a real capture.
    if (Status failed =
            writeFileAtomically(joinPath(operationDir, "diagnostics-serial.txt"), sample)) {
      return failed;
    }
  } else {
    const auto onLine = [&operation](const std::string& line) {
      operation.report("device", line, 3, kOperationSteps);
    };
    if (Status failed = captureSerial(token, operation.settings.openPort, operation.port,
                                      operation.settings.diagnoseCaptureTime, false,
                                      joinPath(operationDir, "diagnostics-serial.txt"), onLine)) {
      return failed;
    }
  }

  operation.report("info", "Читаю служебные области flash", 4, kOperationSteps);
  for (const ServiceRegion& region : kServiceRegions) {
    // The port goes in as it stands: DeviceOperation holds it already normalised, and
    // readArguments does not normalise it.
    const std::vector<std::string> arguments =
        readArguments(target.chip, operation.port, region.offset, region.length,
                      joinPath(operationDir, std::string("diagnostics-") + region.name + ".bin"));
    // In a dry run the runner returns canned output, so no .bin file appears, but an ended token
    // still fails the step.
    CommandOutput read = operation.esptool.invoke(token, arguments);
    if (read.error) return read.error;
  }

  const JsonObject description = {
      {"createdUtc", utcStamp(operation.now ? operation.now() : WallClock::now())},
      {"firmwareVersion", operation.firmwareVersion},
      {"port", operation.port},
      {"target", target.id},
  };
  return writeFileAtomically(joinPath(operationDir, "diagnostics.json"),
                             writeJson(description, JsonStyle::kIndented));
}

} // namespace ordelt
