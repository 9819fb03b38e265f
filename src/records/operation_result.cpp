/*
 * Turns a result into a JSON object by appending its keys one after another; sessionDir,
 * operationDir and summary appear even when empty, unlike target, archive and recordError.
 */
#include "records/operation_result.hpp"

namespace ordelt {

JsonObject toJson(const OperationResult& r) {
  JsonObject o{{"kind", r.kind}, {"device", r.device}, {"success", r.success}};
  if (!r.target.empty()) o.emplace_back("target", r.target);
  o.emplace_back("sessionDir", r.sessionDir);
  o.emplace_back("operationDir", r.operationDir);
  if (!r.archive.empty()) o.emplace_back("archive", r.archive);
  o.emplace_back("summary", r.summary);
  if (!r.recordError.empty()) o.emplace_back("recordError", r.recordError);
  return o;
}

} // namespace ordelt
