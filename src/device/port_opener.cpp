#include "device/port_opener.hpp"

namespace ordelt {

Result<std::unique_ptr<serialPort>> defaultPortOpener(const std::string& name, int baudRate) {
  SerialMode mode;
  mode.baudRate = baudRate; // everything else at the library defaults: 8N1, DTR and RTS on
  auto device = openSerialDevice(name, mode);
  if (!device) return fail(device.error());
  if (Status s = (*device)->SetReadTimeout(kSerialReadTimeout)) {
    (void)(*device)->Close();
    return fail(std::move(*s));
  }
  return std::unique_ptr<serialPort>(std::move(*device));
}

} // namespace ordelt
