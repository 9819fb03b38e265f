/*
 * Predicts in memory the bytes that a flash write leaves at the bootloader offset when its options
 * change the flash mode, frequency or size. The options are read first, then the image is checked
 * from its magic byte to its digest, then the new codes are looked up; bytes 2 and 3 change only
 * after every lookup has succeeded, and a step that fails before that returns the image as it
 * came. The checksum covers segment data alone and so survives the edit, while an appended SHA-256
 * covers the header too and is computed again over the length the check found.
 */
#include "device/image_header.hpp"

#include "downloads/sha256.hpp"

#include <array>
#include <utility>

namespace ordelt {

namespace {

constexpr unsigned char kImageMagic = 0xE9;
constexpr std::size_t kHeaderBytes = 8;
constexpr std::size_t kExtendedHeaderBytes = 16;
// The last byte of the extended header, 8 + 15 = 23; the value 1 there says that a digest follows
// the checksum byte.
constexpr std::size_t kHashAppendedAt = kHeaderBytes + 15;
constexpr std::size_t kMaxSegments = 16;
constexpr std::size_t kDigestBytes = 32;
constexpr unsigned char kChecksumSeed = 0xEF;

struct ChipLayout {
  std::string_view chip;
  std::uint64_t bootloaderOffset;
};

// A chip added here also gets its headers rewritten with the code tables below, which are not kept
// per chip.
constexpr std::array<ChipLayout, 4> kChips = {{
    {"esp32", 0x1000},
    {"esp32s2", 0x1000},
    {"esp32s3", 0x0},
    {"esp32c3", 0x0},
}};

// The match is exact and case-sensitive. An unknown key must stay distinct from code 0, which is a
// real value for "qio", "40m" and "1MB", hence the optional.
template <std::size_t N>
std::optional<unsigned> lookup(const std::array<std::pair<std::string_view, unsigned>, N>& table,
                               std::string_view key) {
  for (const auto& [name, code] : table) {
    if (name == key) return code;
  }
  return std::nullopt;
}

// The same codes on every chip this program knows.
constexpr std::array<std::pair<std::string_view, unsigned>, 4> kModes = {
    {{"qio", 0}, {"qout", 1}, {"dio", 2}, {"dout", 3}}};
constexpr std::array<std::pair<std::string_view, unsigned>, 4> kFrequencies = {
    {{"80m", 0xF}, {"40m", 0x0}, {"26m", 0x1}, {"20m", 0x2}}};
// These codes already sit in the high four bits and the frequency codes in the low four, so OR
// joins them: 4MB at 80m gives 0x20 | 0x0F = 0x2F.
constexpr std::array<std::pair<std::string_view, unsigned>, 8> kSizes = {{
    {"1MB", 0x00},
    {"2MB", 0x10},
    {"4MB", 0x20},
    {"8MB", 0x30},
    {"16MB", 0x40},
    {"32MB", 0x50},
    {"64MB", 0x60},
    {"128MB", 0x70},
}};

// The value of "--name value" or "--name=value"; "keep" when absent.
std::string_view option(const std::vector<std::string>& arguments, std::string_view name) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    if (argument == name && i + 1 < arguments.size()) return arguments[i + 1];
    // Requiring '=' right after the name keeps a longer option that merely begins with it from
    // matching. The result is a view into `arguments`, which must outlive it.
    if (argument.size() > name.size() && argument.starts_with(name) &&
        argument[name.size()] == '=') {
      return argument.substr(name.size() + 1);
    }
  }
  return "keep";
}

std::uint32_t littleEndian32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // The cast to unsigned char comes first because a signed char of 0x80 or more would spread its
    // sign over the higher bytes.
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return value;
}

// Length of the image up to and including its checksum byte, when its segments fit the file
// and the checksum and any appended digest are right; esptool leaves anything else alone.
std::optional<std::size_t> validImageLength(const std::string& image, bool hashAppended) {
  const auto segments = static_cast<unsigned char>(image[1]);
  if (segments > kMaxSegments) return std::nullopt;
  std::size_t at = kHeaderBytes + kExtendedHeaderBytes;
  if (image.size() < at) return std::nullopt;
  unsigned char checksum = kChecksumSeed;
  for (unsigned s = 0; s < segments; ++s) {
    // `at` never passes the end of the image, so the subtraction cannot wrap; comparing `at +
    // length` with the size instead could overflow where size_t has 32 bits.
    if (image.size() - at < 8) return std::nullopt;
    const std::uint32_t length = littleEndian32(image, at + 4);
    at += 8;
    if (image.size() - at < length) return std::nullopt;
    for (std::size_t i = at; i < at + length; ++i)
      checksum ^= static_cast<unsigned char>(image[i]);
    at += length;
  }
  // The checksum byte ends a 16-byte block.
  at += 15 - at % 16;
  // One segment of 100 bytes ends at 24 + 8 + 100 = 132; 132 % 16 is 4, so `at` moves on 11 to 143
  // and the length becomes 144, a multiple of 16.
  if (at >= image.size() || static_cast<unsigned char>(image[at]) != checksum) return std::nullopt;
  const std::size_t length = at + 1;
  if (hashAppended) {
    if (image.size() - length < kDigestBytes) return std::nullopt;
    Sha256 hash;
    hash.update(std::string_view(image).substr(0, length));
    const Result<std::string> digest = hash.bytes();
    if (!digest || image.compare(length, kDigestBytes, *digest) != 0) return std::nullopt;
  }
  return length;
}

} // namespace

std::optional<std::uint64_t> bootloaderOffset(std::string_view chip) {
  for (const ChipLayout& layout : kChips) {
    if (layout.chip == chip) return layout.bootloaderOffset;
  }
  return std::nullopt;
}

std::string imageAsWritten(std::string image, std::string_view chip, std::uint64_t offset,
                           const std::vector<std::string>& writeArguments,
                           std::string_view detectedFlashSize) {
  const std::optional<std::uint64_t> bootloader = bootloaderOffset(chip);
  if (!bootloader || offset != *bootloader) return image;
  const std::string_view mode = option(writeArguments, "--flash_mode");
  const std::string_view frequency = option(writeArguments, "--flash_freq");
  std::string_view size = option(writeArguments, "--flash_size");
  if (mode == "keep" && frequency == "keep" && size == "keep") return image;
  if (image.size() < kHeaderBytes || static_cast<unsigned char>(image[0]) != kImageMagic) {
    return image;
  }
  const bool hashAppended =
      image.size() > kHashAppendedAt && static_cast<unsigned char>(image[kHashAppendedAt]) == 1;
  const std::optional<std::size_t> length = validImageLength(image, hashAppended);
  if (!length) return image;

  // Resolved before the lookup, so a detected size that is not in the table leaves the whole image
  // unchanged, mode and frequency included.
  if (size == "detect") size = detectedFlashSize;
  auto modeCode = static_cast<unsigned>(static_cast<unsigned char>(image[2]));
  auto frequencyCode = static_cast<unsigned>(static_cast<unsigned char>(image[3])) & 0x0F;
  auto sizeCode = static_cast<unsigned>(static_cast<unsigned char>(image[3])) & 0xF0;
  if (mode != "keep") {
    const std::optional<unsigned> code = lookup(kModes, mode);
    if (!code) return image;
    modeCode = *code;
  }
  if (frequency != "keep") {
    const std::optional<unsigned> code = lookup(kFrequencies, frequency);
    if (!code) return image;
    frequencyCode = *code;
  }
  if (size != "keep") {
    const std::optional<unsigned> code = lookup(kSizes, size);
    if (!code) return image;
    sizeCode = *code;
  }
  image[2] = static_cast<char>(modeCode);
  image[3] = static_cast<char>(sizeCode | frequencyCode);

  if (hashAppended) {
    Sha256 hash;
    hash.update(std::string_view(image).substr(0, *length));
    const Result<std::string> digest = hash.bytes();
    if (digest) image.replace(*length, kDigestBytes, *digest);
  }
  return image;
}

} // namespace ordelt
