// Address parsing with Winsock's inet_pton, which needs no WSAStartup.
#include "platform/ip_address.hpp"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

namespace ordelt {

IpAddressClass classifyIpAddress(const std::string& text) {
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127 ? IpAddressClass::kLoopback : IpAddressClass::kOther;
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) ? IpAddressClass::kLoopback : IpAddressClass::kOther;
  }
  return IpAddressClass::kNotAnAddress;
}

} // namespace ordelt
