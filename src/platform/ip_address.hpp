#pragma once
// Numeric IP addresses, as the loopback server checks where it may listen. Any thread.

#include <string>

namespace ordelt {

enum class IpAddressClass {
  kNotAnAddress, // not a numeric IPv4 or IPv6 address (a host name, say)
  kLoopback,     // 127.0.0.0/8 or ::1
  kOther,        // any other numeric address
};

// `text` without brackets: "127.0.0.1", "::1", "192.168.0.1", "localhost" (kNotAnAddress).
IpAddressClass classifyIpAddress(const std::string& text);

} // namespace ordelt
