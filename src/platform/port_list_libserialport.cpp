// The port enumeration through libserialport. Only its listing is used: opening and reading go
// through the program's own termios layer, which also serves pseudo-terminals.
#include "platform/port_list.hpp"

#include <cstdio>
#include <libserialport.h>

namespace ordelt {

namespace {

// A detail the port lacks comes back from the library as null, which std::string cannot be built
// from.
std::string text(const char* value) {
  return value == nullptr ? std::string() : value;
}

std::string hex4(int value) {
  char buffer[16];
  // The mask keeps the low 16 bits, so there are never more than four digits; smaller ids are
  // zero-padded, 0x403 giving "0403".
  std::snprintf(buffer, sizeof buffer, "%04X", static_cast<unsigned>(value) & 0xFFFFu);
  return buffer;
}

Error enumerationError(sp_return code) {
  std::string message = "libserialport: ";
  if (code == SP_ERR_FAIL) {
    // This text is allocated by the library for the caller, so it is copied into the message
    // before being freed.
    char* last = sp_last_error_message();
    message += text(last);
    sp_free_error_message(last);
  } else if (code == SP_ERR_MEM) {
    message += "out of memory";
  } else if (code == SP_ERR_SUPP) {
    message += "port enumeration is not supported here";
  } else {
    message += "error " + std::to_string(static_cast<int>(code));
  }
  return Error(std::move(message));
}

} // namespace

Result<std::vector<PortDetails>> listSerialPorts() {
  sp_port** ports = nullptr;
  const sp_return listed = sp_list_ports(&ports);
  if (listed != SP_OK) return fail(enumerationError(listed));

  std::vector<PortDetails> found;
  // The library ends the array with a null pointer.
  for (sp_port** p = ports; p != nullptr && *p != nullptr; ++p) {
    PortDetails details;
    details.name = text(sp_get_port_name(*p));
    if (sp_get_port_transport(*p) == SP_TRANSPORT_USB) {
      details.isUSB = true;
      int vendor = 0;
      int product = 0;
      // When the ids cannot be read, both stay empty instead of becoming "0000", and the port is
      // still listed.
      if (sp_get_port_usb_vid_pid(*p, &vendor, &product) == SP_OK) {
        details.vendorID = hex4(vendor);
        details.productID = hex4(product);
      }
      details.serialNumber = text(sp_get_port_usb_serial(*p));
      details.manufacturer = text(sp_get_port_usb_manufacturer(*p));
      details.product = text(sp_get_port_usb_product(*p));
    }
    found.push_back(std::move(details));
  }
  // The library's strings belong to the ports, so the list is freed only after text has copied
  // them.
  sp_free_port_list(ports);
  return found;
}

} // namespace ordelt
