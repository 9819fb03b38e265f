#pragma once
// A fake device in Windows' device database (SetupAPI), as a USB serial adapter or a built-in
// port registers itself: its instance id, class, port name and texts, and optionally the COM port
// interface. Registering needs an administrator, which Wine's prefix user is.

#include <optional>
#include <string>
#include <windows.h>

namespace ordelt::testing {

// GUID_DEVCLASS_PORTS, GUID_DEVCLASS_MODEM and GUID_DEVINTERFACE_COMPORT.
inline constexpr GUID kPortsClass = {
    0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
inline constexpr GUID kModemClass = {
    0x4d36e96d, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
inline constexpr GUID kComPortInterface = {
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
void removeDevice(const std::wstring& instanceId);

// A device registered for the life of the object. One left by an interrupted earlier run under
// the same instance id is removed first.
class RegisteredDevice {
 public:
  explicit RegisteredDevice(const FakeDevice& fake);
  ~RegisteredDevice();
  RegisteredDevice(const RegisteredDevice&) = delete;
  RegisteredDevice& operator=(const RegisteredDevice&) = delete;

  // The system's error code of the first step that failed; none when all of it is in place.
  std::optional<DWORD> failure() const { return failure_; }

 private:
  std::wstring instanceId_;
  bool registered_ = false;
  std::optional<DWORD> failure_;
};

} // namespace ordelt::testing
