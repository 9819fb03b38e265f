/*
 * Puts a device record into Windows' database through SetupAPI and takes it out again by instance
 * id. The constructor clears a leftover, registers the device, then adds its texts, port name and
 * interface, going on past a step that fails. `registered_` tells a failed registration, with
 * nothing to undo, from a later failure, after which the destructor still removes the device.
 */
#include "support/fake_port/registered_device_windows.hpp"

// After windows.h, which it needs.
#include <setupapi.h>

namespace ordelt::testing {

void removeDevice(const std::wstring& instanceId) {
  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  if (set == INVALID_HANDLE_VALUE) return;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  // Opening fails for an id that is not in the database, so removing an absent device does
  // nothing.
  if (SetupDiOpenDeviceInfoW(set, instanceId.c_str(), nullptr, 0, &device)) {
    SetupDiCallClassInstaller(DIF_REMOVE, set, &device);
  }
  SetupDiDestroyDeviceInfoList(set);
}

RegisteredDevice::RegisteredDevice(const FakeDevice& fake) : instanceId_(fake.instanceId) {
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
    // Read before the set is destroyed, since that call may overwrite the last error.
    failure_ = GetLastError();
    SetupDiDestroyDeviceInfoList(set);
    return;
  }
  registered_ = true;
  // Keeps the first error only; later failures leave it as it is.
  auto failed = [this] {
    if (!failure_) failure_ = GetLastError();
  };
  auto setText = [&](DWORD property, const std::wstring& text) {
    if (text.empty()) return;
    // The size is in bytes and includes the terminator: "COM7" would be (4 + 1) * 2 = 10.
    if (!SetupDiSetDeviceRegistryPropertyW(set, &device, property,
                                           reinterpret_cast<const BYTE*>(text.c_str()),
                                           static_cast<DWORD>((text.size() + 1) * 2))) {
      failed();
    }
  };
  setText(SPDRP_FRIENDLYNAME, fake.friendlyName);
  setText(SPDRP_MFG, fake.manufacturer);
  if (!fake.portName.empty()) {
    HKEY key =
        SetupDiCreateDevRegKeyW(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr);
    if (key == INVALID_HANDLE_VALUE) {
      failed();
    } else {
      const LSTATUS written = RegSetValueExW(key, L"PortName", 0, REG_SZ,
                                             reinterpret_cast<const BYTE*>(fake.portName.c_str()),
                                             static_cast<DWORD>((fake.portName.size() + 1) * 2));
      // Registry calls return their error code instead of setting the last error, so `failed`
      // would not do here.
      if (written != ERROR_SUCCESS && !failure_) failure_ = static_cast<DWORD>(written);
      RegCloseKey(key);
    }
  }
  if (fake.comPortInterface &&
      !SetupDiCreateDeviceInterfaceW(set, &device, &kComPortInterface, nullptr, 0, nullptr)) {
    failed();
  }
  SetupDiDestroyDeviceInfoList(set);
}

RegisteredDevice::~RegisteredDevice() {
  if (registered_) removeDevice(instanceId_);
}

} // namespace ordelt::testing
