// Port discovery and recognition.
#include "app/ports.hpp"

#include "app/app.hpp"
#include "core/text.hpp"

#include <algorithm>

namespace ordelt {

namespace {

constexpr std::string_view kPartSeparator = " · ";

struct Recognition {
  std::string_view name;
  int score;
};

constexpr Recognition kEspressif{"Espressif", 100};
constexpr Recognition kSiliconLabs{"Silicon Labs CP210x", 85};
constexpr Recognition kWCH{"WCH CH34x/CH910x", 80};
constexpr Recognition kFTDI{"FTDI", 70};
// Same name as kEspressif but a lower score, since only the text matched; such a port sorts below
// the ones matched by the branches before it.
constexpr Recognition kEspressifByName{"Espressif", 60};

std::string_view leadingDigits(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9')
    ++n;
  return s.substr(0, n);
}

std::string_view withoutLeadingZeros(std::string_view digits) {
  while (!digits.empty() && digits.front() == '0')
    digits.remove_prefix(1);
  return digits;
}

} // namespace

std::pair<std::string, int> portReason(std::string_view vendorID, std::string_view matchText) {
  const std::string vendor = toUpperUnicode(vendorID);
  const std::string match = toLowerUnicode(matchText);
  // A vendor id of any other length is not an id we can trust to compare.
  const bool haveVendor = vendor.size() == 4;
  auto vendorIs = [&](std::string_view id) { return haveVendor && vendor == id; };

  // Branches run from the highest score down and the first match wins, even over a later vendor
  // id: vendor 1A86 with "cp210" in the text gives Silicon Labs and 85, not WCH and 80.
  Recognition found{"", 0};
  if (vendorIs("303A")) {
    found = kEspressif;
  } else if (vendorIs("10C4") || contains(match, "cp210")) {
    found = kSiliconLabs;
  } else if (vendorIs("1A86") || contains(match, "ch34") || contains(match, "ch910")) {
    found = kWCH;
  } else if (vendorIs("0403") || contains(match, "ftdi")) {
    found = kFTDI;
  } else if (contains(match, "espressif")) {
    found = kEspressifByName;
  }
  return {std::string(found.name), found.score};
}

PortInfo makePortInfo(const PortDetails& port) {
  std::string product = trimSpace(port.product);
  // Windows' friendly names end in the port name, which the list shows anyway.
  const std::string portSuffix = " (" + port.name + ")";
  // The size test keeps the unsigned subtraction from wrapping. For port COM3, "USB-SERIAL CH340
  // (COM3)" loses its last 7 characters and becomes "USB-SERIAL CH340".
  if (product.size() >= portSuffix.size() &&
      product.compare(product.size() - portSuffix.size(), portSuffix.size(), portSuffix) == 0) {
    product.resize(product.size() - portSuffix.size());
  }
  const std::string manufacturer = trimSpace(port.manufacturer);
  auto [recognition, score] = portReason(port.vendorID, product + " " + manufacturer);

  std::vector<std::string> parts;
  if (!product.empty()) parts.push_back(product);
  // A manufacturer already named in the product, in any case, is not repeated: "Silicon Labs
  // CP210x" with "Silicon Labs" stays one part.
  if (!manufacturer.empty() &&
      (product.empty() || !contains(toLowerUnicode(product), toLowerUnicode(manufacturer)))) {
    parts.push_back(manufacturer);
  }
  // With neither product nor manufacturer, the recognition or a generic label fills in, which
  // keeps the description from being empty.
  if (parts.empty()) {
    if (!recognition.empty()) {
      parts.push_back(recognition);
    } else {
      parts.push_back(port.isUSB ? "USB Serial" : "Последовательный порт");
    }
  }

  std::vector<std::string> ids;
  // One id is enough for this part; the other then shows as a blank after its label.
  if (!port.vendorID.empty() || !port.productID.empty()) {
    ids.push_back("VID " + port.vendorID + " · PID " + port.productID);
  }
  if (!port.serialNumber.empty()) ids.push_back("SN " + port.serialNumber);

  PortInfo info;
  info.device = port.name;
  info.description = join(parts, kPartSeparator);
  info.hardwareId = join(ids, kPartSeparator);
  info.recognition = std::move(recognition);
  info.score = score;
  info.recognized = score > 0;
  return info;
}

bool naturalLess(std::string_view aName, std::string_view bName) {
  const std::string aLower = toLowerUnicode(aName);
  const std::string bLower = toLowerUnicode(bName);
  std::string_view a = aLower;
  std::string_view b = bLower;
  while (!a.empty() && !b.empty()) {
    const std::string_view aDigits = leadingDigits(a);
    const std::string_view bDigits = leadingDigits(b);
    // Numbers are compared only when both names are at digits; a digit facing a letter falls
    // through to the byte comparison.
    if (!aDigits.empty() && !bDigits.empty()) {
      const std::string_view aNumber = withoutLeadingZeros(aDigits);
      const std::string_view bNumber = withoutLeadingZeros(bDigits);
      // Without leading zeros the longer run is the larger number, and runs of equal length
      // compare as text. COM2 against COM10 gives lengths 1 and 2, so COM2 comes first. Nothing is
      // converted to an integer, so long runs cannot overflow.
      if (aNumber.size() != bNumber.size()) return aNumber.size() < bNumber.size();
      if (aNumber != bNumber) return aNumber < bNumber;
      // The full runs are dropped, zeros included, so "01" and "1" both move on to what follows
      // the number.
      a.remove_prefix(aDigits.size());
      b.remove_prefix(bDigits.size());
      continue;
    }
    // Unsigned bytes keep non-ASCII characters after ASCII ones, whether or not plain char is
    // signed.
    const auto aByte = static_cast<unsigned char>(a.front());
    const auto bByte = static_cast<unsigned char>(b.front());
    if (aByte != bByte) return aByte < bByte;
    a.remove_prefix(1);
    b.remove_prefix(1);
  }
  // At least one name is used up here, so a prefix sorts first; two equal names give false, as
  // sorting requires.
  return a.size() < b.size();
}

JsonObject toJson(const PortInfo& port) {
  return {
      {"device", port.device},         {"description", port.description},
      {"hardwareId", port.hardwareId}, {"recognition", port.recognition},
      {"recognized", port.recognized}, {"recommended", port.recommended},
  };
}

Result<std::vector<PortInfo>> App::ListPorts() {
  // Calling an empty std::function would throw, so an unset lister becomes an ordinary error.
  Result<std::vector<PortDetails>> listed = listPorts ? listPorts() : fail("no port lister is set");
  if (!listed) {
    logError("serial port discovery failed: " + listed.error().text());
    return fail(Error::wrap("не удалось получить список портов: ", listed.error()));
  }

  std::vector<PortInfo> ports;
  ports.reserve(listed->size());
  for (const PortDetails& details : *listed)
    ports.push_back(makePortInfo(details));
  // Stable, so ports with equal scores and equivalent names, such as com01 and COM1, keep the
  // lister's order.
  std::stable_sort(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) {
    if (a.score != b.score) return a.score > b.score;
    return naturalLess(a.device, b.device);
  });
  // Must follow the sort, which puts the best score in front. With 85 on both COM10 and COM3, COM3
  // is marked; if every score is 0, no port is.
  if (!ports.empty() && ports.front().score > 0) ports.front().recommended = true;

  logInfo("found " + std::to_string(ports.size()) + " serial ports");
  for (const PortInfo& port : ports) {
    logInfo("serial port: " + port.device + " | " + port.description + " | " + port.hardwareId);
  }
  return ports;
}

} // namespace ordelt
