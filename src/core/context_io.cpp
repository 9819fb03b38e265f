#include "core/context_io.hpp"

namespace ordelt {

Status waitForContext(const CancelToken& token, std::chrono::nanoseconds duration) {
  // The token's own wait is the timer: it returns at the duration or as soon as the token ends.
  if (token.waitFor(duration)) return token.err();
  return std::nullopt;
}

std::pair<std::size_t, Status> contextReader::Read(char* buffer, std::size_t size) {
  if (Status ended = token_.err()) return {0, std::move(ended)};
  return inner_.Read(buffer, size);
}

} // namespace ordelt
