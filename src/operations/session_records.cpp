// Placeholder until the session records land.
#include "operations/engine.hpp"

namespace ordelt {

Result<std::string> operationEngine::ensureSessionDir() { return fail("not implemented"); }
OperationDirs operationEngine::newOperationDir(const std::string&) {
  return {"", "", Error("not implemented")};
}
void operationEngine::logExternal(const std::string&, const std::string&) {}
// Assigning a string while another thread reads it is a data race, hence the lock around this one
// assignment.
void operationEngine::setOperationLog(const std::string& path) {
  std::lock_guard lock(logMu_);
  operationLog_ = path;
}
void operationEngine::writeOperationMetadata(WallClock::time_point, bool, const Status&,
                                             const OperationResult&) {}
// Returns a copy made under the lock. A reference would be read after the lock is released, when
// another thread might be changing the string.
std::string operationEngine::currentSessionDir() {
  std::lock_guard lock(sessionMu_);
  return sessionDir_;
}
Result<std::string> createUniqueDirectory(const std::string&, const std::string&) {
  return fail("not implemented");
}
void appendPrivateLog(const std::string&, std::string_view) {}

}  // namespace ordelt
