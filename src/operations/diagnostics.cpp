// Placeholder until the diagnostics land.
#include "operations/engine.hpp"

namespace ordelt {

Status operationEngine::diagnose(const CancelToken&, const std::string&, const std::string&,
                                 const OperationRequest&, const FirmwareTarget&) {
  return Error("операция \"diagnose\" ещё не входит в эту сборку");
}

ExecuteOutcome operationEngine::startupCheck(const CancelToken&, const OperationRequest& request,
                                             const OperationResult& soFar) {
  return {soFar, Error(std::string("операция \"") + (request.kind == "flash" ? "flash" : "startup") +
                       "\" ещё не входит в эту сборку")};
}

}  // namespace ordelt
