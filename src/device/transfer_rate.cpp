// The rate of esptool's data transfers: choosing it, telling esptool through its environment,
// and knowing esptool's messages for a link that did not hold at the faster rate.
#include "device/transfer_rate.hpp"

#include "core/text.hpp"

#include <array>

namespace ordelt {

namespace {

constexpr std::string_view kFatalPrefix = "A fatal error occurred: ";

// esptool's messages for a link that did not hold, as its 4.x and 5.x releases word them (5.x
// adds a full stop to some). A message that starts with `text` is one; `anywhere` also takes it
// inside the message, where esptool puts the stub's result after its own words.
struct LinkFailureText {
  std::string_view text;
  bool anywhere = false;
};

constexpr std::array<LinkFailureText, 13> kLinkFailures{{
    // A timed-out packet: nothing arrived at all, or a packet stopped half-way. Alone, not as
    // the tail of "Failed to connect to ESP32: No serial data received.", which is the ROM's
    // connection at 115200.
    {"No serial data received."},
    {"Packet content transfer stopped"},
    // A stopped data stream.
    {"Serial data stream stopped"},
    {"The chip stopped responding."},
    // A garbled packet: a bad frame, an answer to another request, a short or corrupted block
    // of a read, a block of a write whose checksum the stub refused.
    {"Invalid head of packet"},
    {"Invalid SLIP escape"},
    {"Response doesn't match request"},
    {"Corrupt data, expected"},
    {"Expected digest, got"},
    {"Digest mismatch: expected"},
    {"Read more than expected"},
    {"Bad data checksum", true},
    // A failed rate change: the adapter's driver refused the rate.
    {"Failed to set baud rate"},
}};

bool isDecimal(std::string_view text) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// esptool reads its rate as a Python integer literal; decimal and 0x-hexadecimal are the forms
// anyone writes. 0 for anything else.
std::int64_t parseUserBaud(std::string_view text) {
  std::int64_t value = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    if (text.size() > 10) return 0;
    for (char c : text.substr(2)) {
      int digit = 0;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return 0;
      }
      value = value * 16 + digit;
    }
    return value;
  }
  if (!isDecimal(text)) return 0;
  for (char c : text)
    value = value * 10 + (c - '0');
  return value;
}

std::string supportedList() {
  std::string list;
  for (std::int64_t baud : kSupportedFlashBauds) {
    if (!list.empty()) list += ", ";
    list += std::to_string(baud);
  }
  return list;
}

} // namespace

std::string groupedDigits(std::int64_t value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  std::string out;
  const std::size_t first = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  out.append(digits, 0, first);
  for (std::size_t i = first; i < digits.size(); i += 3) {
    out += ' ';
    out.append(digits, i, 3);
  }
  return value < 0 ? "-" + out : out;
}

TransferRate chooseTransferRate(const char* esptoolBaud, const char* flashBaudSetting) {
  TransferRate rate;
  if (esptoolBaud != nullptr && *esptoolBaud != '\0') {
    rate.source = TransferRate::Source::kUser;
    rate.userText = esptoolBaud;
    rate.baud = parseUserBaud(trimSpace(esptoolBaud));
    return rate;
  }
  if (flashBaudSetting == nullptr || *flashBaudSetting == '\0') return rate;
  const std::string setting = trimSpace(flashBaudSetting);
  if (isDecimal(setting)) {
    const std::int64_t wanted = std::stoll(setting);
    for (std::int64_t supported : kSupportedFlashBauds) {
      if (wanted == supported) {
        rate.baud = wanted;
        rate.source = TransferRate::Source::kSetting;
        return rate;
      }
    }
  }
  rate.ignoredSetting = flashBaudSetting;
  return rate;
}

EnvironmentEntries TransferRate::environment() const {
  if (source == Source::kUser) return {};
  return {{"ESPTOOL_BAUD", std::to_string(baud)}};
}

bool TransferRate::mayFallBack() const {
  return source != Source::kUser && baud > kRomBaud;
}

void TransferRate::fallBack() {
  baud = kRomBaud;
  fellBack = true;
}

std::string TransferRate::description() const {
  const std::string prefix = "Скорость обмена с загрузчиком: ";
  switch (source) {
  case Source::kDefault:
    return prefix + groupedDigits(baud) + " бод";
  case Source::kSetting:
    return prefix + groupedDigits(baud) + " бод (ORDELT_FLASH_BAUD)";
  case Source::kUser:
    if (baud > 0) return prefix + groupedDigits(baud) + " бод (ESPTOOL_BAUD из окружения)";
    return prefix + "ESPTOOL_BAUD=" + quote(userText) + " из окружения";
  }
  return prefix + groupedDigits(baud) + " бод";
}

std::string TransferRate::settingWarning() const {
  if (ignoredSetting.empty()) return "";
  return "ORDELT_FLASH_BAUD=" + quote(ignoredSetting) +
         " не поддерживается (допустимо: " + supportedList() + "), беру " +
         groupedDigits(kDefaultFlashBaud) + " бод";
}

bool isLinkFailure(std::string_view output) {
  // esptool ends a failed command with its message on one line; the last such line decides.
  std::string_view message;
  bool found = false;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, kFatalPrefix.size()) == kFatalPrefix) {
      message = line.substr(kFatalPrefix.size());
      found = true;
    }
    start = end + 1;
  }
  if (!found) return false;
  for (const LinkFailureText& failure : kLinkFailures) {
    if (failure.anywhere ? contains(message, failure.text)
                         : message.substr(0, failure.text.size()) == failure.text) {
      return true;
    }
  }
  return false;
}

} // namespace ordelt
