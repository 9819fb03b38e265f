#pragma once
// What an operation leaves as its result: the record the page and the command line show, and
// operation.json on disk.

#include "core/error.hpp"
#include "core/json_writer.hpp"

#include <cstdint>
#include <string>

namespace ordelt {

struct OperationResult {
  std::string kind;
  std::string device;
  bool success = false;
  std::string target; // omitted from JSON when empty
  std::string sessionDir;
  std::string operationDir;
  std::string archive; // omitted from JSON when empty
  std::string summary;
  // The rate of esptool's data transfers in a flash, in baud, as it stood at the end (115200
  // after a fall-back); 0 when the operation moved none. Only operation.json carries it.
  std::int64_t flashBaud = 0;
  // The flash's write ended complete. Only operation.json tells it, and only for an operation
  // cancelled after it ("stoppedAfterWrite").
  bool writeComplete = false;
  // Which of the operation's records could not be written (a full disk, a folder that became
  // read-only), in the technician's words; empty when all were. The JSON carries it only then.
  std::string recordError;
};

// The JSON object with the keys in field order (flashBaud stays out: only operation.json
// carries it; recordError only when set).
JsonObject toJson(const OperationResult& r);

// An operation's result and, when it failed, why.
struct ExecuteOutcome {
  OperationResult result;
  Status error;
};

} // namespace ordelt
