/*
 * Turns a release's JSON text into a ReleaseRecord under the control of the caller's
 * ReleaseReading. decodeRelease takes the first JSON value and hands it to decodeRecord, which
 * follows the reading's member list and passes the elements of "assets" to decodeAsset. Fields
 * that the lists leave out keep their defaults.
 */
#include "downloads/github_release.hpp"

#include "core/json_reader.hpp"

#include <nlohmann/json.hpp>

namespace ordelt {

namespace {

using nlohmann::json;
// A null member reads as absent: the release service writes "digest": null for files it has
// no digest of.
using namespace jsonread; // NOLINT(google-build-using-namespace): the record readers

void decodeAsset(const json& a, const std::string& path, std::span<const AssetMember> members,
                 ReleaseAsset& asset) {
  // The caller's list sets the order, not the JSON text. With kLatestRelease's name,
  // browserDownloadURL, digest, an asset whose address and digest both have the wrong type is
  // reported for its address.
  for (const AssetMember member : members) {
    switch (member) {
    case AssetMember::name:
      readString(a, "name", path, asset.name);
      break;
    case AssetMember::size:
      readInt64(a, "size", path, asset.size);
      break;
    case AssetMember::digest:
      readString(a, "digest", path, asset.digest);
      break;
    case AssetMember::browserDownloadURL:
      readString(a, "browser_download_url", path, asset.browserDownloadURL);
      break;
    }
  }
}

ReleaseRecord decodeRecord(const json& v, const ReleaseReading& reading) {
  ReleaseRecord record;
  if (v.is_null()) return record;
  // The empty path stands for the record itself, which has no enclosing member; assets get theirs
  // from readObjectArray.
  if (!v.is_object()) mismatch(v, "", reading.recordType);
  for (const ReleaseMember member : reading.members) {
    switch (member) {
    case ReleaseMember::tagName:
      readString(v, "tag_name", "", record.tagName);
      break;
    case ReleaseMember::htmlURL:
      readString(v, "html_url", "", record.htmlURL);
      break;
    case ReleaseMember::body:
      readString(v, "body", "", record.body);
      break;
    case ReleaseMember::draft:
      readBool(v, "draft", "", record.draft);
      break;
    case ReleaseMember::assets:
      readObjectArray(v, "assets", reading.assetType, record.assets,
                      [&](const json& a, const std::string& path, ReleaseAsset& asset) {
                        decodeAsset(a, path, reading.assetMembers, asset);
                      });
      break;
    }
  }
  return record;
}

} // namespace

Result<ReleaseRecord> decodeRelease(const std::string& body, const ReleaseReading& reading) {
  return decodeFirstValue<ReleaseRecord>(body,
                                         [&](const json& v) { return decodeRecord(v, reading); });
}

} // namespace ordelt
