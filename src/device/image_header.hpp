#pragma once
// esptool rewrites the header of an application image it writes at the chip's bootloader
// offset: the flash mode, size and frequency of the write command replace the file's, and an
// appended SHA-256 is recomputed. The readback must expect those bytes, not the file's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ordelt {

// Where the ROM loads the second-stage bootloader from, for the chip names esptool's --chip
// takes; none for a chip whose layout this program does not know.
std::optional<std::uint64_t> bootloaderOffset(std::string_view chip);

// The bytes esptool writes for `image` at `offset` with the write options `writeArguments`
// (such as "--flash_mode", "qio"). "keep" or an absent option leaves a field as it is;
// "detect" takes `detectedFlashSize` (such as "16MB"). Anything esptool would leave alone (not
// the bootloader offset, not a valid image, an unknown chip or value) comes back unchanged.
std::string imageAsWritten(std::string image, std::string_view chip, std::uint64_t offset,
                           const std::vector<std::string>& writeArguments,
                           std::string_view detectedFlashSize);

} // namespace ordelt
