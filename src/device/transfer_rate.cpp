// The rate of esptool's data transfers: choosing it, telling esptool through its environment,
// and knowing esptool's messages for a link that did not hold at the faster rate.
#include "device/transfer_rate.hpp"

#include "core/text.hpp"

#include <array>

namespace ordelt {

namespace {

constexpr std::string_view kFatalPrefix = "A fatal error occurred: ";

// esptool's messages for a link that did not hold, as its 4.x and 5.x releases word them (5.x
// adds a full stop to some). Each counts anywhere in esptool's final message: esptool often
// wraps the message of the step that failed in one of its own, as esptool 4 puts a garbled
// packet inside "Unable to verify flash chip connection (...)", or a write puts the stub's
// result after "Failed to write compressed data to flash after seq 3".
constexpr std::array<std::string_view, 19> kLinkFailures{{
    // A timed-out packet: nothing arrived at all, or a packet stopped half-way.
    "No serial data received.",
    "Packet content transfer stopped",
    // A stopped data stream. esptool 5.3 says "No more data" when a read follows a stream that
    // already failed, which is what an adapter that garbles every byte at the rate leads to.
    "Serial data stream stopped",
    "No more data to read from the serial port",
    "The chip stopped responding.",
    // A garbled packet: a bad frame, an answer to another request, a short or corrupted block
    // of a read, a status cut short.
    "Invalid head of packet",
    "Invalid SLIP escape",
    "Response doesn't match request",
    "Corrupt data, expected",
    "Expected digest, got",
    "Digest mismatch: expected",
    "Read more than expected",
    "byte status response",
    // The loader's own verdict on a frame it received garbled: the stub's (0xC000, 0xC100) and,
    // without the stub, the ROM's (0x104, 0x105, 0x107), as esptool names the result codes.
    "Bad data length",
    "Bad data checksum",
    "Failed to receive message",
    "The format of the received message is invalid",
    "Checksum error",
    // A failed rate change: the adapter's driver refused the rate.
    "Failed to set baud rate",
}};

// Messages that hold one of those words and are still not a failure at the faster rate: the
// ROM's connection ("Failed to connect to ESP32-S3: No serial data received.") happens at
// 115200 whatever the rate, so a slower second try would fail the same way.
constexpr std::array<std::string_view, 1> kNotLinkFailures{{
    "Failed to connect",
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
  for (std::string_view text : kNotLinkFailures) {
    if (message.substr(0, text.size()) == text) return false;
  }
  for (std::string_view text : kLinkFailures) {
    if (contains(message, text)) return true;
  }
  return false;
}

} // namespace ordelt
