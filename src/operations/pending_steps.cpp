// Steps whose real work arrives with later changes. Until then each refuses plainly, so that
// no operation that needs them can report a success it did not earn.
#include "operations/engine.hpp"
#include "operations/pending_steps.hpp"

namespace ordelt {

Status operationEngine::verifyReadback(const CancelToken&, const std::string&,
                                       const std::string&, const OperationRequest&,
                                       const FirmwareTarget&) {
  return Error("операция \"flash\" ещё не входит в эту сборку");
}

Status readbackUnavailable() {
  return Error("операция \"flash\" ещё не входит в эту сборку");
}

}  // namespace ordelt
