#pragma once
// What one board gets installed: the manifest's target and its images, filled in with the local
// file, size and SHA-256 once the images are downloaded.

#include "core/json_writer.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ordelt {

struct FirmwareImage {
  std::string offset;
  std::string asset;
  std::string path;      // omitted from JSON when empty
  std::int64_t size = 0; // omitted when zero
  std::string sha256;    // omitted when empty
};

struct FirmwareTarget {
  std::string id;
  std::string name;
  std::string chip;
  std::string flashSize;
  std::vector<std::string> writeArguments;
  std::vector<FirmwareImage> images;
};

// `target` with each image's path set to its asset's name in `firmwareFolder` (a dry run
// downloads nothing).
FirmwareTarget dryRunTarget(const std::string& firmwareFolder, FirmwareTarget target);

// JSON objects with keys in field order.
JsonObject toJson(const FirmwareImage& image);
JsonObject toJson(const FirmwareTarget& target);

} // namespace ordelt
