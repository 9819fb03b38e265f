/*
 * Cuts a device instance id at its backslashes, then cuts the middle part into fields that are
 * matched by prefix. The bus name picks the field separator, and only the USB branch goes on to
 * read the last part. An id with another number of parts or another bus comes back with isUSB
 * false and the other fields at their defaults.
 */
#include "platform/usb_instance_id.hpp"

#include <cctype>
#include <vector>

namespace ordelt {

namespace {

// The parts are views into `text`, so its characters must outlive them; an empty text gives one
// empty part, and "a&&b" gives three.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// `prefix` must be in upper case, since only `text` is folded.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// "VID_303a" with `key` "VID_" gives "303A"; anything but four hexadecimal digits gives "".
std::string hexField(std::string_view field, std::string_view key) {
  if (field.size() != key.size() + 4 || !startsWithNoCase(field, key)) return "";
  std::string hex;
  for (char c : field.substr(key.size())) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
    hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return hex;
}

void readIds(UsbInstanceId& ids, const std::vector<std::string_view>& fields) {
  for (std::string_view field : fields) {
    if (std::string vendor = hexField(field, "VID_"); !vendor.empty()) ids.vendorID = vendor;
    if (std::string product = hexField(field, "PID_"); !product.empty()) ids.productID = product;
    if (startsWithNoCase(field, "MI_")) ids.compositeFunction = true;
  }
}

} // namespace

UsbInstanceId parseUsbInstanceId(std::string_view id) {
  UsbInstanceId ids;
  const std::vector<std::string_view> parts = split(id, '\\');
  if (parts.size() != 3) return ids;
  const std::string_view bus = parts[0];
  if (bus.size() == 3 && startsWithNoCase(bus, "USB")) {
    ids.isUSB = true;
    readIds(ids, split(parts[1], '&'));
    const std::string_view serial = parts[2];
    // Must follow readIds, which sets compositeFunction from an "MI_" field.
    if (!ids.compositeFunction && serial.find('&') == std::string_view::npos) {
      ids.serialNumber = std::string(serial);
    }
  } else if (bus.size() == 7 && startsWithNoCase(bus, "FTDIBUS")) {
    ids.isUSB = true;
    readIds(ids, split(parts[1], '+'));
  }
  return ids;
}

} // namespace ordelt
