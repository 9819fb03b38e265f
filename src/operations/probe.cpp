// Placeholder until the chip probe lands.
#include "operations/engine.hpp"

namespace ordelt {

Result<FirmwareTarget> operationEngine::probe(const CancelToken&, const std::string&,
                                              const std::string&, bool) {
  return fail("not implemented");
}
std::vector<std::string> chipIDArguments(std::string_view port) {
  return {"--chip", "auto", "--port", std::string(port), "chip_id"};
}
std::vector<std::string> flashIDArguments(std::string_view port) {
  return {"--chip", "auto", "--port", std::string(port), "flash_id"};
}
bool flashSizeMatches(std::string_view, std::string_view) { return false; }

}  // namespace ordelt
