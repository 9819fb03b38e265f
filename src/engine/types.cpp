/*
 * Turns event, state and failure records into ordered key-value lists for JSON output.
 */
#include "engine/types.hpp"

namespace ordelt {

JsonObject toJson(const OperationEvent& e) {
  return {{"level", e.level}, {"message", e.message}, {"step", e.step}, {"total", e.total}};
}

JsonObject toJson(const OperationState& s) {
  return {{"active", s.active},
          {"cancelable", s.cancelable},
          {"phase", s.phase},
          {"message", s.message}};
}

JsonObject toJson(const OperationFailure& f) {
  JsonObject o{{"message", f.message}, {"analysis", f.analysis}};
  // Optional keys are appended one by one, so an empty directory leaves no key and canArchive
  // still comes last.
  if (!f.sessionDir.empty()) o.emplace_back("sessionDir", f.sessionDir);
  if (!f.operationDir.empty()) o.emplace_back("operationDir", f.operationDir);
  o.emplace_back("canArchive", f.canArchive);
  return o;
}

} // namespace ordelt
