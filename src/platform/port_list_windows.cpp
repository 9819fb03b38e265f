// The port enumeration on Windows through SetupAPI: the present devices of the Ports class, then
// those of other classes that offer the COM port interface (some modems and composite devices),
// each device once. A port's name is its device's "PortName" value ("COM3"); its product the
// friendly name ("USB Serial Device (COM3)", or the device description when there is none); its
// manufacturer the one its driver names; its USB details come from its instance id
// (usb_instance_id.hpp), and for one function of a composite device the serial number from the
// parent device's id.
#include "platform/port_list.hpp"
#include "platform/usb_instance_id.hpp"
#include "platform/utf16.hpp"
#include "platform/win32.hpp"

#include <algorithm>
#include <cwchar>
#include <windows.h>
// After windows.h, which they need.
#include <cfgmgr32.h>
#include <setupapi.h>

namespace ordelt {

namespace {

// devguid.h's GUID_DEVCLASS_PORTS and ntddser.h's GUID_DEVINTERFACE_COMPORT (mingw-w64's
// ntddser.h does not compile on its own), as plain constants that need no <initguid.h>.
constexpr GUID kPortsClass = {
    0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
constexpr GUID kComPortInterface = {
    0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};

// Text up to its first NUL: registry strings may or may not carry one.
std::string textOf(const std::wstring& buffer) {
  return fromWide(std::wstring_view(buffer.c_str(), std::wcslen(buffer.c_str())));
}

std::wstring instanceId(HDEVINFO set, SP_DEVINFO_DATA& device) {
  DWORD needed = 0;
  SetupDiGetDeviceInstanceIdW(set, &device, nullptr, 0, &needed);
  if (needed == 0) return {};
  std::wstring id(needed, L'\0');
  if (!SetupDiGetDeviceInstanceIdW(set, &device, id.data(), needed, nullptr)) return {};
  id.resize(std::wcslen(id.c_str()));
  return id;
}

// A text property of the device; empty when it has none.
std::string textProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
  DWORD type = 0;
  DWORD bytes = 0;
  SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, nullptr, 0, &bytes);
  if (bytes == 0) return {};
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type,
                                         reinterpret_cast<BYTE*>(value.data()), bytes, nullptr) ||
      type != REG_SZ) {
    return {};
  }
  return textOf(value);
}

// The "PortName" value of the device's hardware key ("COM3"); empty when it has none.
std::string portName(HDEVINFO set, SP_DEVINFO_DATA& device) {
  HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
  if (key == INVALID_HANDLE_VALUE) return {};
  std::wstring value(256, L'\0');
  DWORD type = 0;
  DWORD bytes = static_cast<DWORD>((value.size() - 1) * sizeof(wchar_t));
  const LSTATUS read = RegQueryValueExW(key, L"PortName", nullptr, &type,
                                        reinterpret_cast<BYTE*>(value.data()), &bytes);
  RegCloseKey(key);
  if (read != ERROR_SUCCESS || type != REG_SZ) return {};
  return textOf(value);
}

// The serial number of the composite device that `function` belongs to, when its parent is that
// device: the same vendor and product.
std::string compositeSerial(DEVINST function, const UsbInstanceId& ids) {
  DEVINST parent = 0;
  if (CM_Get_Parent(&parent, function, 0) != CR_SUCCESS) return {};
  std::wstring id(MAX_DEVICE_ID_LEN + 1, L'\0');
  if (CM_Get_Device_IDW(parent, id.data(), MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return {};
  const UsbInstanceId parentIds = parseUsbInstanceId(textOf(id));
  if (!parentIds.isUSB || parentIds.vendorID != ids.vendorID ||
      parentIds.productID != ids.productID) {
    return {};
  }
  return parentIds.serialNumber;
}

bool isPrinterPort(const std::string& name) {
  return name.size() >= 3 && (name[0] == 'L' || name[0] == 'l') &&
         (name[1] == 'P' || name[1] == 'p') && (name[2] == 'T' || name[2] == 't');
}

// Adds the ports of one device set (SetupDiGetClassDevsW with `guid` and `flags`) that are not
// in `seen` yet.
Status addPorts(const GUID& guid, DWORD flags, std::vector<PortDetails>& found,
                std::vector<std::wstring>& seen) {
  HDEVINFO set = SetupDiGetClassDevsW(&guid, nullptr, nullptr, flags);
  if (set == INVALID_HANDLE_VALUE) return windowsError("list serial ports", GetLastError());
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  DWORD index = 0;
  for (; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
    const std::wstring id = instanceId(set, device);
    if (id.empty() || std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    std::string name = portName(set, device);
    // The Ports class holds printer ports too; a device without a port name is no port to open.
    if (name.empty() || isPrinterPort(name)) continue;
    seen.push_back(id);

    PortDetails details;
    details.name = std::move(name);
    UsbInstanceId ids = parseUsbInstanceId(fromWide(id));
    details.isUSB = ids.isUSB;
    if (ids.compositeFunction) ids.serialNumber = compositeSerial(device.DevInst, ids);
    details.vendorID = std::move(ids.vendorID);
    details.productID = std::move(ids.productID);
    details.serialNumber = std::move(ids.serialNumber);
    details.product = textProperty(set, device, SPDRP_FRIENDLYNAME);
    if (details.product.empty()) details.product = textProperty(set, device, SPDRP_DEVICEDESC);
    details.manufacturer = textProperty(set, device, SPDRP_MFG);
    found.push_back(std::move(details));
  }
  const DWORD ended = GetLastError();
  SetupDiDestroyDeviceInfoList(set);
  if (ended != ERROR_NO_MORE_ITEMS) return windowsError("list serial ports", ended);
  return std::nullopt;
}

} // namespace

Result<std::vector<PortDetails>> listSerialPorts() {
  std::vector<PortDetails> found;
  std::vector<std::wstring> seen; // instance ids, compared as Windows spells them
  if (Status failed = addPorts(kPortsClass, DIGCF_PRESENT, found, seen)) return fail(*failed);
  if (Status failed =
          addPorts(kComPortInterface, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE, found, seen)) {
    return fail(*failed);
  }
  return found;
}

} // namespace ordelt
