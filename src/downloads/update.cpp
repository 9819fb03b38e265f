#include "downloads/update.hpp"

#include "core/text.hpp"
#include "core/version.hpp"
#include "downloads/github_release.hpp"
#include "downloads/partial_file.hpp"
#include "downloads/sha256.hpp"
#include "platform/build_info.hpp"
#include "platform/dirs.hpp"
#include "platform/file_system.hpp"

#include <charconv>
#include <vector>

namespace ordelt {

namespace {

// Set by the build. It is placed between "/repos/" and "/releases/latest", so it has to have the
// form owner/name.
constexpr const char* kReleaseRepository = ORDELT_RELEASE_REPOSITORY;

// The check shows the release's page and notes and chooses an installer by name and digest; it
// needs no size and no draft mark, and a record's are not its concern.
constexpr ReleaseMember kLatestMembers[] = {ReleaseMember::tagName, ReleaseMember::htmlURL,
                                            ReleaseMember::body, ReleaseMember::assets};
constexpr AssetMember kUpdateAssetMembers[] = {AssetMember::name, AssetMember::browserDownloadURL,
                                               AssetMember::digest};
constexpr ReleaseReading kLatestRelease{"latestRelease", "updateAsset", kLatestMembers,
                                        kUpdateAssetMembers};

// A component as a signed decimal number that fits 64 bits; anything else counts as 0.
std::int64_t versionComponent(std::string_view text) {
  // std::from_chars accepts a leading minus but no plus, so one plus is taken off by hand. The
  // second sign test is needed for "+-5", which would otherwise be read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return 0;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: a number too large for 64 bits sets `ec`, while "3rc1" parses as 3 and
  // is caught only because `end` stops at the "r". Both count as 0.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// Gives at least one component, even for empty text: "" becomes {0}, "1..2" becomes {1, 0, 2} and
// "1.10.0-beta" becomes {1, 10, 0}.
std::vector<std::int64_t> versionComponents(std::string_view version) {
  // Without a "-", find returns npos and substr keeps the whole text. A pre-release therefore
  // equals its release: "1.2.0-rc1" and "1.2.0" give the same components.
  version = version.substr(0, version.find('-'));
  std::vector<std::int64_t> components;
  for (;;) {
    const std::size_t dot = version.find('.');
    components.push_back(versionComponent(version.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return components;
}

} // namespace

JsonObject toJson(const UpdateInfo& info) {
  JsonObject o{{"available", info.available},
               {"current", info.current},
               {"latest", info.latest},
               {"releaseUrl", info.releaseUrl}};
  if (!info.downloadUrl.empty()) o.emplace_back("downloadUrl", info.downloadUrl);
  if (!info.digest.empty()) o.emplace_back("digest", info.digest);
  if (!info.assetName.empty()) o.emplace_back("assetName", info.assetName);
  if (!info.notes.empty()) o.emplace_back("notes", info.notes);
  return o;
}

// readLatestRelease compares this name with the asset names exactly, so a change of spelling here
// must go together with the names the releases are published under.
std::string installerAssetName(std::string_view os, std::string_view arch) {
  std::string_view extension;
  if (os == "windows") extension = ".exe";
  if (os == "darwin") extension = ".dmg";
  if (os == "linux") extension = ".deb";
  return "Ordelt-Tool-" + std::string(os) + "-" + std::string(arch) + std::string(extension);
}

std::string installerAssetName() {
  return installerAssetName(buildOperatingSystem(), buildArchitecture());
}

// Numbers, not text, decide: "1.10" is newer than "1.9" because 10 > 9. The shorter list is filled
// up with zeros, so "1.2" and "1.2.0" are equal.
int compareVersions(std::string_view a, std::string_view b) {
  const std::vector<std::int64_t> left = versionComponents(a);
  const std::vector<std::int64_t> right = versionComponents(b);
  for (std::size_t i = 0; i < left.size() || i < right.size(); ++i) {
    const std::int64_t x = i < left.size() ? left[i] : 0;
    const std::int64_t y = i < right.size() ? right[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

Result<UpdateInfo> checkForUpdate(const CancelToken& token, const HttpClient& client) {
  // The release service refuses a request without a User-Agent; this program sends none of its
  // own here, so the transport's default name goes along.
  Result<HttpRequest> request =
      newHttpRequest(githubApiBaseURL() + "/repos/" + kReleaseRepository + "/releases/latest",
                     {{"Accept", "application/vnd.github+json"},
                      {"X-GitHub-Api-Version", "2022-11-28"},
                      {"User-Agent", defaultUserAgent()}});
  if (!request) return fail(request.error());

  std::string body;
  Result<HttpResponse> response =
      client.get(token, *request, collectBody(body, kMaxUpdateRecordBytes));
  if (!response)
    return fail(Error::wrap(ErrorKind::kNetwork, "GitHub недоступен: ", response.error()));
  if (response->status != 200) {
    return fail(
        Error("GitHub вернул HTTP " + std::to_string(response->status), ErrorKind::kNetwork));
  }
  // The time limit covers the body too; running out there is still the service not answering.
  if (response->bodyError)
    return fail(Error::wrap(ErrorKind::kNetwork, "GitHub недоступен: ", *response->bodyError));
  // Cut at the limit the record would fail as JSON cut short, which says nothing of the cause.
  if (response->bodyCut) {
    return fail("запись релиза слишком велика (больше " +
                std::to_string(kMaxUpdateRecordBytes / (1024 * 1024)) + " МиБ)");
  }
  return readLatestRelease(body);
}

Result<UpdateInfo> readLatestRelease(const std::string& body) {
  Result<ReleaseRecord> release = decodeRelease(body, kLatestRelease);
  if (!release) return fail(release.error());

  UpdateInfo info;
  info.current = kToolVersion;
  info.latest = release->tagName;
  if (info.latest.starts_with('v')) info.latest.erase(0, 1);
  info.available = compareVersions(info.latest, kToolVersion) > 0;
  info.releaseUrl = release->htmlURL;
  info.notes = release->body;
  if (!info.available) return info;

  const std::string wanted = installerAssetName();
  for (const ReleaseAsset& asset : release->assets) {
    if (asset.name != wanted || !asset.digest.starts_with(kSha256DigestPrefix)) continue;
    info.assetName = asset.name;
    info.downloadUrl = asset.browserDownloadURL;
    info.digest = asset.digest.substr(kSha256DigestPrefix.size());
    break;
  }
  return info;
}

Result<std::string> downloadVerifiedUpdate(const CancelToken& token, const HttpClient& client,
                                           const std::string& directory, const UpdateInfo& update) {
  if (update.downloadUrl.empty() || update.digest.size() != kSha256HexChars) {
    return fail("релиз не содержит проверяемый установщик для этой платформы");
  }
  Result<HttpRequest> request =
      newHttpRequest(update.downloadUrl, {{"User-Agent", defaultUserAgent()}});
  if (!request) return fail(request.error());

  const std::string finalPath = joinPath(directory, baseName(update.assetName));
  // The installer is kept owner-only and executable, as installers are handed to the user to
  // start.
  const std::string partialPath = finalPath + ".download";
  HashedDownload download(partialPath, 0700);
  // One byte over the limit: a larger installer is cut there and refused by its size. A
  // temporary file of ours left by a run that was killed is never trusted or continued; it
  // would only stop every later update, so a new one takes its place.
  const HttpReceiver receiver =
      download.receiver(kMaxInstallerBytes + 1, [&directory, &partialPath]() -> Status {
        if (Status failed = makeDirectories(directory)) return failed;
        removeFileQuietly(partialPath);
        return std::nullopt;
      });

  Result<HttpResponse> response = client.get(token, *request, receiver);
  if (!response) return fail(response.error());
  if (response->status != 200) {
    return fail(Error("загрузка обновления: HTTP " + std::to_string(response->status),
                      ErrorKind::kNetwork));
  }
  if (download.openError) return fail(*download.openError);
  const Status closeError = download.file.close();
  if (response->bodyError) return fail(*response->bodyError);
  if (closeError) return fail(*closeError);

  const Result<FileInfo> saved = fileInfo(download.file.path());
  if (!saved || static_cast<std::uint64_t>(saved->size) > kMaxInstallerBytes) {
    return fail(Error("файл обновления превышает допустимый размер", ErrorKind::kIntegrity));
  }
  Result<std::string> computed = download.hash.hex();
  if (!computed) return fail(computed.error());
  if (*computed != toLowerUnicode(update.digest)) {
    return fail(
        Error("SHA-256 обновления не совпал с digest GitHub Release", ErrorKind::kIntegrity));
  }
  if (Status failed = download.file.renameTo(finalPath)) return fail(*failed);
  return finalPath;
}

} // namespace ordelt
