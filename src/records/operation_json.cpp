#include "records/operation_json.hpp"

#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "platform/file_system.hpp"
#include "records/analysis.hpp"
#include "records/time_stamp.hpp"

#include <utility>
#include <vector>

namespace ordelt {

std::string operationJson(WallClock::time_point startedAt, WallClock::time_point finishedAt,
                          bool success, const Status& error, const OperationResult& result) {
  JsonObject record = {
      {"toolVersion", kToolVersion},       {"kind", result.kind},
      {"device", result.device},           {"target", result.target},
      {"summary", result.summary},         {"startedAt", rfc3339(startedAt)},
      {"finishedAt", rfc3339(finishedAt)}, {"success", success},
  };
  if (result.flashBaud > 0) record.emplace_back("flashBaud", result.flashBaud);
  // A stop that waited for the write: the flash holds the whole firmware, unchecked.
  if (error && error->is(ErrorKind::kCancelled) && result.writeComplete) {
    record.emplace_back("stoppedAfterWrite", true);
  }
  if (error) {
    record.emplace_back("error", error->text());
    record.emplace_back("analysis", analyzeOperationError(error));
  }
  return writeJson(sortedByKey(std::move(record)), JsonStyle::kIndented) + "\n";
}

Status writeOperationJson(SessionRecords& records, WallClock::time_point startedAt, bool success,
                          const Status& error, const OperationResult& result) {
  if (result.operationDir.empty()) return std::nullopt;
  return writeOperationRecord(records, result.operationDir,
                              operationJson(startedAt, records.now(), success, error, result));
}

Status writeOperationRecord(SessionRecords& records, const std::string& operationDir,
                            const std::string& record) {
  // Under the log lock like every log line: a monitor or an operation's closing step may write
  // its record while the session is being packed, and the packer must never list a temporary
  // file that is renamed away before it is read.
  Status written;
  {
    std::unique_lock lock = records.holdLogs();
    written = writeFileAtomically(joinPath(operationDir, "operation.json"), record);
  }
  // Even without its record: a later start would write one that says the program ended first,
  // which is not what happened; the failure is told now instead (recordFailures).
  records.operationRecorded(operationDir);
  return written;
}

std::string recordFailures(SessionRecords& records, const Status& operationJson) {
  std::vector<std::string> missed;
  if (operationJson) missed.push_back("operation.json (" + operationJson->text() + ")");
  for (std::string& log : records.takeLogsMissingLines())
    missed.push_back(std::move(log));
  if (missed.empty()) return "";
  return "не удалось сохранить записи операции: " + join(missed, ", ");
}

void reportRecordFailures(SessionRecords& records, const Status& operationJson, const EmitFn& event,
                          OperationResult& result) {
  result.recordError = recordFailures(records, operationJson);
  if (!result.recordError.empty() && event) event("warning", result.recordError, 0, 0);
}

} // namespace ordelt
