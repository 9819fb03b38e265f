// Placeholder until the failure analysis lands.
#include "operations/engine.hpp"

namespace ordelt {

std::string analyzeOperationError(const Status& error) { return error ? "?" : ""; }
std::string formatDurationRU(std::chrono::nanoseconds) { return "?"; }

}  // namespace ordelt
