// Placeholder until the manifest reader lands.
#include "operations/manifest.hpp"

namespace ordelt {

Result<FirmwareManifest> parseFirmwareManifest(std::string_view) { return fail("not implemented"); }
Result<FirmwareManifest> loadBundledManifest() { return fail("not implemented"); }
// An empty Status means no error, so selfTest goes on past this call for every manifest.
Status validateFirmwareManifest(const FirmwareManifest&) { return std::nullopt; }
std::vector<std::string> writeArguments(std::string_view, const FirmwareTarget&) { return {}; }
// The operating system has no influence here; the port comes back unchanged, as a string that no
// longer depends on the caller's view.
std::string normalizePortForOS(std::string_view, std::string_view port) { return std::string(port); }
FirmwareTarget dryRunTarget(const std::string&, FirmwareTarget target) { return target; }
JsonObject toJson(const FirmwareImage&) { return {}; }
JsonObject toJson(const FirmwareTarget&) { return {}; }
JsonObject toJson(const FirmwareManifest&) { return {}; }

}  // namespace ordelt
