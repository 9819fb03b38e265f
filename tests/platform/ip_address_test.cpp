/*
 * Runs a table of texts through classifyIpAddress and checks which are loopback, which are some
 * other address and which are no address. The whole text has to be an address, so a port,
 * brackets, a host name or the short form 127.1 all give kNotAnAddress.
 */
#include "platform/ip_address.hpp"

#include <gtest/gtest.h>

namespace ordelt {
namespace {

TEST(ClassifyIpAddress, Table) {
  const std::pair<const char*, IpAddressClass> cases[] = {
      {"127.0.0.1", IpAddressClass::kLoopback},
      {"127.255.255.254", IpAddressClass::kLoopback},
      {"::1", IpAddressClass::kLoopback},
      {"0:0:0:0:0:0:0:1", IpAddressClass::kLoopback},
      {"128.0.0.1", IpAddressClass::kOther},
      {"192.168.0.1", IpAddressClass::kOther},
      {"0.0.0.0", IpAddressClass::kOther},
      {"::", IpAddressClass::kOther},
      {"::ffff:127.0.0.1", IpAddressClass::kOther}, // a mapped address, not ::1
      {"fe80::1", IpAddressClass::kOther},
      {"localhost", IpAddressClass::kNotAnAddress},
      {"", IpAddressClass::kNotAnAddress},
      {"127.0.0.1:8080", IpAddressClass::kNotAnAddress},
      {"[::1]", IpAddressClass::kNotAnAddress},
      {"256.0.0.1", IpAddressClass::kNotAnAddress},
      {"127.1", IpAddressClass::kNotAnAddress},
  };
  for (const auto& [text, expected] : cases) {
    // Names the row in a failure, since EXPECT_EQ lets the loop go on.
    SCOPED_TRACE(text);
    EXPECT_EQ(classifyIpAddress(text), expected);
  }
}

} // namespace
} // namespace ordelt
