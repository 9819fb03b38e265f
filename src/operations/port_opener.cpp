// Placeholder until the serial layer lands.
#include "operations/port_opener.hpp"

namespace ordelt {

Result<std::unique_ptr<serialPort>> defaultPortOpener(const std::string&, int) {
  return fail("not implemented");
}

}  // namespace ordelt
