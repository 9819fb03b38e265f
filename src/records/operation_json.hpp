#pragma once
// operation.json: what one operation leaves behind to say what it did and how it ended.

#include "core/clock.hpp"
#include "core/error.hpp"
#include "records/operation_result.hpp"
#include "records/session_records.hpp"

#include <string>

namespace ordelt {

// operation.json of `result`: the tool version, kind, device, target, summary, start and end,
// success, the transfer rate when one was used, and the error with its advice.
std::string operationJson(WallClock::time_point startedAt, WallClock::time_point finishedAt,
                          bool success, const Status& error, const OperationResult& result);

// Writes operationJson, finished at `records`' now, into the result's operation directory
// (nothing without one), under the records' log lock; a record that cannot be written is
// dropped.
void writeOperationJson(SessionRecords& records, WallClock::time_point startedAt, bool success,
                        const Status& error, const OperationResult& result);

} // namespace ordelt
