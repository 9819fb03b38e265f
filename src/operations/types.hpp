#pragma once
// Records exchanged between the engine, the application object, the page and the command line.

#include "core/json_writer.hpp"
#include "core/progress.hpp"

#include <cstdint>
#include <string>

namespace ordelt {

struct OperationRequest {
  std::string kind;
  std::string device;
  std::string confirmation;
  bool dryRun = false;
};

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
JsonObject toJson(const OperationResult& r);
JsonObject toJson(const OperationEvent& e);
JsonObject toJson(const OperationState& s);
JsonObject toJson(const OperationFailure& f);

} // namespace ordelt
