#pragma once
// The release service's record of one release, which the firmware download and the update check
// both read: each takes only the members it uses, in its own order, and names the record and an
// asset in its errors as it always has.

#include "core/error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ordelt {

// One file of a release as the release service describes it.
struct ReleaseAsset {
  std::string name;
  std::int64_t size = 0;
  std::string digest;
  std::string browserDownloadURL;
};

struct ReleaseRecord {
  std::string tagName;
  std::string htmlURL;
  std::string body;
  bool draft = false;
  std::vector<ReleaseAsset> assets;
};

enum class ReleaseMember { tagName, htmlURL, body, draft, assets };
enum class AssetMember { name, size, digest, browserDownloadURL };

// What one reader takes of the record: the members in the order it reads them (the first one of
// the wrong type is the one its error names) and the type names its errors give the record and an
// asset. A member it does not list is never looked at, so its type cannot fail that reader.
struct ReleaseReading {
  const char* recordType;
  const char* assetType;
  std::span<const ReleaseMember> members;
  std::span<const AssetMember> assetMembers;
};

// Decodes `body` as `reading` says: its first JSON value (what follows is not looked at), unknown
// keys ignored, a null member read as absent, a null record as an empty one, a null asset as an
// empty one. Fails with the JSON decoder's own text: "неверный JSON (...)" or "неверный тип поля
// JSON (json: cannot unmarshal ...)".
Result<ReleaseRecord> decodeRelease(const std::string& body, const ReleaseReading& reading);

} // namespace ordelt
