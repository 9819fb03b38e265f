#pragma once
// The utility's own update: whether its release repository has published a newer version, and
// the download of that version's installer for this platform, accepted only when its SHA-256
// matches the digest the release publishes. The installer is saved, never started.
//
// Neither step uses the operation engine or writes to the session records. Everything here
// runs on the calling thread and may run beside a device operation.

#include "core/cancel_token.hpp"
#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "platform/http_client.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace ordelt {

// Each update request, body included, ends after this long; the installer download too.
inline constexpr std::chrono::seconds kUpdateRequestLimit{30};
// The latest-release record is read up to this many bytes; a longer one fails to decode.
inline constexpr std::uint64_t kMaxUpdateRecordBytes = 2 * 1024 * 1024;
// Largest installer accepted, in bytes; one byte more is received to notice a larger one.
inline constexpr std::uint64_t kMaxInstallerBytes = 200 * 1024 * 1024;

struct UpdateInfo {
  bool available = false;  // the latest release is newer than this program
  std::string current;     // this program's version
  std::string latest;      // the release's tag without one leading "v"
  std::string releaseUrl;  // the release's web page
  std::string downloadUrl; // the chosen installer's address; empty when none qualifies
  std::string digest;      // its SHA-256 in hexadecimal, letter case as published
  std::string assetName;   // its name in the release
  std::string notes;       // the release notes
};

// Keys in field order; the last four are left out when empty.
JsonObject toJson(const UpdateInfo& info);

// "Ordelt-Tool-<os>-<arch><ext>", the extension ".exe", ".dmg" or ".deb" for "windows",
// "darwin" and "linux", none for any other system.
std::string installerAssetName(std::string_view os, std::string_view arch);
// The installer name of the platform this program was built for.
std::string installerAssetName();

// -1, 0 or 1 as `a` is older than, the same as or newer than `b`. Everything from the first
// "-" on is ignored; the "."-separated components compare as numbers from the left, one that
// is not a whole number counting as 0, a missing one as 0.
int compareVersions(std::string_view a, std::string_view b);

// What the latest-release record `body` (the release service's JSON) says about this program:
// the comparison of its tag with this program's version and, only for a newer release, the
// installer as checkForUpdate chooses it. Fails with the JSON decoder's own text. Separate from
// the request so that what the service sends can be checked without one.
Result<UpdateInfo> readLatestRelease(const std::string& body);

// Asks the release service for the latest release of this utility's release repository and
// compares it with this program's version; only for a newer one is the installer chosen: the
// first asset named installerAssetName() whose digest starts with "sha256:". Failures: "GitHub
// недоступен: " and the transport's error text (the request or its body could not be received, the
// time limit included), "GitHub вернул HTTP <status>", or the JSON decoder's own text.
Result<UpdateInfo> checkForUpdate(const CancelToken& token, const HttpClient& client);

// Downloads the installer that `update` names into `directory` (created with its missing
// parents, mode 0700, once the response has been accepted) and returns the saved file's path:
// `directory` joined with the base name of the asset name. The body is received into that
// path + ".download", created exclusively with mode 0700 (owner only, and executable: the user
// runs the installer), and renamed over the final path only when it is at most
// kMaxInstallerBytes long and its SHA-256 equals the digest in any letter case; on every
// failure the temporary file is deleted and a file already at the final path stays as it was.
// Failures: "релиз не содержит проверяемый установщик для этой платформы" (no address, or a
// digest that is not 64 characters; nothing is requested), "загрузка обновления: HTTP <status>",
// "файл обновления превышает допустимый размер", "SHA-256 обновления не совпал с digest GitHub
// Release", or the transport's, token's or file system's own error unchanged ("open
// <path>.download: File exists" when one is left over).
Result<std::string> downloadVerifiedUpdate(const CancelToken& token, const HttpClient& client,
                                           const std::string& directory, const UpdateInfo& update);

} // namespace ordelt
