#pragma once
// operation.json: what one operation leaves behind to say what it did and how it ended.

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/progress.hpp"
#include "records/operation_result.hpp"
#include "records/session_records.hpp"

#include <string>

namespace ordelt {

// operation.json of `result`: the tool version, kind, device, target, summary, start and end,
// success, the transfer rate when one was used, and the error with its advice.
std::string operationJson(WallClock::time_point startedAt, WallClock::time_point finishedAt,
                          bool success, const Status& error, const OperationResult& result);

// Writes operationJson, finished at `records`' now, into the result's operation directory
// (nothing without one), under the records' log lock. A record that cannot be written does not
// fail the operation; its error is returned for recordFailures.
Status writeOperationJson(SessionRecords& records, WallClock::time_point startedAt, bool success,
                          const Status& error, const OperationResult& result);
// Writes `record` as operation.json into `operationDir` as writeOperationJson does.
Status writeOperationRecord(SessionRecords& records, const std::string& operationDir,
                            const std::string& record);

// Once an operation has ended: which of its records could not be written, as
// OperationResult::recordError words it ("не удалось сохранить записи операции: operation.json
// (<error>), operation.log"), from `operationJson`, writeOperationJson's answer, and the logs
// that missed lines since the last call. Empty when every record was written.
std::string recordFailures(SessionRecords& records, const Status& operationJson);
// recordFailures into `result`, and one warning with it through `event` when there is any.
void reportRecordFailures(SessionRecords& records, const Status& operationJson, const EmitFn& event,
                          OperationResult& result);

} // namespace ordelt
