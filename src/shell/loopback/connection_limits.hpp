#pragma once
// What one client of the loopback server may take, and how long stopping may wait for it.

#include <chrono>
#include <cstddef>

namespace ordelt {

// The page needs one event stream and a few calls at once (a browser opens at most six
// connections to one host, one of them may sit in RunOperation for minutes); 16 per address
// leaves room for a second tab and stray kept-alive connections, and 64 in all for the names
// "127.0.0.1", "localhost" and "::1" used side by side.
struct ConnectionLimits {
  // One request, headers and body, from the moment the server waits for it; not restarted by
  // each byte that arrives.
  std::chrono::milliseconds requestDeadline{std::chrono::seconds(5)};
  std::size_t perAddress = 16;
  std::size_t total = 64;
  std::size_t headerBytes = 64 * 1024; // request line and headers of one request
  std::size_t bodyBytes = 1 << 20;     // the body of one request
  // How long closeAll lets admitted requests finish their replies before cutting them too.
  std::chrono::milliseconds stopGrace{std::chrono::seconds(2)};
};

} // namespace ordelt
