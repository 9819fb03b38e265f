/*
 * Gives images their local paths for a dry run and turns a target into JSON; an image's path, size
 * and digest appear only once set, so one conversion serves targets before and after the download.
 */
#include "downloads/firmware_target.hpp"

#include "platform/file_system.hpp"

#include <utility>

namespace ordelt {

FirmwareTarget dryRunTarget(const std::string& firmwareFolder, FirmwareTarget target) {
  for (FirmwareImage& image : target.images)
    image.path = joinPath(firmwareFolder, image.asset);
  return target;
}

JsonObject toJson(const FirmwareImage& image) {
  // These two keys are written even when empty; the optional ones follow in a fixed order.
  JsonObject o = {{"offset", image.offset}, {"asset", image.asset}};
  if (!image.path.empty()) o.emplace_back("path", image.path);
  if (image.size != 0) o.emplace_back("size", image.size);
  if (!image.sha256.empty()) o.emplace_back("sha256", image.sha256);
  return o;
}

JsonObject toJson(const FirmwareTarget& target) {
  JsonArray writeArgs(target.writeArguments.begin(), target.writeArguments.end());
  JsonArray images;
  for (const FirmwareImage& image : target.images)
    images.emplace_back(toJson(image));
  return {{"id", target.id},
          {"name", target.name},
          {"chip", target.chip},
          {"flashSize", target.flashSize},
          {"writeArguments", std::move(writeArgs)},
          {"images", std::move(images)}};
}

} // namespace ordelt
