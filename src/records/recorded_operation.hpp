#pragma once
// One operation as the session records it: its folder, its operation.log current while it runs,
// and its operation.json, written on every way out. The engine's operations, the support archive
// and each opening of the monitor are recorded through it.
//
// Threads: not synchronised; one owner at a time finishes and closes it.

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/progress.hpp"
#include "records/operation_result.hpp"
#include "records/session_records.hpp"

#include <string>

namespace ordelt {

class RecordedOperation {
 public:
  // Makes the folder "<stamp>_<kind>" in `records`' session, marked as running on `device`
  // until its record is written, and makes its operation.log current. An operation whose
  // folder could not be made (error()) records nothing.
  RecordedOperation(SessionRecords& records, const std::string& kind, const std::string& device,
                    WallClock::time_point startedAt);
  // A way out without finish still leaves a whole record: success false with
  // interruptedOperationError, as a later start would have written it. The log is closed.
  ~RecordedOperation();
  RecordedOperation(const RecordedOperation&) = delete;
  RecordedOperation& operator=(const RecordedOperation&) = delete;

  const Status& error() const { return dirs_.error; }
  const std::string& sessionDir() const { return dirs_.sessionDir; }
  const std::string& operationDir() const { return dirs_.operationDir; }
  WallClock::time_point startedAt() const { return startedAt_; }

  // operation.json, ended now, with success false and `error`, for readers while the operation
  // still runs: the running mark goes with it as with any record, and finish replaces it.
  void recordSoFar(const Error& error, const OperationResult& result);
  // The operation's record, ended now. Only the first finish writes.
  void finish(bool success, const Status& error, const OperationResult& result);
  // The same with operation.json made beforehand (the support archive packs that very text).
  void finish(const std::string& record);
  // Closes operation.log, then tells which records could not be written: into `result`
  // (recordError) and, when any, as one warning through `event`. Only the first close tells.
  void close(const EmitFn& event, OperationResult& result);

 private:
  SessionRecords& records_;
  OperationDirs dirs_;
  WallClock::time_point startedAt_;
  // What the record of a way out without finish names.
  OperationResult started_;
  CurrentOperationLog log_;
  bool finished_ = false;
  bool closed_ = false;
  Status written_; // the final record's write
};

} // namespace ordelt
