#pragma once
// Enumeration of the machine's serial ports with their USB details. Nothing is opened.
//
// Threads: may be called from any thread, concurrently.

#include "core/error.hpp"

#include <string>
#include <vector>

namespace ordelt {

// One port as the enumeration reports it; any text may be empty.
struct PortDetails {
  std::string name; // as the operating system names it: /dev/ttyUSB0, COM3
  bool isUSB = false;
  std::string vendorID;  // hexadecimal, normally four digits
  std::string productID; // hexadecimal, normally four digits
  std::string serialNumber;
  std::string manufacturer;
  std::string product;
};

// Every serial port the system knows, in the system's order; an empty list when there are none.
// Fails with the enumeration's error text.
Result<std::vector<PortDetails>> listSerialPorts();

} // namespace ordelt
