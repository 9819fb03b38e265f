/*
 * Opens a serial port through a replaceable opener and hands it over only once the shared read
 * time-out is set.
 */
#include "device/port_opener.hpp"

namespace ordelt {

Result<std::unique_ptr<SerialDevice>> defaultPortOpener(const std::string& name,
                                                        const SerialMode& mode) {
  return openSerialDevice(name, mode);
}

PortOpening openForReading(const PortOpener& opener, const std::string& name,
                           const SerialMode& mode) {
  PortOpening opening;
  Result<std::unique_ptr<SerialDevice>> opened =
      opener ? opener(name, mode) : fail("no port opener is set");
  if (!opened) {
    opening.openFailed = opened.error();
    return opening;
  }
  // A Status that holds a value is a failure. The port is closed here because the caller receives
  // an empty `port` and could not close it.
  if (Status failed = (*opened)->SetReadTimeout(kSerialReadTimeout)) {
    (void)(*opened)->Close();
    opening.setupFailed = std::move(failed);
    return opening;
  }
  opening.port = std::move(*opened);
  return opening;
}

} // namespace ordelt
