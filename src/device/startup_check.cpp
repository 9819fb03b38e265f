// The startup check: the board reset, its start-up log recorded, and the verdict on that log.
#include "device/startup_check.hpp"

#include "device/capture.hpp"
#include "platform/file_system.hpp"

#include <string_view>

namespace ordelt {

namespace {

constexpr const char* kBootBanner = "[Boot] Firmware";
constexpr const char* kBootSeparator = "====================";

// Counts matches that do not overlap, because the search resumes past the end of each one. The
// fragment must not be empty: the position would never advance and the loop would not end.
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
  // The banner has to be counted, not merely found: two banners mean the board started again while
  // the log was recorded, and none means it printed no start at all. Both fail. The separator
  // matches as a substring, so a longer row of the same character passes too.
  return countOccurrences(log, kBootBanner) == 1 && log.find(kBootSeparator) != std::string::npos &&
         !firmwareLogHasFailure(log);
}

} // namespace

Result<std::string> checkStartup(const CancelToken& token, const DeviceOperation& operation,
                                 bool insideFlash) {
  // Inside a flash the whole check is its last stage; on its own it spreads over stages 2-4.
  const int resetStep = insideFlash ? kOperationSteps : 2;
  const int captureStep = insideFlash ? kOperationSteps : 3;
  const int verdictStep = insideFlash ? kOperationSteps : 4;

  operation.report("info", "Перезапускаю контроллер", resetStep, kOperationSteps);
  operation.report("info", "Собираю стартовый лог", captureStep, kOperationSteps);
  const std::string logName = "startup-serial.txt";
  const std::string logPath = joinPath(operation.operationDir, logName);
  // A dry run puts a made-up log at the path the real capture would use, so the reading and the
  // verdict below run the same way in both cases.
  if (operation.dryRun()) {
    // The sample must keep satisfying startupLogPasses: one banner and a row at least as long as
    // kBootSeparator. Change these texts together, or every dry run fails.
    const std::string sample = "[Boot] Firmware " + operation.firmwareVersion +
                               ", env esp32s3-wt32\n==============================\n";
    if (Status failed = writeFileAtomically(joinPath(operation.operationDir, logName), sample)) {
      return fail(*failed);
    }
  } else {
    const auto onLine = [&operation, captureStep](const std::string& line) {
      operation.report("device", line, captureStep, kOperationSteps);
    };
    if (Status failed =
            captureSerial(token, operation.settings.openPort, operation.port,
                          operation.settings.startupCaptureTime, true, logPath, onLine)) {
      return fail(*failed);
    }
  }

  // The verdict is taken from the recorded file, not from the lines passed to onLine.
  Result<std::string> log = readWholeFile(logPath);
  if (!log) return fail(log.error());
  operation.report("info", "Проверяю стартовый лог", verdictStep, kOperationSteps);
  if (!startupLogPasses(*log)) {
    return fail(Error("проверка запуска обнаружила повторный старт или ошибку прошивки",
                      ErrorKind::kDeviceStart));
  }

  std::string summary =
      operation.dryRun() ? "DRY RUN: сценарий проверки запуска завершен без обращения к устройству"
                         : "Устройство запустилось без обнаруженных ошибок";
  operation.report("success", summary, kOperationSteps, kOperationSteps);
  return summary;
}

} // namespace ordelt
