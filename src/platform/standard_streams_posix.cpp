#include "platform/standard_streams.hpp"

namespace ordelt {

void useStandardStreamsAsIs() {}

} // namespace ordelt
