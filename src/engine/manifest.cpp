/*
 * Turns the text of the firmware manifest into a FirmwareManifest or an error. loadBundledManifest
 * picks the compiled-in bundle, loadManifestFrom finds the file in it, and parseFirmwareManifest
 * decodes and checks the text. The decoders report a wrong shape by throwing, and
 * parseFirmwareManifest turns those exceptions into a failed Result. The rules for field contents
 * live in validateFirmwareManifest, which works on the decoded record and can be called without
 * any JSON text.
 */
#include "engine/manifest.hpp"

#include "core/json_reader.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "platform/file_system.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <set>
#include <string>
#include <utility>

namespace ordelt {

namespace {

constexpr std::string_view kManifestPath = "resources/manifest.json";
// The shipped manifest is a few kilobytes; anything near this size is not a manifest.
constexpr std::size_t kMaxManifestBytes = 1 << 20;

using nlohmann::json;

using namespace jsonread; // NOLINT(google-build-using-namespace): the record readers

// Calls `each(element, elementPath)` for every element of the array under `key`.
template <class Fn>
void readArray(const json& object, const char* key, const std::string& path, Fn each) {
  const json* v = member(object, key);
  // A missing array is no error here and leaves the caller's vector empty. For targets and images
  // that is caught later, by the empty check in parseFirmwareManifest and the count of three in
  // validateFirmwareManifest.
  if (v == nullptr) return;
  if (!v->is_array()) mismatch(*v, path + key, "array");
  for (std::size_t i = 0; i < v->size(); ++i) {
    // The path grows with the nesting, so a message can name the exact place: key "targets" at the
    // top gives "targets[0]", decodeTarget adds a dot, and its second image becomes
    // "targets[0].images[1]".
    each((*v)[i], path + key + "[" + std::to_string(i) + "]");
  }
}

void requireObject(const json& v, const std::string& path, const char* what) {
  if (!v.is_object()) mismatch(v, path, what);
}

FirmwareImage decodeImage(const json& v, const std::string& path) {
  requireObject(v, path, "FirmwareImage");
  FirmwareImage image;
  const std::string p = path + ".";
  readString(v, "offset", p, image.offset);
  readString(v, "asset", p, image.asset);
  readString(v, "path", p, image.path);
  readInt64(v, "size", p, image.size);
  readString(v, "sha256", p, image.sha256);
  return image;
}

FirmwareTarget decodeTarget(const json& v, const std::string& path) {
  requireObject(v, path, "FirmwareTarget");
  FirmwareTarget target;
  const std::string p = path + ".";
  readString(v, "id", p, target.id);
  readString(v, "name", p, target.name);
  readString(v, "chip", p, target.chip);
  readString(v, "flashSize", p, target.flashSize);
  readArray(v, "writeArguments", p, [&](const json& e, const std::string& ep) {
    if (!e.is_string()) mismatch(e, ep, "string");
    target.writeArguments.push_back(e.get<std::string>());
  });
  readArray(v, "images", p, [&](const json& e, const std::string& ep) {
    target.images.push_back(decodeImage(e, ep));
  });
  return target;
}

FirmwareManifest decodeManifest(const json& v) {
  requireObject(v, "", "FirmwareManifest");
  FirmwareManifest m;
  readInt64(v, "schema", "", m.schema);
  readString(v, "toolVersion", "", m.toolVersion);
  readString(v, "firmwareVersion", "", m.firmwareVersion);
  readString(v, "firmwareRepository", "", m.firmwareRepository);
  readString(v, "firmwareRelease", "", m.firmwareRelease);
  readArray(v, "targets", "", [&](const json& e, const std::string& ep) {
    m.targets.push_back(decodeTarget(e, ep));
  });
  return m;
}

// Puts one prefix on oversize, wrong-type and syntax failures and keeps the specific cause after
// it.
Error damaged(const std::string& text) {
  return Error::wrap("манифест поврежден: ", Error(text));
}

bool isBareFileName(std::string_view asset) {
  return !asset.empty() && asset.find_first_of("/\\") == std::string_view::npos;
}

} // namespace

Result<FirmwareManifest> parseFirmwareManifest(std::string_view text) {
  // Checked before parsing, so an oversize text never reaches the parser. Exactly 1048576 bytes
  // still pass.
  if (text.size() > kMaxManifestBytes) {
    return fail(damaged("manifest is larger than " + std::to_string(kMaxManifestBytes) + " bytes"));
  }
  FirmwareManifest m;
  try {
    m = decodeManifest(json::parse(text));
  } catch (const JsonTypeMismatch& e) {
    return fail(damaged(e.text));
  } catch (const json::exception& e) {
    return fail(damaged(e.what()));
  }
  // Comes before the detailed validation, so a manifest of another schema or tool version is
  // reported as unsupported rather than as having a bad field. The tool version must equal
  // kToolVersion exactly.
  if (m.schema != 1 || m.toolVersion != kToolVersion || m.firmwareRepository.empty() ||
      m.targets.empty()) {
    return fail("неподдерживаемый манифест firmware");
  }
  if (Status invalid = validateFirmwareManifest(m)) return fail(std::move(*invalid));
  return m;
}

Result<FirmwareManifest> loadManifestFrom(const ResourceBundle& bundle) {
  for (const EmbeddedFile& file : bundle.files) {
    if (file.path == kManifestPath) return parseFirmwareManifest(file.content);
  }
  return fail(Error::wrap("не удалось прочитать манифест: ",
                          Error("open " + std::string(kManifestPath) + ": file does not exist")));
}

Result<FirmwareManifest> loadBundledManifest() {
  return loadManifestFrom(bundledResources());
}

Status validateFirmwareManifest(const FirmwareManifest& manifest) {
  // Static, so each pattern is compiled once, on the first call. This one wants exactly one slash
  // with a non-empty part on both sides: "owner/name" passes, "owner" and "owner/name/x" do not.
  static const RE2 kRepository("^[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+$");
  static const RE2 kVersion(R"(^[0-9]+(?:\.[0-9]+){2}(?:[-.][A-Za-z0-9.-]+)?$)");

  if (!RE2::FullMatch(manifest.firmwareRepository, kRepository)) {
    return Error("в манифесте указан недопустимый GitHub-репозиторий firmware");
  }
  if (!RE2::FullMatch(manifest.firmwareVersion, kVersion)) {
    return Error("в манифесте указана недопустимая версия firmware");
  }
  for (const FirmwareTarget& target : manifest.targets) {
    if (target.id.empty() || target.chip.empty() || target.flashSize.empty() ||
        target.images.size() != 3) {
      return Error("неполное описание цели firmware " + quote(target.id));
    }
    for (const FirmwareImage& image : target.images) {
      if (!isBareFileName(image.asset) || image.offset.empty()) {
        return Error("недопустимое описание образа для " + target.id);
      }
    }
    // Offsets are compared as written: "0x8000" and "0x08000" are different texts.
    std::set<std::string> assets;
    std::set<std::string> offsets;
    for (const FirmwareImage& image : target.images) {
      // The second member of insert's result is false for a value already present. The sets are
      // new for each target, so two targets may share an asset or offset, but two images of one
      // target may not.
      if (!assets.insert(image.asset).second || !offsets.insert(image.offset).second) {
        return Error("повторяющийся asset или offset для " + target.id);
      }
    }
  }
  return std::nullopt;
}

JsonObject toJson(const FirmwareManifest& manifest) {
  JsonArray targets;
  for (const FirmwareTarget& target : manifest.targets)
    targets.emplace_back(toJson(target));
  return {{"schema", manifest.schema},
          {"toolVersion", manifest.toolVersion},
          {"firmwareVersion", manifest.firmwareVersion},
          {"firmwareRepository", manifest.firmwareRepository},
          {"firmwareRelease", manifest.firmwareRelease},
          {"targets", std::move(targets)}};
}

} // namespace ordelt
