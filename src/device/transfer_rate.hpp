#pragma once
// The rate of esptool's data transfers in a flash operation. esptool connects to the ROM loader
// at 115200 baud and then, for its flasher stub, switches to the rate it takes from its --baud
// option or, when that is absent, from ESPTOOL_BAUD in its environment (esptool 4.x and 5.x
// alike). The program passes the rate only through ESPTOOL_BAUD, so that every esptool command
// line stays as it is; only the write and the read-back get it, never the chip probe.

#include "platform/process.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace ordelt {

// The ROM loader's own rate, and the rate that turns the faster transfers off.
inline constexpr std::int64_t kRomBaud = 115200;
// Taken reliably by CP210x, CH34x/CH910x, FTDI and the chips' own USB serial.
inline constexpr std::int64_t kDefaultFlashBaud = 460800;

struct TransferRate {
  enum class Source {
    kDefault, // kDefaultFlashBaud
    kSetting, // the program's setting ORDELT_FLASH_BAUD
    kUser,    // an ESPTOOL_BAUD already in the user's environment, left as it is
  };

  // Bits per second of the transfers; 0 when the user's ESPTOOL_BAUD is no number.
  std::int64_t baud = kDefaultFlashBaud;
  Source source = Source::kDefault;
  // The user's ESPTOOL_BAUD as given (Source::kUser only).
  std::string userText;
  // An ORDELT_FLASH_BAUD that was not taken, as given; empty when none was ignored.
  std::string ignoredSetting;
  // A link failure made this operation go on at 115200.
  bool fellBack = false;

  // What the child's environment gets: ESPTOOL_BAUD with the rate (115200 included), or nothing
  // for the user's own ESPTOOL_BAUD, which the child inherits unchanged.
  EnvironmentEntries environment() const;
  // True when a link failure at this rate may be retried at 115200: never for the user's own
  // rate, nor at 115200 itself.
  bool mayFallBack() const;
  // Continues at 115200 for the rest of the operation.
  void fallBack();
  // The log line that names the rate, e.g. "Скорость обмена с загрузчиком: 460 800 бод".
  std::string description() const;
  // The warning for an ignored ORDELT_FLASH_BAUD; empty when none was ignored.
  std::string settingWarning() const;
};

// The rate of one flash operation from the values of ESPTOOL_BAUD and ORDELT_FLASH_BAUD in the
// program's environment (null or empty when unset). A non-empty ESPTOOL_BAUD wins as the user's
// choice. ORDELT_FLASH_BAUD must be one of kSupportedFlashBauds written in decimal digits; any
// other value is ignored (see `ignoredSetting`) and the default taken, whose fall-back keeps a
// device working.
TransferRate chooseTransferRate(const char* esptoolBaud, const char* flashBaudSetting);

// The rates ORDELT_FLASH_BAUD may name, ascending.
inline constexpr std::int64_t kSupportedFlashBauds[] = {115200, 230400,  460800,
                                                        921600, 1500000, 2000000};

// True when esptool's output ends the command with one of esptool's own messages for a link
// that did not hold: a timed-out or garbled packet, a failed rate change, a stopped data
// stream, on its own or wrapped in another of esptool's messages. Only the last "A fatal error
// occurred: " line counts. A failure to connect at all happens at the ROM's rate and is not
// one of them, whatever it holds.
bool isLinkFailure(std::string_view output);

// "460 800": the digits in groups of three, separated by spaces.
std::string groupedDigits(std::int64_t value);

} // namespace ordelt
