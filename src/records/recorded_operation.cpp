/*
 * Carries one operation from its new folder to its final operation.json, with the log handle held
 * in between. A failed folder creation turns every later step into a no-op. Callers finish before
 * they close, because close reports the write result that finish stored.
 */
#include "records/recorded_operation.hpp"

#include "platform/file_system.hpp"
#include "records/interrupted_operations.hpp"
#include "records/operation_json.hpp"

namespace ordelt {

RecordedOperation::RecordedOperation(SessionRecords& records, const std::string& kind,
                                     const std::string& device, WallClock::time_point startedAt)
    : records_(records), dirs_(records.newOperationDir(kind, device)), startedAt_(startedAt) {
  if (dirs_.error) return;
  started_.kind = kind;
  started_.device = device;
  started_.sessionDir = dirs_.sessionDir;
  started_.operationDir = dirs_.operationDir;
  log_ = records_.makeOperationLogCurrent(joinPath(dirs_.operationDir, "operation.log"));
}

RecordedOperation::~RecordedOperation() {
  if (dirs_.error || finished_) return;
  // Runs before the members are destroyed, so operation.log is still current here; log_'s own
  // destructor then closes it.
  finish(false, Error(interruptedOperationError(started_.kind)), started_);
}

void RecordedOperation::recordSoFar(const Error& error, const OperationResult& result) {
  if (dirs_.error || finished_) return;
  (void)writeOperationJson(records_, startedAt_, false, error, result);
}

void RecordedOperation::finish(bool success, const Status& error, const OperationResult& result) {
  if (dirs_.error || finished_) return;
  // Set before the write, so a failed write is not retried, even by the destructor.
  finished_ = true;
  written_ = writeOperationJson(records_, startedAt_, success, error, result);
}

void RecordedOperation::finish(const std::string& record) {
  if (dirs_.error || finished_) return;
  finished_ = true;
  written_ = writeOperationRecord(records_, dirs_.operationDir, record);
}

void RecordedOperation::close(const EmitFn& event, OperationResult& result) {
  if (dirs_.error || closed_) return;
  closed_ = true;
  // Closing keeps the missed-line flags, which the report below then takes and clears.
  log_.close();
  reportRecordFailures(records_, written_, event, result);
}

} // namespace ordelt
