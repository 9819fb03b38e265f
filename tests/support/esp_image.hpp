#pragma once
// Builds small ESP application images for tests: the 8-byte header, the 16-byte extended
// header, segments, the checksum byte at the end of a 16-byte block and, on request, the
// appended SHA-256 of everything before it.

#include "support/digest.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ordelt::testing {

struct EspImageLayout {
  unsigned char mode = 0x02;     // dio
  unsigned char sizeFreq = 0x20; // 4MB, 40m
  bool digest = false;           // appended SHA-256
  std::vector<std::string> segments = {std::string(100, '\x11'), std::string(37, '\x5C')};
  std::string trailer; // bytes after the image (and its digest)

  EspImageLayout& header(unsigned char flashMode, unsigned char flashSizeFreq) {
    mode = flashMode;
    sizeFreq = flashSizeFreq;
    return *this;
  }
  EspImageLayout& appendDigest() {
    digest = true;
    return *this;
  }
  EspImageLayout& withSegments(std::vector<std::string> data) {
    segments = std::move(data);
    return *this;
  }
  EspImageLayout& withTrailer(std::string bytes) {
    trailer = std::move(bytes);
    return *this;
  }
};

inline std::string espImage(const EspImageLayout& layout = EspImageLayout()) {
  std::string image;
  image += '\xE9';
  image += static_cast<char>(layout.segments.size());
  image += static_cast<char>(layout.mode);
  image += static_cast<char>(layout.sizeFreq);
  image += std::string("\x00\x00\x38\x40", 4); // entry point
  std::string extended(16, '\0');
  extended[0] = '\xEE'; // write-protect pin unused
  extended[4] = '\x09'; // chip id of the ESP32-S3
  extended[15] = layout.digest ? '\x01' : '\x00';
  image += extended;
  unsigned char checksum = 0xEF;
  std::uint32_t load = 0x3FC88000;
  for (const std::string& segment : layout.segments) {
    for (int i = 0; i < 4; ++i)
      image += static_cast<char>((load >> (8 * i)) & 0xFF);
    const auto length = static_cast<std::uint32_t>(segment.size());
    for (int i = 0; i < 4; ++i)
      image += static_cast<char>((length >> (8 * i)) & 0xFF);
    image += segment;
    for (const char c : segment)
      checksum ^= static_cast<unsigned char>(c);
    load += 0x1000;
  }
  image += std::string(15 - image.size() % 16, '\0');
  image += static_cast<char>(checksum);
  if (layout.digest) image += sha256Raw(image);
  return image + layout.trailer;
}

} // namespace ordelt::testing
