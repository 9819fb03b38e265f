// The release service's records: the firmware release (parseFirmwareRelease, then
// firmwareReleaseAssets for every target of the compiled-in manifest) and this program's latest
// release (readLatestRelease). Checked: refusals carry the JSON decoder's text after its cause and
// the documented wording; chosen firmware assets are usable; the update verdict agrees with
// compareVersions and offers an installer only for a newer release.
#include "core/version.hpp"
#include "downloads/firmware_download.hpp"
#include "downloads/update.hpp"
#include "engine/manifest.hpp"
#include "fuzz_support.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace ordelt {
namespace {

constexpr std::string_view kStopped = "; прошивка остановлена";

// The decoder's own words, behind the Russian cause that names what kind of failure it was.
bool isDecoderText(const std::string& text) {
  return (text.starts_with("неверный JSON ([json.exception.") ||
          text.starts_with("неверный тип поля JSON (json: cannot unmarshal ")) &&
         text.ends_with(")");
}

const FirmwareManifest& bundledManifest() {
  static const FirmwareManifest manifest = [] {
    Result<FirmwareManifest> loaded = loadBundledManifest();
    require(loaded.has_value(), "the compiled-in manifest does not load");
    return *loaded;
  }();
  return manifest;
}

void checkAssets(const ReleaseRecord& release, const std::string& version,
                 const FirmwareTarget& target) {
  const Result<std::map<std::string, ReleaseAsset>> assets =
      firmwareReleaseAssets(release, version, target);
  if (!assets) {
    const std::string& why = assets.error().text();
    require(std::string_view(why).ends_with(kStopped), "refusal without the stop note", why);
    require(why.starts_with("версия GitHub Release не совпадает с манифестом") ||
                why.starts_with("в GitHub Release v" + version + " нет обязательных файлов для " +
                                target.name + ": "),
            "undocumented refusal", why);
    return;
  }
  require(!release.draft && release.tagName == "v" + version, "a foreign release was accepted",
          release.tagName);
  for (const FirmwareImage& image : target.images) {
    const auto found = assets->find(image.asset);
    require(found != assets->end(), "a required asset is missing", image.asset);
    const ReleaseAsset& asset = found->second;
    require(asset.size > 0 && asset.digest.starts_with("sha256:") && asset.digest.size() == 71 &&
                !asset.browserDownloadURL.empty(),
            "an unusable asset was accepted", image.asset);
  }
}

void checkFirmwareRelease(const std::string& body) {
  const Result<ReleaseRecord> release = parseFirmwareRelease(body);
  if (!release) {
    require(isDecoderText(release.error().text()), "undocumented refusal", release.error().text());
    require(release.error().text().find("; last read:") == std::string::npos,
            "the refusal quotes the input");
    return;
  }
  const FirmwareManifest& manifest = bundledManifest();
  for (const FirmwareTarget& target : manifest.targets) {
    checkAssets(*release, manifest.firmwareVersion, target);
    // The release's own tag as the version reaches the asset checks whatever the tag is.
    if (release->tagName.starts_with('v'))
      checkAssets(*release, release->tagName.substr(1), target);
  }
}

void checkLatestRelease(const std::string& body) {
  const Result<UpdateInfo> info = readLatestRelease(body);
  if (!info) {
    require(isDecoderText(info.error().text()), "undocumented refusal", info.error().text());
    return;
  }
  require(info->current == kToolVersion, "current version is not this program's");
  require(info->available == (compareVersions(info->latest, kToolVersion) > 0),
          "the verdict disagrees with compareVersions", info->latest);
  if (!info->available) {
    require(info->downloadUrl.empty() && info->digest.empty() && info->assetName.empty(),
            "an installer is offered for a release that is not newer", info->latest);
  }
  if (!info->assetName.empty()) {
    require(info->assetName == installerAssetName(), "a foreign installer was chosen",
            info->assetName);
  }
}

} // namespace
} // namespace ordelt

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ordelt;
  const std::string body(reinterpret_cast<const char*>(data), size);
  checkFirmwareRelease(body);
  checkLatestRelease(body);
  // A body that is not JSON at all is refused by both readers in the same words.
  const Result<ReleaseRecord> firmware = parseFirmwareRelease(body);
  const Result<UpdateInfo> latest = readLatestRelease(body);
  if (!firmware && firmware.error().text().starts_with("[json.exception.")) {
    require(!latest && latest.error().text() == firmware.error().text(),
            "the two readers disagree about the JSON", body);
  }
  return 0;
}
