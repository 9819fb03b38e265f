#pragma once
// Records exchanged between the engine, the application object, the page and the command line.

#include "core/json_writer.hpp"
#include "core/progress.hpp"
#include "records/operation_result.hpp"

#include <cstdint>
#include <string>

namespace ordelt {

struct OperationRequest {
  std::string kind;
  std::string device;
  std::string confirmation;
  bool dryRun = false;
};

struct OperationEvent {
  std::string level;
  std::string message;
  std::int64_t step = 0;
  std::int64_t total = 0;
};

struct OperationState {
  bool active = false;
  bool cancelable = false;
  std::string phase;
  std::string message;
};

struct OperationFailure {
  std::string message;
  std::string analysis;
  std::string sessionDir;   // omitted when empty
  std::string operationDir; // omitted when empty
  bool canArchive = false;
};

// JSON objects with the keys in field order.
JsonObject toJson(const OperationEvent& e);
JsonObject toJson(const OperationState& s);
JsonObject toJson(const OperationFailure& f);

} // namespace ordelt
