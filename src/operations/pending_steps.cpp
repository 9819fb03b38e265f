// Steps whose real work arrives with later changes. Until then each refuses plainly, so that
// no operation that needs them can report a success it did not earn, and nothing is written
// to a device: the flash kind stops here before its write.
#include "operations/engine.hpp"

namespace ordelt {

namespace {

Error notInThisBuild(const char* kind) {
  return Error(std::string("операция \"") + kind + "\" ещё не входит в эту сборку");
}

}  // namespace

Status operationEngine::diagnose(const CancelToken&, const std::string&, const std::string&,
                                 const OperationRequest&, const FirmwareTarget&) {
  return notInThisBuild("diagnose");
}

Result<FirmwareTarget> operationEngine::downloadTargetFirmware(const CancelToken&,
                                                               const std::string&,
                                                               const FirmwareTarget&) {
  return fail(notInThisBuild("flash"));
}

Status operationEngine::verifyTargetFilesContext(const CancelToken&, const FirmwareTarget&) {
  return notInThisBuild("flash");
}

Status operationEngine::verifyReadback(const CancelToken&, const std::string&,
                                       const std::string&, const OperationRequest&,
                                       const FirmwareTarget&) {
  return notInThisBuild("flash");
}

ExecuteOutcome operationEngine::startupCheck(const CancelToken&, const OperationRequest& request,
                                             const OperationResult& soFar) {
  return {soFar, notInThisBuild(request.kind == "flash" ? "flash" : "startup")};
}

}  // namespace ordelt
