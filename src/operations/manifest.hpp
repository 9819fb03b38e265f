#pragma once
// The firmware manifest compiled into the program: what to install, from where, on which boards.

#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "operations/embedded_resources.hpp"

#include <cstdint>
#include <string>
#include <string_view>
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

struct FirmwareManifest {
  std::int64_t schema = 0;
  std::string toolVersion;
  std::string firmwareVersion;
  std::string firmwareRepository;
  std::string firmwareRelease;
  std::vector<FirmwareTarget> targets;
};

// Decodes and accepts a manifest text. Failures: "манифест поврежден: " and the decoder's
// text, "неподдерживаемый манифест firmware", or the validation's error.
Result<FirmwareManifest> parseFirmwareManifest(std::string_view json);
// Reads "resources/manifest.json" from the compiled-in resources and parses it.
Result<FirmwareManifest> loadBundledManifest();
// The same from another bundle; "не удалось прочитать манифест: " and the lookup's error text
// when it has no manifest.
Result<FirmwareManifest> loadManifestFrom(const ResourceBundle& bundle);
Status validateFirmwareManifest(const FirmwareManifest& manifest);

std::vector<std::string> writeArguments(std::string_view port, const FirmwareTarget& target);
std::string normalizePortForOS(std::string_view operatingSystem, std::string_view port);
FirmwareTarget dryRunTarget(const std::string& firmwareFolder, FirmwareTarget target);

// JSON objects with keys in field order (as GetToolInfo returns the manifest).
JsonObject toJson(const FirmwareImage& image);
JsonObject toJson(const FirmwareTarget& target);
JsonObject toJson(const FirmwareManifest& manifest);

} // namespace ordelt
