#pragma once
// esptool's command lines as the program gives them (every one names the chip and the port as
// the operating system spells it), and what the probe's output says about the device.

#include "downloads/firmware_target.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ordelt {

// The chip probe's two read-only commands.
std::vector<std::string> chipIDArguments(std::string_view port);
std::vector<std::string> flashIDArguments(std::string_view port);
// Whether the probe's output names `flashSize` ("16MB", or the byte count some esptool versions
// print instead), in any letter case and spacing.
bool flashSizeMatches(std::string_view output, std::string_view flashSize);
// The manifest chip that the probe's esptool output names, in any letter case: "esp32s3" when
// it mentions ESP32-S3, otherwise "esp32" when it mentions ESP32, otherwise "".
std::string_view probedChip(std::string_view output);

// The read_flash command line for one region.
std::vector<std::string> readArguments(std::string_view chip, std::string_view port,
                                       std::string_view offset, std::string_view length,
                                       std::string_view file);
// "0x" and the size in upper-case hexadecimal; a placeholder while the size is not known.
std::string readbackLengthArgument(std::int64_t size);

// The write_flash command line of `target`'s images, which must have their paths.
std::vector<std::string> writeArguments(std::string_view port, const FirmwareTarget& target);
// The port as esptool on `operatingSystem` wants it: trimmed, and on "windows" upper-case with
// a bare number taken as that COM port.
std::string normalizePortForOS(std::string_view operatingSystem, std::string_view port);

} // namespace ordelt
