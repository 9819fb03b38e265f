#pragma once
// The firmware manifest compiled into the program: what to install, from where, on which boards.

#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "device/embedded_resources.hpp"
#include "downloads/firmware_target.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ordelt {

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

// JSON objects with keys in field order (as GetToolInfo returns the manifest).
JsonObject toJson(const FirmwareManifest& manifest);

} // namespace ordelt
