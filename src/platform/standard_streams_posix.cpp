/*
 * Asks isatty about each descriptor; the two stream calls are empty and keep nothing to restore.
 */
#include "platform/standard_streams.hpp"

#include <unistd.h>

namespace ordelt {

void useStandardStreamsAsIs() {}

void restoreStandardStreams() {}

bool standardOutputIsTerminal() {
  return isatty(STDOUT_FILENO) == 1;
}

bool standardErrorIsTerminal() {
  return isatty(STDERR_FILENO) == 1;
}

} // namespace ordelt
