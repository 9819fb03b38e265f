/*
 * Turns the text of a listen address into a host and port to bind, and fails with a message
 * quoting that text unless the host proves to be loopback.
 */
#include "shell/loopback/loopback_address.hpp"

#include "platform/ip_address.hpp"

namespace ordelt {

Result<LoopbackAddress> parseLoopbackAddress(const std::string& text) {
  // The last colon separates the port, so the colons inside "[::1]:8080" stay with the host.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) {
    return fail("адрес страницы \"" + text + "\": нужен вид хост:порт, например 127.0.0.1:0");
  }
  std::string host = text.substr(0, colon);
  const std::string portText = text.substr(colon + 1);
  int port = 0;
  for (char c : portText) {
    // Checking `port` before it grows keeps the int from overflowing on long input: "999999" fails
    // at its sixth digit, while "99999" leaves the loop whole and is caught by the check after it.
    if (c < '0' || c > '9' || port > 65535) {
      return fail("адрес страницы \"" + text + "\": неверный порт \"" + portText + "\"");
    }
    port = port * 10 + (c - '0');
  }
  if (port > 65535)
    return fail("адрес страницы \"" + text + "\": неверный порт \"" + portText + "\"");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";

  // Only an address of this machine's loopback interface: the bridge can erase a device.
  switch (classifyIpAddress(host)) {
  case IpAddressClass::kLoopback:
    break;
  case IpAddressClass::kOther:
    return fail("адрес страницы \"" + text +
                "\": разрешены только адреса loopback (127.0.0.0/8, ::1)");
  case IpAddressClass::kNotAnAddress:
    return fail("адрес страницы \"" + text + "\": хост должен быть адресом loopback, а не \"" +
                host + "\"");
  }
  return LoopbackAddress{host, port};
}

} // namespace ordelt
