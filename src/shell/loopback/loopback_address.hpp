#pragma once
// Where the loopback server may listen: only this machine's loopback interface, since the
// bridge it serves can erase a device.

#include "core/error.hpp"

#include <string>

namespace ordelt {

// "127.0.0.1:0", "[::1]:8080", "localhost:0": a loopback host and a port (0 picks a free one).
struct LoopbackAddress {
  std::string host; // the IP literal to bind, without brackets
  int port = 0;
};
Result<LoopbackAddress> parseLoopbackAddress(const std::string& text);

} // namespace ordelt
