#pragma once
// What a Windows device instance id tells of a USB device, for the port enumeration on Windows:
// "USB\VID_303A&PID_1001\1234ABCD" is vendor 303A, product 1001, serial number 1234ABCD. No OS
// types; any thread.
//
// The last part is a serial number only when the device reported one. Windows makes up that
// part when it did not, and for each function of a composite device ("USB\VID_303A&PID_1001&
// MI_00\6&1A2B3C&0&0000"): such a made-up part always holds an "&", and a part with an "&" is
// therefore never taken for a serial number. FTDI's own driver names its ports
// "FTDIBUS\VID_0403+PID_6001+<serial><channel letter>\0000": vendor and product are read, the
// serial number is not (it cannot be told from the letter the driver appends).

#include <string>
#include <string_view>

namespace ordelt {

struct UsbInstanceId {
  bool isUSB = false;
  std::string vendorID;  // four uppercase hexadecimal digits, or empty
  std::string productID; // four uppercase hexadecimal digits, or empty
  std::string serialNumber;
  // One function of a composite device: its serial number, if any, is in its parent's id.
  bool compositeFunction = false;
};

UsbInstanceId parseUsbInstanceId(std::string_view id);

} // namespace ordelt
