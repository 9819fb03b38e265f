// The port enumeration on Windows: what an instance id says of a USB device, and the listing of
// ports registered in the system's device database, here fake devices that the test registers
// in Wine's prefix and removes again.

#include "platform/port_list.hpp"
#include "platform/usb_instance_id.hpp"
#include "platform/utf16.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>
#include <windows.h>
// After windows.h, which it needs.
#include <setupapi.h>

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

// GUID_DEVCLASS_PORTS, GUID_DEVCLASS_MODEM and GUID_DEVINTERFACE_COMPORT.
constexpr GUID kPortsClass = {
    0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
constexpr GUID kModemClass = {
    0x4d36e96d, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
constexpr GUID kComPortInterface = {
    0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};

struct FakeDevice {
  std::wstring instanceId;
  GUID deviceClass;
  std::wstring portName; // none when empty
  std::wstring friendlyName;
  std::wstring manufacturer;
  bool comPortInterface;
};

// Removes the device with `instanceId` from the device database, if it is there.
void removeDevice(const std::wstring& instanceId) {
  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  if (set == INVALID_HANDLE_VALUE) return;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  if (SetupDiOpenDeviceInfoW(set, instanceId.c_str(), nullptr, 0, &device)) {
    SetupDiCallClassInstaller(DIF_REMOVE, set, &device);
  }
  SetupDiDestroyDeviceInfoList(set);
}

void setText(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property, const std::wstring& text) {
  if (text.empty()) return;
  EXPECT_TRUE(SetupDiSetDeviceRegistryPropertyW(set, &device, property,
                                                reinterpret_cast<const BYTE*>(text.c_str()),
                                                static_cast<DWORD>((text.size() + 1) * 2)))
      << GetLastError();
}

// A device registered for the life of the object. One left by an interrupted earlier run under
// the same instance id is removed first.
class RegisteredDevice {
 public:
  explicit RegisteredDevice(const FakeDevice& fake) : instanceId_(fake.instanceId) {
    removeDevice(instanceId_);
    HDEVINFO set = SetupDiCreateDeviceInfoList(&fake.deviceClass, nullptr);
    if (set == INVALID_HANDLE_VALUE) {
      failure_ = GetLastError();
      return;
    }
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    if (!SetupDiCreateDeviceInfoW(set, instanceId_.c_str(), &fake.deviceClass, nullptr, nullptr, 0,
                                  &device) ||
        !SetupDiRegisterDeviceInfo(set, &device, 0, nullptr, nullptr, nullptr)) {
      failure_ = GetLastError();
      SetupDiDestroyDeviceInfoList(set);
      return;
    }
    registered_ = true;
    setText(set, device, SPDRP_FRIENDLYNAME, fake.friendlyName);
    setText(set, device, SPDRP_MFG, fake.manufacturer);
    if (!fake.portName.empty()) {
      HKEY key =
          SetupDiCreateDevRegKeyW(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr);
      EXPECT_NE(key, INVALID_HANDLE_VALUE) << GetLastError();
      if (key != INVALID_HANDLE_VALUE) {
        RegSetValueExW(key, L"PortName", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(fake.portName.c_str()),
                       static_cast<DWORD>((fake.portName.size() + 1) * 2));
        RegCloseKey(key);
      }
    }
    if (fake.comPortInterface) {
      EXPECT_TRUE(
          SetupDiCreateDeviceInterfaceW(set, &device, &kComPortInterface, nullptr, 0, nullptr))
          << GetLastError();
    }
    SetupDiDestroyDeviceInfoList(set);
  }

  ~RegisteredDevice() {
    if (registered_) removeDevice(instanceId_);
  }

  RegisteredDevice(const RegisteredDevice&) = delete;
  RegisteredDevice& operator=(const RegisteredDevice&) = delete;

  // The system's error code when the device could not be registered.
  std::optional<DWORD> failure() const { return failure_; }

 private:
  std::wstring instanceId_;
  bool registered_ = false;
  std::optional<DWORD> failure_;
};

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
