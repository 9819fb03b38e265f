// The device steps that write nothing to flash: diagnose (device log, service regions, a short
// description) and the startup check (reset, start-up log, verdict).
#include "core/json_writer.hpp"
#include "operations/capture.hpp"
#include "operations/engine.hpp"
#include "platform/calendar_time.hpp"
#include "platform/file_system.hpp"

#include <cstdio>

namespace ordelt {

namespace {

// The name becomes part of the output file, so "otadata" is saved as diagnostics-otadata.bin;
// offset and length are the range to read.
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

// startupLogPasses looks for both texts as plain substrings, so a longer run of "=" also counts as
// the separator. The dry-run sample in startupCheck must keep matching them.
constexpr const char* kBootBanner = "[Boot] Firmware";
constexpr const char* kBootSeparator = "====================";

// Fields are padded with zeros, so month 3 is written as 03 and stamps of four-digit years sort as
// text in time order.
std::string utcStamp(WallClock::time_point t) {
  const CalendarTime p = utcCalendarTime(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", p.year, p.month, p.day, p.hour,
                p.minute, p.second);
  return buf;
}

// Counts matches that do not overlap, because each search resumes after the previous match. The
// fragment must not be empty: the search would then resume at the same place and never end.
std::size_t countOccurrences(std::string_view text, std::string_view fragment) {
  std::size_t count = 0;
  for (std::size_t at = text.find(fragment); at != std::string_view::npos;
       at = text.find(fragment, at + fragment.size())) {
    ++count;
  }
  return count;
}

// Exactly one start, the separator printed after it, and no failure line.
bool startupLogPasses(const std::string& log) {
  // No banner means the log shows no start, and two mean the firmware started again during the
  // capture; both fail the check.
  return countOccurrences(log, kBootBanner) == 1 && log.find(kBootSeparator) != std::string::npos &&
         !firmwareLogHasFailure(log);
}

} // namespace

// Runs its steps in order and returns the first error, leaving the files already written in
// operationDir. diagnostics.json comes last, so it is written only when the log and both regions
// succeeded.
Status operationEngine::diagnose(const CancelToken& token, const std::string& toolPath,
                                 const std::string& operationDir, const OperationRequest& request,
                                 const FirmwareTarget& target) {
  event("info", "Собираю лог устройства", 3, kOperationSteps);
  if (request.dryRun) {
    const std::string sample =
        "[Boot] Firmware " + manifest_.firmwareVersion + ", env esp32s3-wt32\n";
    if (Status failed =
            writeFileAtomically(joinPath(operationDir, "diagnostics-serial.txt"), sample)) {
      return failed;
    }
  } else {
    const auto onLine = [this](const std::string& line) {
      event("device", line, 3, kOperationSteps);
    };
    // The false asks for no reset, unlike the startup check, so the log is taken from the device
    // as it is running.
    if (Status failed = captureSerial(token, request.device, options_.diagnoseCaptureTime, false,
                                      joinPath(operationDir, "diagnostics-serial.txt"), onLine)) {
      return failed;
    }
  }

  event("info", "Читаю служебные области flash", 4, kOperationSteps);
  for (const ServiceRegion& region : kServiceRegions) {
    const std::vector<std::string> arguments =
        readArguments(target.chip, request.device, region.offset, region.length,
                      joinPath(operationDir, std::string("diagnostics-") + region.name + ".bin"));
    // A dry run goes through the same loop; the flag is passed on to invoke.
    CommandOutput read = invoke(token, toolPath, arguments, request.dryRun);
    if (read.error) return read.error;
  }

  const JsonObject description = {
      {"createdUtc", utcStamp(now())},
      {"firmwareVersion", manifest_.firmwareVersion},
      {"port", request.device},
      {"target", target.id},
  };
  return writeFileAtomically(joinPath(operationDir, "diagnostics.json"),
                             writeJson(description, JsonStyle::kIndented));
}

// Gets a start-up log into a file, reads that file back and judges its text. Every failure returns
// soFar unchanged beside the error, so the caller keeps the operation's directory and earlier
// results.
ExecuteOutcome operationEngine::startupCheck(const CancelToken& token,
                                             const OperationRequest& request,
                                             const OperationResult& soFar) {
  phase("startup", "Проверяю запуск контроллера", true);
  // Inside a flash the whole check is its last stage; on its own it spreads over stages 2-4.
  const bool insideFlash = request.kind == "flash";
  // Within a flash all three steps report the final stage number, so the progress shown does not
  // fall back to 2 after the flash has gone further.
  const int resetStep = insideFlash ? kOperationSteps : 2;
  const int captureStep = insideFlash ? kOperationSteps : 3;
  const int verdictStep = insideFlash ? kOperationSteps : 4;

  event("info", "Перезапускаю контроллер", resetStep, kOperationSteps);
  event("info", "Собираю стартовый лог", captureStep, kOperationSteps);
  const std::string logName = "startup-serial.txt";
  const std::string logPath = joinPath(soFar.operationDir, logName);
  if (request.dryRun) {
    // Holds one banner and a separator line, so the dry run passes through the same read and
    // verdict below as a real capture.
    const std::string sample = "[Boot] Firmware " + manifest_.firmwareVersion +
                               ", env esp32s3-wt32\n==============================\n";
    if (Status failed = writeFileAtomically(joinPath(soFar.operationDir, logName), sample)) {
      return {soFar, failed};
    }
  } else {
    const auto onLine = [this, captureStep](const std::string& line) {
      event("device", line, captureStep, kOperationSteps);
    };
    if (Status failed = captureSerial(token, request.device, options_.startupCaptureTime, true,
                                      logPath, onLine)) {
      return {soFar, failed};
    }
  }

  // The verdict rests on the recorded file, not on the lines sent to onLine, so it judges the same
  // text that stays in the operation's directory.
  Result<std::string> log = readWholeFile(logPath);
  if (!log) return {soFar, log.error()};
  event("info", "Проверяю стартовый лог", verdictStep, kOperationSteps);
  if (!startupLogPasses(*log)) {
    return {soFar, Error("проверка запуска обнаружила повторный старт или ошибку прошивки")};
  }

  // Starts from a copy, so whatever earlier steps recorded is kept and only success and the
  // summary change. For a flash this summary replaces the one in soFar.
  OperationResult passed = soFar;
  passed.success = true;
  passed.summary = request.dryRun
                       ? "DRY RUN: сценарий проверки запуска завершен без обращения к устройству"
                       : "Устройство запустилось без обнаруженных ошибок";
  event("success", passed.summary, kOperationSteps, kOperationSteps);
  return {passed, std::nullopt};
}

} // namespace ordelt
