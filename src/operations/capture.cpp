// Placeholder until the device log capture lands.
#include "operations/engine.hpp"

namespace ordelt {

Status operationEngine::captureSerial(const CancelToken&, const std::string&,
                                      std::chrono::nanoseconds, bool, const std::string&,
                                      const LineFn&) {
  return Error("not implemented");
}

}  // namespace ordelt
