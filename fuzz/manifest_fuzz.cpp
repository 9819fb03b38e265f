// parseFirmwareManifest on the input as manifest text, and validateFirmwareManifest on a
// manifest built field by field from the same bytes (strings JSON could never carry included).
// Checked: an accepted manifest passes its own validation and the shape the reader promises,
// and comes back unchanged through the program's JSON writer; a refused one says why with one
// of the documented texts.
#include "core/json_writer.hpp"
#include "core/version.hpp"
#include "engine/manifest.hpp"
#include "fuzz_support.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ordelt {
namespace {

// Compares position by position, so the same images in another order count as different. The size
// check comes first because the loop indexes both lists by a's length.
bool sameImages(const FirmwareTarget& a, const FirmwareTarget& b) {
  if (a.images.size() != b.images.size()) return false;
  for (std::size_t i = 0; i < a.images.size(); ++i) {
    const FirmwareImage& x = a.images[i];
    const FirmwareImage& y = b.images[i];
    if (x.offset != y.offset || x.asset != y.asset || x.path != y.path || x.size != y.size ||
        x.sha256 != y.sha256) {
      return false;
    }
  }
  return true;
}

// The round trip in checkParse notices only the fields compared here and in sameImages; a field
// added to the manifest has to be added to one of them to be covered.
bool sameManifest(const FirmwareManifest& a, const FirmwareManifest& b) {
  if (a.schema != b.schema || a.toolVersion != b.toolVersion ||
      a.firmwareVersion != b.firmwareVersion || a.firmwareRepository != b.firmwareRepository ||
      a.firmwareRelease != b.firmwareRelease || a.targets.size() != b.targets.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.targets.size(); ++i) {
    const FirmwareTarget& x = a.targets[i];
    const FirmwareTarget& y = b.targets[i];
    if (x.id != y.id || x.name != y.name || x.chip != y.chip || x.flashSize != y.flashSize ||
        x.writeArguments != y.writeArguments || !sameImages(x, y)) {
      return false;
    }
  }
  return true;
}

void checkParse(std::string_view text) {
  const Result<FirmwareManifest> parsed = parseFirmwareManifest(text);
  if (!parsed) {
    const std::string& why = parsed.error().text();
    // One refusal must match in full; the others are matched by their start, which leaves room for
    // details after it.
    require(why.starts_with("манифест поврежден: ") ||
                why == "неподдерживаемый манифест firmware" ||
                why.starts_with("в манифесте указан") || why.starts_with("неполное описание") ||
                why.starts_with("недопустимое описание") || why.starts_with("повторяющийся"),
            "undocumented refusal", why);
    return;
  }
  const FirmwareManifest& m = *parsed;
  // The returned Status is true when it holds an error, so the negation means the manifest is
  // valid.
  require(!validateFirmwareManifest(m), "an accepted manifest fails its validation");
  require(m.schema == 1 && m.toolVersion == kToolVersion && !m.targets.empty(),
          "an accepted manifest has the wrong schema, version or no targets");
  for (const FirmwareTarget& target : m.targets) {
    require(target.images.size() == 3, "an accepted target does not have three images", target.id);
  }
  // The parsed manifests are compared, not the texts, so spacing and key order in the input play
  // no part in the result.
  const std::string written = writeJson(toJson(m), JsonStyle::kIndented);
  const Result<FirmwareManifest> again = parseFirmwareManifest(written);
  require(again.has_value(), "the written manifest is refused", written);
  require(sameManifest(m, *again), "the written manifest reads differently", written);
}

// Sets only the offset and the asset name; path, size and sha256 keep their defaults. The numbers
// are upper limits, so strings may be shorter or empty, and once the input runs out they are all
// empty.
FirmwareImage imageFrom(FuzzedDataProvider& input) {
  FirmwareImage image;
  image.offset = input.ConsumeRandomLengthString(16);
  image.asset = input.ConsumeRandomLengthString(24);
  return image;
}

// Any strings at all, also those the JSON reader would refuse.
void checkValidation(FuzzedDataProvider& input) {
  FirmwareManifest m;
  // Schema and tool version get the values checkParse expects of an accepted manifest, so that a
  // refusal comes from the other fields.
  m.schema = 1;
  m.toolVersion = kToolVersion;
  m.firmwareRepository = input.ConsumeRandomLengthString(40);
  m.firmwareVersion = input.ConsumeRandomLengthString(24);
  const std::size_t targets = input.ConsumeIntegralInRange<std::size_t>(0, 3);
  for (std::size_t t = 0; t < targets; ++t) {
    FirmwareTarget target;
    target.id = input.ConsumeRandomLengthString(12);
    target.chip = input.ConsumeRandomLengthString(8);
    target.flashSize = input.ConsumeRandomLengthString(6);
    // The range reaches to both sides of the three images a target needs, so lists that are too
    // short and too long both occur.
    const std::size_t images = input.ConsumeIntegralInRange<std::size_t>(0, 4);
    for (std::size_t i = 0; i < images; ++i)
      target.images.push_back(imageFrom(input));
    m.targets.push_back(std::move(target));
  }
  const Status invalid = validateFirmwareManifest(m);
  // Only acceptance is examined here; a refusal of these arbitrary strings passes whatever its
  // text.
  if (!invalid) {
    for (const FirmwareTarget& target : m.targets) {
      require(target.images.size() == 3 && !target.id.empty(),
              "validation accepts an incomplete target", target.id);
      for (const FirmwareImage& image : target.images) {
        // Both separators are ruled out on every platform: "a/b.bin" and "a\b.bin" each break the
        // invariant.
        require(!image.asset.empty() && image.asset.find_first_of("/\\") == std::string::npos,
                "validation accepts an asset that is not a bare file name", image.asset);
      }
    }
  }
}

} // namespace
} // namespace ordelt

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ordelt;
  checkParse(std::string_view(reinterpret_cast<const char*>(data), size));
  // Starts again from the first byte, independent of checkParse. The provider takes strings from
  // the front of the input and the target and image counts from its end.
  FuzzedDataProvider input(data, size);
  checkValidation(input);
  return 0;
}
