// The port enumeration on Windows: what an instance id says of a USB device, and the listing of
// ports registered in the system's device database, here fake devices that the test registers
// in Wine's prefix and removes again.

#include "platform/port_list.hpp"
#include "platform/usb_instance_id.hpp"
#include "platform/utf16.hpp"
#include "support/fake_port/registered_device_windows.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <windows.h>

namespace ordelt {
namespace {

TEST(UsbInstanceId, ReadsTheIdsAndOnlyASerialNumberTheDeviceReported) {
  struct Case {
    const char* id;
    bool isUSB;
    const char* vendor;
    const char* product;
    const char* serial;
    bool composite;
  };
  const Case cases[] = {
      {R"(USB\VID_303A&PID_1001\1234ABCD)", true, "303A", "1001", "1234ABCD", false},
      {R"(usb\vid_10c4&pid_ea60\0001)", true, "10C4", "EA60", "0001", false},
      // No serial number reported: Windows made the last part up.
      {R"(USB\VID_1A86&PID_7523\5&2C3DC53B&0&2)", true, "1A86", "7523", "", false},
      // One function of a composite device: the serial number is its parent's.
      {R"(USB\VID_303A&PID_1001&MI_00\6&1A2B3C&0&0000)", true, "303A", "1001", "", true},
      // FTDI's driver appends a channel letter to the serial number.
      {R"(FTDIBUS\VID_0403+PID_6001+A50285BIA\0000)", true, "0403", "6001", "", false},
      {R"(ACPI\PNP0501\1)", false, "", "", "", false},
      {R"(USB\VID_30&PID_10011\SN1)", true, "", "", "SN1", false},
      {R"(USB\VID_303A&PID_1001)", false, "", "", "", false},
      {"", false, "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const UsbInstanceId ids = parseUsbInstanceId(c.id);
    EXPECT_EQ(ids.isUSB, c.isUSB);
    EXPECT_EQ(ids.vendorID, c.vendor);
    EXPECT_EQ(ids.productID, c.product);
    EXPECT_EQ(ids.serialNumber, c.serial);
    EXPECT_EQ(ids.compositeFunction, c.composite);
  }
}

using testing::FakeDevice;
using testing::kModemClass;
using testing::kPortsClass;
using testing::RegisteredDevice;

std::string describe(const PortDetails& port) {
  return port.name + (port.isUSB ? " usb" : " not-usb") + " vid=" + port.vendorID +
         " pid=" + port.productID + " sn=" + port.serialNumber + " mfg=" + port.manufacturer +
         " product=" + port.product;
}

TEST(PortListWindows, ListsRegisteredPortsWithTheirUsbDetails) {
  const FakeDevice fakes[] = {
      {LR"(USB\VID_303A&PID_1001\1234ABCD)", kPortsClass, L"COM201", L"USB Serial Device (COM201)",
       L"Microsoft", true},
      {LR"(USB\VID_303A&PID_1001&MI_00\6&1A2B3C&0&0000)", kPortsClass, L"COM202",
       L"USB JTAG/serial debug unit (COM202)", L"Espressif", false},
      {LR"(ACPI\PNP0501\ORDELTTEST)", kPortsClass, L"COM203", L"Communications Port (COM203)",
       L"(Standard port types)", false},
      // Not serial ports: a printer port, a device without a port name.
      {LR"(ACPI\PNP0400\ORDELTTEST)", kPortsClass, L"LPT7", L"Printer Port (LPT7)", L"", false},
      {LR"(USB\VID_1A86&PID_55D4\ORDELTNONAME)", kPortsClass, L"", L"No Port", L"", false},
      // Another class: a port only through the COM port interface.
      {LR"(USB\VID_1A86&PID_55D4\5A2B000001)", kModemClass, L"COM204", L"", L"wch.cn", true},
      {LR"(USB\VID_1A86&PID_55D4\5A2B000002)", kModemClass, L"COM205", L"Modem (COM205)", L"",
       false},
  };
  std::vector<std::unique_ptr<RegisteredDevice>> registered;
  for (const FakeDevice& fake : fakes) {
    registered.push_back(std::make_unique<RegisteredDevice>(fake));
    if (registered.back()->failure() == ERROR_ACCESS_DENIED) {
      GTEST_SKIP() << "registering a device needs an administrator";
    }
    ASSERT_FALSE(registered.back()->failure())
        << fromWide(fake.instanceId) << ": error " << *registered.back()->failure();
  }

  Result<std::vector<PortDetails>> listed = listSerialPorts();
  ASSERT_TRUE(listed) << listed.error().text();
  std::vector<std::string> ours;
  for (const PortDetails& port : *listed) {
    const std::string& name = port.name;
    if (name.rfind("COM20", 0) == 0 || name.rfind("LPT7", 0) == 0) ours.push_back(describe(port));
  }
  std::sort(ours.begin(), ours.end());
  const std::vector<std::string> expected = {
      "COM201 usb vid=303A pid=1001 sn=1234ABCD mfg=Microsoft product=USB Serial Device (COM201)",
      "COM202 usb vid=303A pid=1001 sn= mfg=Espressif product=USB JTAG/serial debug unit (COM202)",
      "COM203 not-usb vid= pid= sn= mfg=(Standard port types) product=Communications Port "
      "(COM203)",
      "COM204 usb vid=1A86 pid=55D4 sn=5A2B000001 mfg=wch.cn product=",
  };
  EXPECT_EQ(ours, expected);

  // Gone from the list once removed.
  registered.clear();
  listed = listSerialPorts();
  ASSERT_TRUE(listed) << listed.error().text();
  for (const PortDetails& port : *listed)
    EXPECT_NE(port.name.rfind("COM20", 0), 0u) << describe(port);
}

} // namespace
} // namespace ordelt
