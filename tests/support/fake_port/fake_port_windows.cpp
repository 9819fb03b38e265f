// ordelt-fake-port: a USB serial adapter in Windows' device database for the page's tests under
// Wine, so that the program lists a port the way it lists a real one.
//
//   ordelt-fake-port.exe PORT INSTANCE-ID FRIENDLY-NAME MANUFACTURER
//
// registers a device of the ports class with PORT as its port name and the COM port interface,
// prints "ready" and keeps it until its standard input ends, then removes it and exits 0. When it
// cannot register, it says why on standard error and exits 1, leaving nothing registered.
#include "platform/utf16.hpp"
#include "support/fake_port/registered_device_windows.hpp"

#include <cstdio>
#include <string>
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  using namespace ordelt::testing;
  if (argc != 5) {
    std::fputs("usage: ordelt-fake-port PORT INSTANCE-ID FRIENDLY-NAME MANUFACTURER\n", stderr);
    return 2;
  }
  const FakeDevice fake{argv[2], kPortsClass, argv[1], argv[3], argv[4], true};
  int status = 0;
  {
    RegisteredDevice device(fake);
    if (const auto failure = device.failure()) {
      std::fprintf(stderr, "ordelt-fake-port: %s: error %lu\n",
                   ordelt::fromWide(fake.instanceId).c_str(), *failure);
      status = 1;
    } else {
      std::fputs("ready\n", stdout);
      std::fflush(stdout);
      char buffer[256];
      DWORD read = 0;
      const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
      while (ReadFile(input, buffer, sizeof buffer, &read, nullptr) && read > 0) {
      }
    }
  }
  return status;
}
