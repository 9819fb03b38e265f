/*
 * Fetches a firmware release's record, picks the assets a target's images need, downloads each one
 * and checks files against their size and SHA-256. downloadTargetFirmware drives the sequence:
 * request the record, decode it, match its assets to the target, then fetch the images one after
 * another. The whole asset list is checked before the first image is requested, so an incomplete
 * release fails early. An image gets its final name only after its size and hash match, and the
 * returned target carries the path, size and hash that verifyTargetFiles needs to check the files
 * again later.
 */
#include "downloads/firmware_download.hpp"

#include "core/context_io.hpp"
#include "core/progress.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "downloads/partial_file.hpp"
#include "downloads/sha256.hpp"
#include "platform/dirs.hpp"
#include "platform/fd_reader.hpp"
#include "platform/file_system.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

namespace ordelt {

namespace {

constexpr std::size_t kVerifyChunkBytes = 32 * 1024;
// Closes the messages of a stopped flash. downloadFirmwareAsset leaves it out of its own errors,
// and downloadTargetFirmware adds it once when it wraps them with the image name.
constexpr std::string_view kStopped = "; прошивка остановлена";

std::string userAgent() {
  return std::string("Ordelt-Tool/") + kToolVersion;
}

// Changes only A to Z, whatever the locale, which is enough for hexadecimal digests. The
// comparisons below fold just the expected digest and take the computed one as it comes.
std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The download checks the draft mark and each image's size; the page and the notes are no concern
// of it.
constexpr ReleaseMember kFirmwareMembers[] = {ReleaseMember::tagName, ReleaseMember::draft,
                                              ReleaseMember::assets};
constexpr AssetMember kFirmwareAssetMembers[] = {
    AssetMember::name, AssetMember::size, AssetMember::digest, AssetMember::browserDownloadURL};
constexpr ReleaseReading kFirmwareRelease{"firmwareRelease", "firmwareReleaseAsset",
                                          kFirmwareMembers, kFirmwareAssetMembers};

// The prefix test has to stay ahead of the subtraction: on a digest shorter than the prefix the
// unsigned difference would wrap around. Only the length of the hexadecimal part is checked, so 64
// characters that are not hexadecimal pass here and fail later, when the hash is compared.
bool usable(const ReleaseAsset& asset) {
  return asset.size > 0 && asset.digest.starts_with(kSha256DigestPrefix) &&
         asset.digest.size() - kSha256DigestPrefix.size() == kSha256HexChars &&
         !asset.browserDownloadURL.empty();
}

} // namespace

Result<ReleaseRecord> parseFirmwareRelease(const std::string& body) {
  return decodeRelease(body, kFirmwareRelease);
}

Result<std::map<std::string, ReleaseAsset>>
firmwareReleaseAssets(ReleaseRecord release, const std::string& firmwareVersion,
                      const FirmwareTarget& target) {
  // For version 1.4.0 the tag must be exactly "v1.4.0". A draft is refused even when its tag
  // matches.
  if (release.draft || release.tagName != "v" + firmwareVersion) {
    return fail(Error("версия GitHub Release не совпадает с манифестом" + std::string(kStopped),
                      ErrorKind::kNetwork));
  }

  std::map<std::string, ReleaseAsset> assets;
  // std::move only casts here, and the assignment does the moving after the key has been looked
  // up, so asset.name is still intact when it is used. A repeated name overwrites the earlier
  // entry.
  for (ReleaseAsset& asset : release.assets)
    assets[asset.name] = std::move(asset);

  // Gathers every missing or unusable name before failing, so that one message lists them all.
  // Sorting makes its text independent of the order of the images.
  std::vector<std::string> missing;
  for (const FirmwareImage& image : target.images) {
    const auto found = assets.find(image.asset);
    if (found == assets.end() || !usable(found->second)) missing.push_back(image.asset);
  }
  if (!missing.empty()) {
    std::sort(missing.begin(), missing.end());
    return fail(Error("в GitHub Release v" + firmwareVersion + " нет обязательных файлов для " +
                          target.name + ": " + join(missing, ", ") + std::string(kStopped),
                      ErrorKind::kNetwork));
  }
  return assets;
}

Status downloadFirmwareAsset(const CancelToken& token, const HttpClient& client,
                             const std::string& destination, std::int64_t expectedSize,
                             const std::string& digest, const std::string& url) {
  if (expectedSize > kMaxFirmwareAssetBytes) {
    return Error("размер " + std::to_string(expectedSize) + " превышает ограничение",
                 ErrorKind::kIntegrity);
  }
  Result<HttpRequest> request = newHttpRequest(url, {{"User-Agent", userAgent()}});
  if (!request) return request.error();

  // Stands for the temporary file until the function returns. The early returns below do no
  // clean-up of their own and rely on this object for it.
  HashedDownload download(destination + ".download");
  // One byte over the limit: a longer body is cut there and then fails the size comparison.
  const HttpReceiver receiver =
      download.receiver(static_cast<std::uint64_t>(kMaxFirmwareAssetBytes) + 1);

  Result<HttpResponse> response = client.get(token, *request, receiver);
  if (!response) return Error::wrap(ErrorKind::kNetwork, "ошибка загрузки: ", response.error());
  if (response->status != 200) {
    return Error("GitHub вернул HTTP " + std::to_string(response->status), ErrorKind::kNetwork);
  }
  if (download.openError) return download.openError;
  // Closed before the rename, so that a write error that shows up only on closing still stops the
  // file from taking its final name. The result is held back because an error in receiving the
  // body is the earlier cause and is reported first.
  const Status closeError = download.file.close();
  if (response->bodyError) return response->bodyError;
  if (closeError) return closeError;

  const auto received = static_cast<std::int64_t>(response->bodyBytes);
  if (received != expectedSize) {
    return Error("размер не совпал: " + std::to_string(received) + " вместо " +
                     std::to_string(expectedSize),
                 ErrorKind::kIntegrity);
  }
  // A view into the caller's digest, so dropping the prefix copies nothing. "sha256:AB12..." and
  // "ab12..." end up compared as the same text.
  std::string_view expected = digest;
  if (expected.starts_with(kSha256DigestPrefix)) expected.remove_prefix(kSha256DigestPrefix.size());
  Result<std::string> computed = download.hash.hex();
  if (!computed) return computed.error();
  if (*computed != asciiLower(expected))
    return Error("SHA-256 не совпал с digest GitHub Release", ErrorKind::kIntegrity);
  // Last on purpose: until this point a file already at the destination has not been touched.
  return download.file.renameTo(destination);
}

Status verifyFileContext(const CancelToken& token, const std::string& path,
                         std::int64_t expectedSize, const std::string& expectedSha256) {
  Result<File> opened = File::openForReading(path);
  if (!opened) return opened.error();
  Result<std::int64_t> size = opened->size();
  if (!size) return size.error();
  if (*size != expectedSize)
    return Error("неверный размер " + baseName(path), ErrorKind::kIntegrity);

  FileReader file(*opened);
  contextReader reader(token, file);
  Sha256 hash;
  std::vector<char> buffer(kVerifyChunkBytes);
  for (;;) {
    // Bytes that arrive are hashed before the error is looked at. An ended token also comes out as
    // the error, while a count of zero without an error is the end of the file.
    auto [count, failed] = reader.Read(buffer.data(), buffer.size());
    if (count > 0) hash.update(std::string_view(buffer.data(), count));
    if (failed) return failed;
    if (count == 0) break;
  }
  Result<std::string> computed = hash.hex();
  if (!computed) return computed.error();
  if (*computed != asciiLower(expectedSha256))
    return Error("неверный SHA-256 " + baseName(path), ErrorKind::kIntegrity);
  return std::nullopt;
}

Result<FirmwareTarget> downloadTargetFirmware(const CancelToken& token, const HttpClient& client,
                                              const FirmwareSource& source,
                                              const std::string& firmwareFolder,
                                              const FirmwareTarget& target, const EmitFn& event) {
  Result<HttpRequest> request = newHttpRequest(githubApiBaseURL() + "/repos/" + source.repository +
                                                   "/releases/tags/v" + source.version,
                                               {{"Accept", "application/vnd.github+json"},
                                                {"X-GitHub-Api-Version", "2022-11-28"},
                                                {"User-Agent", userAgent()}});
  if (!request) return fail(request.error());

  std::string body;
  Result<HttpResponse> response =
      client.get(token, *request, collectBody(body, kMaxReleaseRecordBytes));
  if (!response) {
    return fail(Error::wrap(ErrorKind::kNetwork, "не удалось получить firmware из GitHub: ",
                            response.error(), kStopped));
  }
  // The status is judged before any body error, so a 404 whose body also broke off is reported as
  // HTTP 404.
  if (response->status != 200) {
    return fail(Error("GitHub Release firmware недоступен: HTTP " +
                          std::to_string(response->status) + std::string(kStopped),
                      ErrorKind::kNetwork));
  }
  if (response->bodyError) {
    return fail(Error::wrap(ErrorKind::kNetwork, "не удалось прочитать GitHub Release: ",
                            *response->bodyError, kStopped));
  }
  // Cut at the limit the record would fail as JSON cut short, which says nothing of the cause.
  if (response->bodyCut) {
    return fail(Error("не удалось прочитать GitHub Release: запись релиза слишком велика (больше " +
                          std::to_string(kMaxReleaseRecordBytes / (1024 * 1024)) + " МиБ)" +
                          std::string(kStopped),
                      ErrorKind::kNetwork));
  }
  Result<ReleaseRecord> release = parseFirmwareRelease(body);
  if (!release) {
    return fail(Error::wrap(ErrorKind::kNetwork,
                            "не удалось прочитать GitHub Release: ", release.error(), kStopped));
  }
  // The raw text, up to 2 MiB, is not needed once decoded and is dropped before the images are
  // downloaded.
  body = std::string();

  Result<std::map<std::string, ReleaseAsset>> assets =
      firmwareReleaseAssets(std::move(*release), source.version, target);
  if (!assets) return fail(assets.error());

  if (Status failed = makeDirectories(firmwareFolder)) return fail(*failed);

  // Works on a copy, so the caller's target stays as it was. When a later image fails the copy is
  // discarded, but images already renamed into the folder remain there.
  FirmwareTarget done = target;
  for (FirmwareImage& image : done.images) {
    // at() cannot miss: firmwareReleaseAssets has already refused a release that lacks any image
    // of this target.
    const ReleaseAsset& asset = assets->at(image.asset);
    if (event) {
      event("info", "Скачиваю " + image.asset + " (" + std::to_string(asset.size) + " байт)", 3,
            kOperationSteps);
    }
    // The local name comes from the manifest, whose check allows bare file names only; the
    // release chooses nothing on disk.
    const std::string destination = joinPath(firmwareFolder, image.asset);
    if (Status failed = downloadFirmwareAsset(token, client, destination, asset.size, asset.digest,
                                              asset.browserDownloadURL)) {
      return fail(Error::wrap(image.asset + ": ", *failed, kStopped));
    }
    image.path = destination;
    image.size = asset.size;
    // Stored without the prefix and in lower case, which leaves the 64 characters
    // verifyTargetFiles insists on. Cutting the prefix by length relies on usable() having found
    // it.
    image.sha256 = asciiLower(std::string_view(asset.digest).substr(kSha256DigestPrefix.size()));
  }
  return done;
}

Status verifyTargetFiles(const CancelToken& token, const FirmwareTarget& target) {
  for (const FirmwareImage& image : target.images) {
    // Stops a target that has not been through the download, whose images have no path or hash
    // yet, before any file is opened for that image.
    if (image.path.empty() || image.size <= 0 || image.sha256.size() != kSha256HexChars) {
      return Error("неполные данные образа " + image.asset);
    }
    // The first failing image ends the check, and later ones are not read. A target without images
    // passes.
    if (Status failed = verifyFileContext(token, image.path, image.size, image.sha256)) {
      return failed;
    }
  }
  return std::nullopt;
}

} // namespace ordelt
