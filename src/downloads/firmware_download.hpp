#pragma once
// Firmware images fetched from the firmware project's release and checked against the size and
// SHA-256 the release publishes; and the cancellable size-and-digest check of a file on disk.
// Everything here runs on the calling thread and stops when the token ends.

#include "core/cancel_token.hpp"
#include "core/error.hpp"
#include "core/progress.hpp"
#include "downloads/firmware_target.hpp"
#include "downloads/github_release.hpp"
#include "platform/http_client.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ordelt {

// The release record is read up to this many bytes; a longer one fails to decode.
inline constexpr std::uint64_t kMaxReleaseRecordBytes = 2 * 1024 * 1024;
// Largest declared asset size accepted, in bytes.
inline constexpr std::int64_t kMaxFirmwareAssetBytes = 32 * 1024 * 1024;

// The release record as the download reads it (decodeRelease): the tag, the draft mark and each
// asset's name, size, digest and address, in that order; its errors name the record
// "firmwareRelease" and an asset "firmwareReleaseAsset". Separate from the download so that what
// the service sends can be checked without a request.
Result<ReleaseRecord> parseFirmwareRelease(const std::string& body);

// The assets of `release` by name (the last of one name counts), once the release is the
// published "v" + `firmwareVersion` and each asset the images of `target` name has a positive
// size, a "sha256:" digest of 64 characters and an address. Failures, each ending in
// "; прошивка остановлена": "версия GitHub Release не совпадает с манифестом", "в GitHub
// Release v<version> нет обязательных файлов для <target>: <names>" (the missing or unusable
// names in byte order, comma-separated).
Result<std::map<std::string, ReleaseAsset>>
firmwareReleaseAssets(ReleaseRecord release, const std::string& firmwareVersion,
                      const FirmwareTarget& target);

// Fetches `url` into `destination`: received into `destination` + ".download" (created
// exclusively, mode 0600) while hashing, then renamed over `destination` once exactly
// `expectedSize` bytes with SHA-256 equal to `digest` ("sha256:" prefix optional, any letter
// case) have arrived. On every failure after the temporary file was created, it is deleted;
// `destination` is never touched then. Failures: "размер <expectedSize> превышает ограничение" (no
// request made), "ошибка загрузки: " and the transport's error text, "GitHub вернул HTTP <status>",
// "размер не совпал: <received> вместо <expectedSize>",
// "SHA-256 не совпал с digest GitHub Release", the token's error while receiving, or a
// file-system error ("open <path>.download: File exists" when one is left over).
Status downloadFirmwareAsset(const CancelToken& token, const HttpClient& client,
                             const std::string& destination, std::int64_t expectedSize,
                             const std::string& digest, const std::string& url);

// Checks that the file at `path` has `expectedSize` bytes ("неверный размер " and the base name,
// found without reading the content) and the SHA-256 `expectedSha256` in hexadecimal, any
// letter case ("неверный SHA-256 " and the base name). Reads in 32 KiB chunks and looks at the
// token before each; an ended token fails with the token's error. Open and read failures come
// unchanged.
Status verifyFileContext(const CancelToken& token, const std::string& path,
                         std::int64_t expectedSize, const std::string& expectedSha256);

// Where a firmware's release is published: the repository ("owner/name") and the version, whose
// release is tagged "v" + version.
struct FirmwareSource {
  std::string repository;
  std::string version;
};

// Fetches the release record of `source` from the release service, then each image of
// `target` into `firmwareFolder` (made when missing) through downloadFirmwareAsset, announcing
// each on `event` as step 3. Returns `target` with every image's path, size and SHA-256 filled
// in. Failures end in "; прошивка остановлена".
Result<FirmwareTarget> downloadTargetFirmware(const CancelToken& token, const HttpClient& client,
                                              const FirmwareSource& source,
                                              const std::string& firmwareFolder,
                                              const FirmwareTarget& target, const EmitFn& event);

// verifyFileContext for every image of `target`; "неполные данные образа <asset>" for an image
// without its path, size or SHA-256.
Status verifyTargetFiles(const CancelToken& token, const FirmwareTarget& target);

} // namespace ordelt
