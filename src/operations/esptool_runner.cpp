// Placeholder until the esptool runner lands.
#include "operations/engine.hpp"

namespace ordelt {

Result<std::string> operationEngine::resourceRoot() { return fail("not implemented"); }
Result<std::string> operationEngine::resolveTool(bool, const std::string&) { return fail("not implemented"); }
CommandOutput operationEngine::invoke(const CancelToken& token, const std::string& toolPath,
                                      const std::vector<std::string>& args, bool dryRun) {
  return invokeWithOutput(token, toolPath, args, dryRun, nullptr);
}
CommandOutput operationEngine::invokeWithOutput(const CancelToken&, const std::string&,
                                                const std::vector<std::string>&, bool, const LineFn&) {
  return {"", Error("not implemented")};
}
Status operationEngine::selfTest(const CancelToken&) { return Error("not implemented"); }
CommandOutput runCommand(const CancelToken&, const std::string&, const std::vector<std::string>&,
                         const LineFn&) {
  return {"", Error("not implemented")};
}
std::pair<int, bool> readProgressPercent(std::string_view) { return {0, false}; }

}  // namespace ordelt
