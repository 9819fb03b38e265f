// Placeholder until the firmware download lands: the flash stops here, before any write.
#include "operations/engine.hpp"

namespace ordelt {

Result<FirmwareTarget> operationEngine::downloadTargetFirmware(const CancelToken&,
                                                               const std::string&,
                                                               const FirmwareTarget&) {
  return fail("операция \"flash\" ещё не входит в эту сборку");
}

Status operationEngine::verifyTargetFilesContext(const CancelToken&, const FirmwareTarget&) {
  return Error("операция \"flash\" ещё не входит в эту сборку");
}

}  // namespace ordelt
