// The bytes esptool really writes at the bootloader offset, and the esptool stand-in doing the
// same, so that every readback test sees what a real board would hold.

#include "device/image_header.hpp"
#include "engine/engine.hpp"
#include "support/esp_image.hpp"
#include "support/fake_esptool.hpp"
#include "support/temp_dir.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace ordelt {
namespace {

using testing::espImage;
using testing::EspImageLayout;
using testing::readFile;
using testing::sha256Raw;
using testing::TempDir;

// Encodes to header bytes 00 4f: qio is mode 0 in byte 2, and byte 3 holds 16MB as high nibble 4
// and 80m as low nibble f.
const std::vector<std::string> kS3Arguments = {"--flash_mode", "qio",          "--flash_freq",
                                               "80m",          "--flash_size", "16MB"};
// Encodes to 02 20, so a test that wants to see this set change something must start from another
// header, such as 00 4f.
const std::vector<std::string> kEsp32Arguments = {"--flash_mode", "dio",          "--flash_freq",
                                                  "40m",          "--flash_size", "4MB"};

// Needs at least four bytes in the image. The casts stop a negative char from being sign-extended,
// which would print eight digits instead of two and overrun the five-character form the tests
// compare with.
std::string headerBytes(const std::string& image) {
  char text[8];
  std::snprintf(text, sizeof text, "%02x %02x", static_cast<unsigned char>(image[2]),
                static_cast<unsigned char>(image[3]));
  return text;
}

// The appended digest is right for the image as it stands.
bool digestHolds(const std::string& image, std::size_t imageLength) {
  // The length excludes the 32 raw digest bytes, and anything after them is ignored. An image that
  // ends before a full digest compares unequal, while a length beyond its end makes substr throw.
  return image.substr(imageLength, 32) == sha256Raw(image.substr(0, imageLength));
}

TEST(ImageHeader, BootloaderOffsetsOfKnownChips) {
  EXPECT_EQ(bootloaderOffset("esp32"), 0x1000u);
  EXPECT_EQ(bootloaderOffset("esp32s3"), 0x0u);
  EXPECT_EQ(bootloaderOffset("esp32c3"), 0x0u);
  // An unknown chip must stay distinguishable from one whose bootloader sits at offset 0.
  EXPECT_EQ(bootloaderOffset("esp32h9"), std::nullopt);
}

TEST(ImageHeader, WhatEsptoolWritesTable) {
  // Carries no appended digest, so a header update may change bytes 2 and 3 and nothing else.
  const std::string plain = espImage(EspImageLayout().header(0x02, 0x20));
  struct Case {
    std::string name;
    std::string image;
    std::string chip;
    std::uint64_t offset;
    std::vector<std::string> arguments;
    std::string header; // bytes 2 and 3 as written; the rest of the header stays
  } cases[] = {
      {"s3 bootloader from dio/40m/4MB", plain, "esp32s3", 0x0, kS3Arguments, "00 4f"},
      {"s3 header already matching", espImage(EspImageLayout().header(0x00, 0x4F)), "esp32s3", 0x0,
       kS3Arguments, "00 4f"},
      {"s3 image elsewhere", plain, "esp32s3", 0x10000, kS3Arguments, "02 20"},
      {"esp32 bootloader at 0x1000", espImage(EspImageLayout().header(0x00, 0x4F)), "esp32", 0x1000,
       kEsp32Arguments, "02 20"},
      {"esp32 image at 0x0 is not its bootloader",
       plain,
       "esp32",
       0x0,
       {"--flash_mode", "qio", "--flash_size", "16MB"},
       "02 20"},
      {"only the mode given", plain, "esp32s3", 0x0, {"--flash_mode", "dout"}, "03 20"},
      {"keep keeps a field",
       plain,
       "esp32s3",
       0x0,
       {"--flash_mode", "keep", "--flash_freq", "80m", "--flash_size", "keep"},
       "02 2f"},
      {"every field keep",
       plain,
       "esp32s3",
       0x0,
       {"--flash_mode", "keep", "--flash_freq", "keep", "--flash_size", "keep"},
       "02 20"},
      {"no write options", plain, "esp32s3", 0x0, {}, "02 20"},
      {"option=value form", plain, "esp32s3", 0x0, {"--flash_size=8MB"}, "02 30"},
      {"detect takes the detected size",
       plain,
       "esp32s3",
       0x0,
       {"--flash_size", "detect"},
       "02 40"},
      {"unknown value leaves it alone", plain, "esp32s3", 0x0, {"--flash_freq", "61m"}, "02 20"},
      {"unknown chip", plain, "esp32h9", 0x0, kS3Arguments, "02 20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument is the detected flash size. Only the detect row may use it, giving 40 in
    // byte 3; the row without options still expects 20 although 16MB is passed here too.
    const std::string written = imageAsWritten(c.image, c.chip, c.offset, c.arguments, "16MB");
    // Fatal on a mismatch, because the checks below index and slice the result.
    ASSERT_EQ(written.size(), c.image.size());
    EXPECT_EQ(headerBytes(written), c.header);
    EXPECT_EQ(written.substr(0, 2), c.image.substr(0, 2));
    EXPECT_EQ(written.substr(4), c.image.substr(4));
  }
}

TEST(ImageHeader, AppendedDigestIsRecomputedOverTheUpdatedImage) {
  const std::string trailer = "data after the digest";
  const std::string image = espImage(EspImageLayout().appendDigest().withTrailer(trailer));
  // The layout is image, 32-byte digest, trailer, so taking both tails off the total leaves the
  // length the digest covers.
  const std::size_t length = image.size() - trailer.size() - 32;
  // Checks the starting point first; otherwise a wrong length would look like a failed update.
  ASSERT_TRUE(digestHolds(image, length));

  const std::string written = imageAsWritten(image, "esp32s3", 0x0, kS3Arguments, "16MB");
  EXPECT_EQ(headerBytes(written), "00 4f");
  EXPECT_TRUE(digestHolds(written, length));
  // The header changed, so an identical digest would be a stale one.
  EXPECT_NE(written.substr(length, 32), image.substr(length, 32));
  EXPECT_EQ(written.substr(length + 32), trailer);
}

TEST(ImageHeader, AnythingButAValidImageIsWrittenAsItIs) {
  std::string badChecksum = espImage();
  // Without an appended digest the checksum is the last byte, so flipping one bit there breaks
  // only that.
  badChecksum.back() ^= 0x01;
  std::string badDigest = espImage(EspImageLayout().appendDigest());
  badDigest.back() ^= 0x01;
  std::string tooManySegments = espImage();
  // Byte 1 is the segment count, and 17 is one more than the format's limit of 16.
  tooManySegments[1] = 17;
  std::string notAnImage = espImage();
  // A valid image starts with the magic byte E9.
  notAnImage[0] = '\xE8';
  // The header-only entry passes its length because the literal has a zero as its second byte and
  // would otherwise end after E9. With the empty string it covers input too short to hold any
  // segment.
  const std::string cases[] = {
      badChecksum,
      badDigest,
      tooManySegments,
      notAnImage,
      espImage().substr(0, 40), // a segment runs past the end
      espImage().substr(0, 7),
      std::string("\xE9\x00\x02\x20", 4),
      "",
  };
  for (const std::string& image : cases) {
    SCOPED_TRACE(image.size());
    EXPECT_EQ(imageAsWritten(image, "esp32s3", 0x0, kS3Arguments, "16MB"), image);
  }
}

// --- the stand-in writes what esptool writes ---

class StandInHeaderUpdate : public ::testing::Test {
 protected:
  // Writes `image` at `offset` and returns the write's output lines and the flash bytes there.
  std::pair<std::vector<std::string>, std::string> write(const std::string& image,
                                                         const std::string& offset,
                                                         const std::vector<std::string>& options) {
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // the command reads them.
    std::ofstream(tmp / "image.bin", std::ios::binary | std::ios::trunc) << image;
    std::vector<std::string> args = {"--chip",  chipArgument, "--port",     "COM5",
                                     "--after", "no_reset",   "write_flash"};
    args.insert(args.end(), options.begin(), options.end());
    // The offset and file pair comes last, after the write options.
    args.insert(args.end(), {offset, tmp / "image.bin"});
    std::vector<std::string> lines;
    CommandOutput out = runCommand(CancelToken(), fake.writeLauncher(), args, {},
                                   [&](const std::string& line) { lines.push_back(line); });
    EXPECT_FALSE(out.error) << out.output;
    const std::string flash = readFile(fake.flashPath());
    // Base 0 takes the radix from the prefix, so "0x1000" becomes 4096.
    const std::size_t at = std::stoul(offset, nullptr, 0);
    return {lines, flash.substr(at, image.size())};
  }

  TempDir tmp;
  // Built from the directory's path, so it must stay declared after tmp.
  testing::FakeEsptool fake{tmp.path()};
  std::string chipArgument = "esp32s3";
};

// Compares whole lines, so a missing final full stop counts as a difference.
bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(StandInHeaderUpdate, MatchesTheProgramsExpectationInBothStyles) {
  for (const char* style : {"v5", "v4"}) {
    SCOPED_TRACE(style);
    fake.set("STYLE", style);
    const bool v5 = std::string(style) == "v5";
    const std::string image = espImage(EspImageLayout().appendDigest());
    auto [lines, flashed] = write(image, "0x0", kS3Arguments);
    EXPECT_EQ(flashed, imageAsWritten(image, "esp32s3", 0x0, kS3Arguments, "16MB"));
    EXPECT_EQ(headerBytes(flashed), "00 4f");
    // The number is header bytes 2 and 3 read as one value, and only the v5 wording ends in a full
    // stop.
    EXPECT_TRUE(
        hasLine(lines, v5 ? "Flash parameters set to 0x004f." : "Flash params set to 0x004f"));
    EXPECT_TRUE(
        hasLine(lines, v5 ? "SHA digest in image updated." : "SHA digest in image updated"));
    if (v5) {
      EXPECT_TRUE(hasLine(lines, "Writing 'image.bin' at 0x00000000..."));
    }
  }
}

TEST_F(StandInHeaderUpdate, LeavesMatchingAndOtherRegionsAlone) {
  const std::string matching = espImage(EspImageLayout().header(0x00, 0x4F));
  auto [lines, flashed] = write(matching, "0x0", kS3Arguments);
  EXPECT_EQ(flashed, matching);
  // The header already held these values, so no update may be reported.
  EXPECT_FALSE(hasLine(lines, "Flash parameters set to 0x004f."));

  const std::string application = espImage();
  // The same options apply, but 0x10000 is not the bootloader offset, so the header stays.
  auto [appLines, appFlashed] = write(application, "0x10000", kS3Arguments);
  EXPECT_EQ(appFlashed, application);
}

TEST_F(StandInHeaderUpdate, Esp32PatchesAt0x1000ButNotAt0x0) {
  fake.set("CHIP", "ESP32");
  chipArgument = "esp32";
  const std::string image = espImage(EspImageLayout().header(0x00, 0x4F));
  EXPECT_EQ(headerBytes(write(image, "0x1000", kEsp32Arguments).second), "02 20");
  // On this chip 0x0 lies outside the bootloader offset, so the 00 4f header survives the options
  // that changed it at 0x1000.
  EXPECT_EQ(write(image, "0x0", kEsp32Arguments).second, image);
}

} // namespace
} // namespace ordelt
