/*
 * Checks how a target's firmware images are fetched from a release, verified and handed to the
 * flashing step, with a local HTTP server in place of the real service. Tests start from the
 * routes of a correct release, spoil them where needed, and only then start the server, which also
 * points the program at it through an environment variable. The download then runs into a folder
 * under the test's temporary directory, and the outcome is judged by its exact message, the files
 * left behind, the events emitted and the requests the server saw. Later fixtures build on the
 * same base to test a single asset, the file check alone and a whole flash through the engine.
 * Throughout, a Status that is true holds an error, so EXPECT_FALSE on one means success.
 */
#include "downloads/firmware_download.hpp"
#include "support/digest.hpp"
#include "support/engine_fixture.hpp"
#include "support/forward_proxy.hpp"
#include "support/release_server.hpp"
#include "support/scoped_env.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <openssl/evp.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace ordelt {
namespace {

using nlohmann::json;
using testing::EngineFixture;
using testing::readFile;
using testing::RecordedEvent;
using testing::ReleaseServer;
using testing::sha256Hex;
using Clock = std::chrono::steady_clock;

using testing::kReleasePath;
// Part of the expected message about missing files, so it has to equal the name the manifest gives
// the target under test.
constexpr const char* kTargetName = "WT32-SC01 Plus, ESP32-S3, 16 MB";
constexpr const char* kUserAgent = "Ordelt-Tool/0.4.10";

// Appends whole pieces until the size is reached, then cuts the excess: 70000 bytes of the 18-byte
// "application image " take 3889 pieces, 70002 bytes, of which the last 2 are dropped. The piece
// must not be empty, or the loop would not end.
std::string repeated(const std::string& piece, std::size_t size) {
  std::string out;
  while (out.size() < size)
    out += piece;
  out.resize(size);
  return out;
}

// The three images of the ESP32-S3 target, in manifest order.
const std::vector<std::pair<std::string, std::string>>& s3Images() {
  static const std::vector<std::pair<std::string, std::string>> images = {
      {"bootloader_s3.bin", repeated("boot-", 1000)},
      {"partitions_s3.bin", repeated("part", 3072)},
      {"firmware_s3.bin", repeated("application image ", 70000)},
  };
  return images;
}

// The stream is a temporary, closed at the end of its statement, so the content is in the file
// before the path is returned. An existing file is replaced.
std::string writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  return path;
}

bool exists(const std::string& path) {
  return std::filesystem::exists(path);
}

// Returns a reference into the routes, so assigning through it changes the release itself. It is
// good only until the asset array grows or shrinks. With duplicates the first one is found, and an
// unknown name throws rather than leaving a test running on an unchanged release.
json& entry(ReleaseServer::Routes& routes, const std::string& asset) {
  for (json& a : routes[kReleasePath]["body_json"]["assets"]) {
    if (a["name"] == asset) return a;
  }
  throw std::runtime_error("no asset " + asset);
}

class FirmwareDownloadTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // Every request of these tests goes straight to 127.0.0.1, whatever proxy is configured.
    setenv("no_proxy", "*", 1);
    setenv("NO_PROXY", "*", 1);
    // The target is picked by position, so the check of its id below stops the test if the
    // manifest's order changes; the image names and sizes used here fit that target alone.
    target = engine->manifest().targets.at(1);
    ASSERT_EQ(target.id, "esp32s3-wt32");
    folder = tmp / "operation/firmware";
  }

  void TearDown() override {
    // Environment variables outlive a test, so the address is removed before a later test in the
    // same process could use a stopped server.
    unsetenv("ORDELT_GITHUB_API_URL");
    EngineFixture::TearDown();
  }

  // A correct release: the record with every image's size, digest and address, and the images.
  static ReleaseServer::Routes correctRoutes() {
    json assets = json::array();
    ReleaseServer::Routes routes = json::object();
    // Unrelated assets around the wanted ones, as real releases carry them.
    assets.push_back({{"name", "checksums.txt"},
                      {"size", 10},
                      {"digest", nullptr},
                      {"browser_download_url", "{base}/assets/checksums.txt"}});
    for (const auto& [name, content] : s3Images()) {
      const std::string path = "/assets/" + name;
      // The braces are placeholders that the server fills in, since its address is not known until
      // it runs. The digest is computed from the body served at that path, so it fits the image
      // without being written out here.
      assets.push_back({{"name", name},
                        {"size", content.size()},
                        {"digest", "sha256:{sha256:" + path + "}"},
                        {"browser_download_url", "{base}" + path}});
      routes[path] = ReleaseServer::text(content);
    }
    // The tag is the manifest's version with a "v" in front, and the record must not be a draft;
    // either one being off is reported as a version mismatch.
    routes[kReleasePath] = ReleaseServer::json(
        {{"tag_name", "v2026.3.4"}, {"draft", false}, {"name", "2026.3.4"}, {"assets", assets}});
    return routes;
  }

  // May be called again within a test: the new server takes the place of the old one, the address
  // follows it, and requests() then tells only of the new one.
  void startServer(const ReleaseServer::Routes& routes) {
    server = std::make_unique<ReleaseServer>(tmp.path(), routes);
    ASSERT_TRUE(server->started()) << server->startError();
    setenv("ORDELT_GITHUB_API_URL", server->base().c_str(), 1);
  }

  Result<FirmwareTarget> download(const CancelToken& token = CancelToken()) {
    // Passing events on to the engine puts them where eventsCopy() finds them, as in a real
    // operation.
    const EmitFn toEngineLog = [this](const std::string& level, const std::string& message,
                                      int step,
                                      int total) { engine->event(level, message, step, total); };
    return downloadTargetFirmware(
        token, client, {engine->manifest().firmwareRepository, engine->manifest().firmwareVersion},
        folder, target, toEngineLog);
  }

  std::vector<std::string> folderEntries() {
    std::vector<std::string> names;
    std::error_code ec;
    // With an error code given, a folder that does not exist yields no entries instead of an
    // exception, so "nothing was downloaded" reads as an empty list.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
      names.push_back(e.path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted to be comparable with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  HttpClient client; // with the engine's own limit for firmware downloads
  FirmwareTarget target;
  std::string folder;
  std::unique_ptr<ReleaseServer> server;
};

TEST_F(FirmwareDownloadTest, DownloadsEveryImageOfTheTarget) {
  ReleaseServer::Routes routes = correctRoutes();
  // An upper-case digest is accepted and stored lower-cased.
  entry(routes, "partitions_s3.bin")["digest"] = "sha256:{SHA256:/assets/partitions_s3.bin}";
  startServer(routes);

  Result<FirmwareTarget> done = download();
  ASSERT_TRUE(done) << done.error().text();

  // The result is the target as given, with path, size and digest filled in for each image and the
  // order and offsets kept.
  ASSERT_EQ(done->images.size(), 3u);
  std::vector<RecordedEvent> expectedEvents;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& [name, content] = s3Images()[i];
    const FirmwareImage& image = done->images[i];
    SCOPED_TRACE(name);
    EXPECT_EQ(image.asset, name);
    EXPECT_EQ(image.offset, target.images[i].offset);
    EXPECT_EQ(image.path, folder + "/" + name);
    EXPECT_EQ(image.size, static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(image.sha256.size(), 64u);
    // This also covers the partitions image, whose digest was announced in upper case.
    EXPECT_EQ(image.sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(readFile(image.path), content);
    struct stat st {};
    ASSERT_EQ(::stat(image.path.c_str(), &st), 0);
    // The images can be read and written by their owner alone, and the folder holding them,
    // checked below, is closed to others as well.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(verifyFileContext(CancelToken(), image.path, image.size, image.sha256));
    // Each image is announced once, with its declared size, as step 3 of 5 of the whole operation.
    expectedEvents.push_back(
        {"info", "Скачиваю " + name + " (" + std::to_string(content.size()) + " байт)", 3, 5});
  }
  EXPECT_EQ(eventsCopy(), expectedEvents);
  // Being a full listing, this also shows that no temporary .download file was left behind.
  EXPECT_EQ(folderEntries(), (std::vector<std::string>{"bootloader_s3.bin", "firmware_s3.bin",
                                                       "partitions_s3.bin"}));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(verifyTargetFiles(CancelToken(), *done));
}

// Behind a corporate proxy: the release record and every image come through it.
TEST_F(FirmwareDownloadTest, GoesThroughTheUsersProxy) {
  testing::ForwardProxy proxy(tmp.path(), false);
  ASSERT_GT(proxy.port(), 0);
  // SetUp turned proxies off for every host, which would keep these requests away from the proxy,
  // so both spellings are lifted until the test ends.
  testing::ScopedEnv noBypass("no_proxy", nullptr);
  testing::ScopedEnv noBypassUpper("NO_PROXY", nullptr);
  testing::ScopedEnv through("http_proxy", proxy.address());
  startServer(correctRoutes());
  Result<FirmwareTarget> done = download();
  ASSERT_TRUE(done) << done.error().text();
  // A client talking to an HTTP proxy puts the full address in the request line, not just the
  // path. Comparing the whole log shows that the record came first, then the images in manifest
  // order, and nothing else.
  std::string expected = "GET " + server->url(kReleasePath) + " HTTP/1.1\n";
  for (const auto& [name, content] : s3Images())
    expected += "GET " + server->url("/assets/" + name) + " HTTP/1.1\n";
  EXPECT_EQ(proxy.requests(), expected);
}

TEST_F(FirmwareDownloadTest, SendsTheFixedHeaders) {
  startServer(correctRoutes());
  ASSERT_TRUE(download());

  const std::vector<testing::RecordedRequest> requests = server->requests();
  // One request for the release record and one for each of the three images.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].path, kReleasePath);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(requests[0].header("X-GitHub-Api-Version"), "2022-11-28");
  EXPECT_EQ(requests[0].header("User-Agent"), kUserAgent);
  for (std::size_t i = 1; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].path);
    // Request 0 is the record, so image i - 1 belongs to request i.
    EXPECT_EQ(requests[i].path, "/assets/" + s3Images()[i - 1].first);
    EXPECT_EQ(requests[i].header("User-Agent"), kUserAgent);
    // The Accept and version headers are meant for the API alone; the image requests carry
    // neither, only the user agent.
    EXPECT_EQ(requests[i].header("Accept"), std::nullopt);
    EXPECT_EQ(requests[i].header("X-GitHub-Api-Version"), std::nullopt);
  }
}

// Each case changes the correct release in one way; the download must fail with `error`.
// `failing` names the image that must have left no file; images before it stay complete.
struct FailureCase {
  // Also becomes the test's name once its other characters are replaced, so the names must still
  // differ after that.
  const char* name;
  // Applied to a fresh copy of the correct routes before the server starts, so cases do not affect
  // each other.
  std::function<void(ReleaseServer::Routes&)> change;
  // The complete message, compared for equality rather than searched for.
  std::string error;
  std::string failing; // empty: nothing may be downloaded at all
};

// Must stay above the table of cases: objects in one source file are initialised in the order they
// are defined, and the table joins this string into its messages while it is being built.
const std::string kStopped = "; прошивка остановлена";
const std::string kVersionMismatch =
    "версия GitHub Release не совпадает с манифестом; прошивка остановлена";
// The list is in alphabetical order, not manifest order: firmware_s3.bin is named before
// partitions_s3.bin although it is downloaded after it.
std::string missingFiles(const std::string& list) {
  return "в GitHub Release v2026.3.4 нет обязательных файлов для " + std::string(kTargetName) +
         ": " + list + kStopped;
}

// The cases come in two groups. Those with an empty last field are refused on the record alone,
// before any image is asked for. The others fail on one image, and their message begins with its
// name.
const FailureCase kFailures[] = {
    {"release 404", [](auto& r) { r[kReleasePath]["status"] = 404; },
     "GitHub Release firmware недоступен: HTTP 404" + kStopped, ""},
    {"release 500", [](auto& r) { r[kReleasePath]["status"] = 500; },
     "GitHub Release firmware недоступен: HTTP 500" + kStopped, ""},
    {"draft", [](auto& r) { r[kReleasePath]["body_json"]["draft"] = true; }, kVersionMismatch, ""},
    {"tag differs in case", [](auto& r) { r[kReleasePath]["body_json"]["tag_name"] = "V2026.3.4"; },
     kVersionMismatch, ""},
    {"tag without v", [](auto& r) { r[kReleasePath]["body_json"]["tag_name"] = "2026.3.4"; },
     kVersionMismatch, ""},
    {"no tag", [](auto& r) { r[kReleasePath]["body_json"].erase("tag_name"); }, kVersionMismatch,
     ""},
    {"wrong type", [](auto& r) { r[kReleasePath]["body_json"]["draft"] = "no"; },
     "не удалось прочитать GitHub Release: неверный тип поля JSON (json: cannot unmarshal string "
     "into field \"draft\" of type bool)" +
         kStopped,
     ""},
    {"record over 2 MiB",
     [](auto& r) { r[kReleasePath]["body_json"]["body"] = std::string(3 << 20, 'n'); },
     "не удалось прочитать GitHub Release: запись релиза слишком велика (больше 2 МиБ)" + kStopped,
     ""},
    {"digests missing and short",
     [](auto& r) {
       entry(r, "partitions_s3.bin").erase("digest");
       std::string digest = entry(r, "firmware_s3.bin")["digest"];
       entry(r, "firmware_s3.bin")["digest"] = digest.substr(0, digest.size() - 1);
     },
     missingFiles("firmware_s3.bin, partitions_s3.bin"), ""},
    {"digest null", [](auto& r) { entry(r, "bootloader_s3.bin")["digest"] = nullptr; },
     missingFiles("bootloader_s3.bin"), ""},
    {"digest of another kind",
     [](auto& r) { entry(r, "bootloader_s3.bin")["digest"] = "sha512:" + std::string(64, 'a'); },
     missingFiles("bootloader_s3.bin"), ""},
    {"digest too long",
     [](auto& r) { entry(r, "bootloader_s3.bin")["digest"] = "sha256:" + std::string(65, 'a'); },
     missingFiles("bootloader_s3.bin"), ""},
    {"size zero and negative, empty address",
     [](auto& r) {
       // Three different reasons make the three entries unusable, and the message names them all
       // at once instead of stopping at the first.
       entry(r, "bootloader_s3.bin")["size"] = 0;
       entry(r, "partitions_s3.bin")["size"] = -5;
       entry(r, "firmware_s3.bin")["browser_download_url"] = "";
     },
     missingFiles("bootloader_s3.bin, firmware_s3.bin, partitions_s3.bin"), ""},
    {"name differs in case",
     [](auto& r) { entry(r, "partitions_s3.bin")["name"] = "Partitions_s3.bin"; },
     missingFiles("partitions_s3.bin"), ""},
    {"declared size above the limit",
     [](auto& r) { entry(r, "bootloader_s3.bin")["size"] = 33554433; },
     "bootloader_s3.bin: размер 33554433 превышает ограничение" + kStopped, "bootloader_s3.bin"},
    {"asset 404", [](auto& r) { r["/assets/partitions_s3.bin"]["status"] = 404; },
     "partitions_s3.bin: GitHub вернул HTTP 404" + kStopped, "partitions_s3.bin"},
    {"asset 500", [](auto& r) { r["/assets/bootloader_s3.bin"]["status"] = 500; },
     "bootloader_s3.bin: GitHub вернул HTTP 500" + kStopped, "bootloader_s3.bin"},
    {"body longer than declared", [](auto& r) { entry(r, "firmware_s3.bin")["size"] = 69990; },
     "firmware_s3.bin: размер не совпал: 70000 вместо 69990" + kStopped, "firmware_s3.bin"},
    {"body shorter than declared", [](auto& r) { entry(r, "bootloader_s3.bin")["size"] = 1001; },
     "bootloader_s3.bin: размер не совпал: 1000 вместо 1001" + kStopped, "bootloader_s3.bin"},
    {"digest of other content",
     [](auto& r) {
       // A well-formed digest, but of another image: it passes the check of the record and can
       // fail only once the body has been received and hashed.
       entry(r, "partitions_s3.bin")["digest"] = "sha256:{sha256:/assets/bootloader_s3.bin}";
     },
     "partitions_s3.bin: SHA-256 не совпал с digest GitHub Release" + kStopped,
     "partitions_s3.bin"},
    {"digest not hexadecimal",
     [](auto& r) { entry(r, "firmware_s3.bin")["digest"] = "sha256:" + std::string(64, 'z'); },
     "firmware_s3.bin: SHA-256 не совпал с digest GitHub Release" + kStopped, "firmware_s3.bin"},
};

class DownloadFailureTest : public FirmwareDownloadTest,
                            public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DownloadFailureTest, HasItsMessageAndLeavesNoFileOfTheImage) {
  const FailureCase& c = GetParam();
  ReleaseServer::Routes routes = correctRoutes();
  c.change(routes);
  startServer(routes);

  Result<FirmwareTarget> done = download();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), c.error);
  // Each of these is a network or an integrity failure, and says so without its words.
  EXPECT_TRUE(done.error().kind() == ErrorKind::kNetwork ||
              done.error().kind() == ErrorKind::kIntegrity);

  // Images before the failing one stay complete; nothing else is in the folder.
  std::vector<std::string> expected;
  // Images are fetched in manifest order, so those before the failing one are expected: for
  // partitions_s3.bin that is the bootloader alone, for firmware_s3.bin the bootloader and the
  // partitions. With no failing image named the list stays empty.
  if (!c.failing.empty()) {
    for (const auto& [name, content] : s3Images()) {
      if (name == c.failing) break;
      expected.push_back(name);
      EXPECT_EQ(readFile(folder + "/" + name), content);
    }
    std::sort(expected.begin(), expected.end());
  }
  // Neither the failing image nor its temporary file may appear here, under any name.
  EXPECT_EQ(folderEntries(), expected);

  std::vector<std::string> requested;
  for (const auto& r : server->requests()) {
    // The record's own request is left out and the common prefix cut off, which leaves bare image
    // names to compare.
    if (r.path != kReleasePath) requested.push_back(r.path.substr(std::strlen("/assets/")));
  }
  if (c.failing.empty()) {
    // A record that is refused must cause neither a request for an image nor a message that one is
    // being downloaded.
    EXPECT_TRUE(requested.empty());
    EXPECT_TRUE(eventsCopy().empty());
  }
  // A size above the limit is refused before its request is made.
  if (contains(c.error, "превышает ограничение")) {
    EXPECT_EQ(std::count(requested.begin(), requested.end(), c.failing), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DownloadFailureTest, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& param) {
                           // GoogleTest accepts only letters, digits and underscores in such
                           // names, so "tag without v" becomes "tag_without_v". The cast is needed
                           // because isalnum is undefined for negative char values.
                           std::string name = param.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

TEST_F(FirmwareDownloadTest, LaterAssetOfTheSameNameWins) {
  ReleaseServer::Routes routes = correctRoutes();
  json& assets = routes[kReleasePath]["body_json"]["assets"];
  // A copy, taken before the array is changed: inserting an element would invalidate a reference
  // into it.
  json broken = entry(routes, "firmware_s3.bin");
  broken["digest"] = nullptr;
  assets.insert(assets.begin(), broken); // an earlier, unusable duplicate is overridden
  startServer(routes);
  ASSERT_TRUE(download());

  ReleaseServer::Routes reversed = correctRoutes();
  reversed[kReleasePath]["body_json"]["assets"].push_back(broken); // a later one wins
  startServer(reversed);
  // The first download succeeded and left its images here; they are cleared before the second
  // attempt.
  std::filesystem::remove_all(folder);
  Result<FirmwareTarget> done = download();
  // The sound entry comes first this time and still loses, so the choice goes by position and not
  // by which entry is usable.
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), missingFiles("firmware_s3.bin"));
}

// The record's reader on its own, as the service's text arrives: the first value only, null for
// absent, and a null asset kept as an empty one that no image can use.
TEST(FirmwareReleaseRecordTest, ReadsTheFirstValueWithNullsAsAbsent) {
  // One text holds several oddities: a null draft, a null asset, an unknown field, and markup
  // after the closing brace that must not spoil the value before it.
  Result<ReleaseRecord> record = parseFirmwareRelease(
      R"({"tag_name":"v2026.3.4","draft":null,"assets":[null,{"name":"firmware.bin","size":5,)"
      R"("digest":null,"browser_download_url":"http://x/f"}],"extra":[1]} <html>)");
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(record->tagName, "v2026.3.4");
  EXPECT_FALSE(record->draft);
  ASSERT_EQ(record->assets.size(), 2u);
  // The null asset keeps its place in the list, which is why the real one is at index 1.
  EXPECT_EQ(record->assets[0].name, "");
  EXPECT_EQ(record->assets[1].size, 5);
  EXPECT_EQ(record->assets[1].digest, "");

  FirmwareTarget target;
  target.name = "ESP32";
  // Only the offset and the asset name are given, as before a download; path, size and digest are
  // still blank.
  target.images = {{"0x10000", "firmware.bin", "", 0, ""}};
  Result<std::map<std::string, ReleaseAsset>> assets =
      firmwareReleaseAssets(*record, "2026.3.4", target);
  // The asset is found by name and has a size and an address, but its null digest was read as an
  // empty one, so it counts as missing.
  ASSERT_FALSE(assets);
  EXPECT_EQ(assets.error().text(),
            "в GitHub Release v2026.3.4 нет обязательных файлов для ESP32: firmware.bin" +
                kStopped);
  // A bare null is a valid value, so it gives an empty record and not an error.
  Result<ReleaseRecord> empty = parseFirmwareRelease("null");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->assets.empty());
}

TEST_F(FirmwareDownloadTest, ReleaseRecordOverTwoMebibytesIsUnreadable) {
  ReleaseServer::Routes routes = correctRoutes();
  // Fine JSON, but its end lies beyond the part that is read.
  routes[kReleasePath]["body_json"]["body"] = std::string(2 * 1024 * 1024, 'x');
  startServer(routes);
  Result<FirmwareTarget> done = download();
  ASSERT_FALSE(done);
  // Only the start and end are fixed here; the part between them describes the reading fault.
  EXPECT_TRUE(done.error().text().starts_with("не удалось прочитать GitHub Release: "))
      << done.error().text();
  EXPECT_TRUE(done.error().text().ends_with(kStopped)) << done.error().text();
  // The message names the fault; it does not quote the record.
  EXPECT_LT(done.error().text().size(), 400u) << done.error().text();
  EXPECT_TRUE(folderEntries().empty());

  // The same record a little under the limit is read.
  routes[kReleasePath]["body_json"]["body"] = std::string(2 * 1024 * 1024 - 4096, 'x');
  // The 4096 bytes taken off leave room for the rest of the record, so that the whole of it, not
  // just the body field, stays below 2 MiB.
  startServer(routes);
  EXPECT_TRUE(download());
}

TEST_F(FirmwareDownloadTest, UnreachableServerIsATransportFailure) {
  int port = 0;
  {
    // Starting a real server and stopping it again yields a port number that was just in use and
    // now refuses connections.
    ReleaseServer gone(tmp.path(), json::object());
    ASSERT_TRUE(gone.started());
    port = gone.port();
  } // stopped: nothing listens there any more
  setenv("ORDELT_GITHUB_API_URL", ("http://127.0.0.1:" + std::to_string(port) + "/").c_str(), 1);
  Result<FirmwareTarget> done = download();
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().text().starts_with(
      "не удалось получить firmware из GitHub: не удалось подключиться к серверу (Couldn't "
      "connect to server"))
      << done.error().text();
  EXPECT_TRUE(done.error().text().ends_with(kStopped));
  // The record is needed before anything can be stored, so a failure to get it leaves no folder
  // behind.
  EXPECT_FALSE(exists(folder));
}

TEST_F(FirmwareDownloadTest, CancelledTokenStopsTheReleaseRequest) {
  startServer(correctRoutes());
  auto [token, cancel] = CancelToken::withCancel(CancelToken());
  // Cancelled before the call, so the operation must end without a single request reaching the
  // server.
  cancel();
  Result<FirmwareTarget> done = download(token);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(),
            "не удалось получить firmware из GitHub: context canceled" + kStopped);
  // The stated kind lets a caller tell a cancel from a network failure without parsing the text
  // around it.
  EXPECT_TRUE(done.error().is(ErrorKind::kCancelled));
  EXPECT_TRUE(server->requests().empty());
}

// --- one asset ---

class AssetDownloadTest : public FirmwareDownloadTest {
 protected:
  std::string destination() { return tmp / "image.bin"; }
  // The body is received under this name, and the final name appears only for a complete, matching
  // image. That is why the failure tests below look for both.
  std::string partial() { return destination() + ".download"; }

  // Fetches `path`, whose body is `content`, announced with its own size and digest.
  Status fetch(const std::string& content, const std::string& path,
               const CancelToken& token = CancelToken()) {
    return downloadFirmwareAsset(token, client, destination(),
                                 static_cast<std::int64_t>(content.size()),
                                 "sha256:" + sha256Hex(content), server->url(path));
  }
};

TEST_F(AssetDownloadTest, SizeExactlyAtTheLimitIsRequested) {
  startServer({{"/a.bin", ReleaseServer::text("short")}});
  // 33554432 bytes, 32 MiB, is the largest size allowed. It passes the limit, so the request is
  // made, and the failure comes only from the 5 bytes that arrive.
  Status failed = downloadFirmwareAsset(CancelToken(), client, destination(), 33554432,
                                        "sha256:" + sha256Hex("short"), server->url("/a.bin"));
  ASSERT_TRUE(failed);
  // The message has neither the image name nor the closing words about the stopped flashing; those
  // are added when a whole target is downloaded.
  EXPECT_EQ(failed->text(), "размер не совпал: 5 вместо 33554432");
  EXPECT_EQ(failed->kind(), ErrorKind::kIntegrity);
  EXPECT_FALSE(exists(destination()));
  EXPECT_FALSE(exists(partial()));

  // One byte more is refused up front: the unchanged number of requests shows that the server was
  // not asked.
  const std::size_t before = server->requests().size();
  failed = downloadFirmwareAsset(CancelToken(), client, destination(), 33554433,
                                 "sha256:" + sha256Hex("short"), server->url("/a.bin"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text(), "размер 33554433 превышает ограничение");
  EXPECT_EQ(server->requests().size(), before);
}

TEST_F(AssetDownloadTest, DigestWithoutPrefixIsAccepted) {
  startServer({{"/a.bin", ReleaseServer::text("content")}});
  // The bare 64 hex digits work as well as the form with "sha256:" in front. The size, 7, is the
  // length of "content".
  EXPECT_FALSE(downloadFirmwareAsset(CancelToken(), client, destination(), 7, sha256Hex("content"),
                                     server->url("/a.bin")));
  EXPECT_EQ(readFile(destination()), "content");
}

TEST_F(AssetDownloadTest, ReplacesAnOlderFileOfTheFinalName) {
  startServer({{"/a.bin", ReleaseServer::text("new content")}});
  // An older file under the final name is no obstacle, unlike a leftover under the temporary name,
  // which the next test covers.
  writeFile(destination(), "old");
  EXPECT_FALSE(fetch("new content", "/a.bin"));
  EXPECT_EQ(readFile(destination()), "new content");
}

TEST_F(AssetDownloadTest, LeftOverTemporaryFileIsAnErrorAndStaysUntouched) {
  startServer({{"/a.bin", ReleaseServer::text("content")}});
  writeFile(partial(), "someone else's");
  Status failed = fetch("content", "/a.bin");
  ASSERT_TRUE(failed);
  // The temporary file is created only if nothing has that name. The clean-up after a failure must
  // not remove a file this call did not create, so the old content survives.
  EXPECT_EQ(failed->text(), "open " + partial() + ": File exists");
  EXPECT_EQ(readFile(partial()), "someone else's");
  EXPECT_FALSE(exists(destination()));
}

TEST_F(AssetDownloadTest, CancelDuringTheBodyRemovesTheTemporaryFile) {
  const std::string content(200, 'x');
  startServer({{"/slow.bin", ReleaseServer::slow(content, 1, 50)}});
  auto [token, cancel] = CancelToken::withCancel(CancelToken());
  std::atomic<bool> receiving = false;
  Clock::time_point cancelledAt;
  // Waits up to about 5 seconds (1000 times 5 ms) for the temporary file, then cancels, so the
  // cancel falls while the body is being received and not before the request.
  std::jthread canceller([&, cancelFn = cancel] {
    // The temporary file exists once the body has started to arrive.
    for (int i = 0; i < 1000 && !exists(partial()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    receiving = exists(partial());
    cancelledAt = Clock::now();
    cancelFn();
  });
  Status failed = fetch(content, "/slow.bin", token);
  const auto returnedAt = Clock::now();
  // Must come before cancelledAt is read: it is a plain variable written by the other thread, and
  // the join orders the two accesses.
  canceller.join();
  // Without this, a cancel sent after the wait had run out could pass for one made during the
  // body.
  ASSERT_TRUE(receiving);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text(), "context canceled");
  EXPECT_EQ(failed->kind(), ErrorKind::kCancelled);
  // The return must follow the cancel promptly instead of waiting for the rest of the slow body.
  EXPECT_LT(returnedAt - cancelledAt, std::chrono::milliseconds(500));
  EXPECT_FALSE(exists(partial()));
  EXPECT_FALSE(exists(destination()));
}

TEST_F(AssetDownloadTest, ExpiredTokenDuringTheBodyIsTheTokensError) {
  const std::string content(100, 'x');
  startServer({{"/slow.bin", ReleaseServer::slow(content, 1, 50)}});
  // The time limit sits on the token here, not on the client, and its error has a text and kind of
  // its own, unlike the client's limit in the next test.
  auto [token, release] = CancelToken::withTimeout(CancelToken(), std::chrono::milliseconds(300));
  Status failed = fetch(content, "/slow.bin", token);
  // Called as soon as the fetch is over, ahead of the ASSERT, so that an early return cannot skip
  // it.
  release();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text(), "context deadline exceeded");
  EXPECT_EQ(failed->kind(), ErrorKind::kExpired);
  EXPECT_FALSE(exists(partial()));
  EXPECT_FALSE(exists(destination()));
}

TEST_F(AssetDownloadTest, ClientTimeLimitCoversTheBody) {
  const std::string content(100, 'x');
  startServer({{"/slow.bin", ReleaseServer::slow(content, 1, 50)}});
  // Shorter than the slow body takes, so the limit has to run through the transfer and not stop
  // once the headers are in.
  client.timeout = std::chrono::milliseconds(300);
  const auto started = Clock::now();
  Status failed = fetch(content, "/slow.bin");
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->text().starts_with("сервер не ответил вовремя (Timeout was reached"))
      << failed->text();
  // A client that ran out of time must not look like a user's cancel, since both cut the transfer
  // short.
  EXPECT_FALSE(failed->is(ErrorKind::kCancelled));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
  EXPECT_FALSE(exists(partial()));
  EXPECT_FALSE(exists(destination()));
}

// Builds as many redirects as asked, /r/0 onwards, with the content behind the last: 10 hops mean
// /r/0 to /r/9 redirect and /r/10 answers, 11 requests in all.
ReleaseServer::Routes redirectChain(int hops, const std::string& content) {
  ReleaseServer::Routes routes = json::object();
  for (int i = 0; i < hops; ++i) {
    // Absolute and relative locations, and the various redirect codes.
    const std::string next = "/r/" + std::to_string(i + 1);
    const int codes[] = {301, 302, 303, 307, 308};
    // Even steps give a full address and odd ones a bare path, while the code changes every five
    // steps' cycle. Over 10 hops each code is therefore used both ways: 301 with a full address at
    // step 0 and with a path at step 5.
    routes["/r/" + std::to_string(i)] =
        ReleaseServer::redirect(i % 2 == 0 ? "{base}" + next : next, codes[i % 5]);
  }
  routes["/r/" + std::to_string(hops)] = ReleaseServer::text(content);
  return routes;
}

TEST_F(AssetDownloadTest, FollowsTenRedirectsKeepingTheUserAgent) {
  startServer(redirectChain(10, "at the end"));
  ASSERT_FALSE(downloadFirmwareAsset(CancelToken(), client, destination(), 10,
                                     "sha256:" + sha256Hex("at the end"), server->url("/r/0")));
  EXPECT_EQ(readFile(destination()), "at the end");
  int hops = 0;
  for (const auto& r : server->requests()) {
    if (!r.path.starts_with("/r/")) continue;
    ++hops;
    SCOPED_TRACE(r.path);
    EXPECT_EQ(r.header("User-Agent"), kUserAgent);
  }
  // Ten redirects and the final body.
  EXPECT_EQ(hops, 11);
}

TEST_F(AssetDownloadTest, EleventhRedirectFails) {
  startServer(redirectChain(11, "too far"));
  Status failed = downloadFirmwareAsset(CancelToken(), client, destination(), 7,
                                        "sha256:" + sha256Hex("too far"), server->url("/r/0"));
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->text().starts_with(
      "ошибка загрузки: слишком много перенаправлений (Number of redirects hit maximum"))
      << failed->text();
  EXPECT_FALSE(exists(partial()));
  EXPECT_FALSE(exists(destination()));
  // Ten redirects are followed, which leads to /r/10; its own redirect is the eleventh and is not
  // taken, so the last address is not asked for.
  for (const auto& r : server->requests())
    EXPECT_NE(r.path, "/r/11");
}

TEST_F(AssetDownloadTest, RedirectCannotLeaveHttp) {
  // The file is exactly the 10 bytes declared below, so a client that did follow the link would
  // not be stopped by the size check.
  const std::string secret = writeFile(tmp / "secret.txt", "local file");
  startServer({{"/a.bin", ReleaseServer::redirect("file://" + secret)}});
  Status failed = downloadFirmwareAsset(CancelToken(), client, destination(), 10,
                                        "sha256:" + std::string(64, '0'), server->url("/a.bin"));
  ASSERT_TRUE(failed);
  // The text is that of a failed transfer, not of a wrong size or digest, so the redirect itself
  // was refused and the file was not read.
  EXPECT_TRUE(failed->text().starts_with("ошибка загрузки: ")) << failed->text();
  EXPECT_FALSE(exists(destination()));
  EXPECT_FALSE(exists(partial()));
}

TEST_F(AssetDownloadTest, AddressThatCannotBeParsedIsReturnedUnchanged) {
  // The bracket of the IPv6 address is not closed. No server is started, since the address has to
  // fail before any connection is made.
  Status failed = downloadFirmwareAsset(CancelToken(), client, destination(), 10,
                                        "sha256:" + std::string(64, '0'), "http://[::1");
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->text().starts_with("parse \"http://[::1\": ")) << failed->text();
}

// --- the file check ---

class FileCheckTest : public FirmwareDownloadTest {
 protected:
  void SetUp() override {
    FirmwareDownloadTest::SetUp();
    content = repeated("0123456789", 100000); // several 32 KiB chunks
    path = writeFile(tmp / "image.bin", content);
    // Kept in upper case so that the checks below also depend on the comparison ignoring case.
    sha256Upper = toUpperUnicode(sha256Hex(content));
  }

  std::string content;
  std::string path;
  std::string sha256Upper;
};

TEST_F(FileCheckTest, AcceptsTheRightSizeAndDigestInAnyCase) {
  EXPECT_FALSE(verifyFileContext(CancelToken(), path, 100000, sha256Upper));
}

TEST_F(FileCheckTest, ReportsTheWrongSizeWithoutReading) {
  // One byte is dropped, which leaves 99999 where 100000 are expected.
  writeFile(path, content.substr(1));
  // A cancelled token fails any read, so the size verdict proves nothing was read.
  auto [token, cancel] = CancelToken::withCancel(CancelToken());
  cancel();
  Status failed = verifyFileContext(token, path, 100000, sha256Upper);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text(), "неверный размер image.bin");
}

TEST_F(FileCheckTest, ReportsOneChangedByte) {
  std::string changed = content;
  // Flips one bit at offset 65432, inside the second 32 KiB chunk, and keeps the length. The size
  // check therefore passes and only a digest over the whole file can notice.
  changed[65432] ^= 0x01;
  writeFile(path, changed);
  Status failed = verifyFileContext(CancelToken(), path, 100000, sha256Upper);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text(), "неверный SHA-256 image.bin");
}

TEST_F(FileCheckTest, CancelledTokenFailsOnTheFirstRead) {
  auto [token, cancel] = CancelToken::withCancel(CancelToken());
  cancel();
  // The file is right in size and digest, so the token alone causes the failure. The wrong size
  // test above relies on this: the same token there gives way to the size message.
  Status failed = verifyFileContext(token, path, 100000, sha256Upper);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text(), "context canceled");
  EXPECT_EQ(failed->kind(), ErrorKind::kCancelled);
}

TEST_F(FileCheckTest, MissingFileIsTheOpenError) {
  Status failed = verifyFileContext(CancelToken(), tmp / "absent.bin", 1, sha256Upper);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text(), "open " + (tmp / "absent.bin") + ": No such file or directory");
}

TEST_F(FileCheckTest, TargetCheckRefusesIncompleteImageData) {
  FirmwareTarget checked = target;
  // All three images may share one file because the check looks at each image's own path, size and
  // digest and does not compare them with each other.
  for (FirmwareImage& image : checked.images) {
    image.path = path;
    image.size = 100000;
    image.sha256 = sha256Upper;
  }
  EXPECT_FALSE(verifyTargetFiles(CancelToken(), checked));

  struct Incomplete {
    const char* name;
    std::function<void(FirmwareImage&)> change;
  };
  const Incomplete cases[] = {
      {"no path", [](FirmwareImage& i) { i.path.clear(); }},
      {"size zero", [](FirmwareImage& i) { i.size = 0; }},
      {"negative size", [](FirmwareImage& i) { i.size = -1; }},
      {"digest of 63", [](FirmwareImage& i) { i.sha256.pop_back(); }},
      {"digest of 65", [](FirmwareImage& i) { i.sha256 += "0"; }},
  };
  for (const Incomplete& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that one spoiled field does not carry over to the next.
    FirmwareTarget broken = checked;
    c.change(broken.images[1]);
    Status failed = verifyTargetFiles(CancelToken(), broken);
    ASSERT_TRUE(failed);
    // The name comes from the image's asset, since the path may be the very thing that is absent.
    EXPECT_EQ(failed->text(), "неполные данные образа partitions_s3.bin");
  }

  // A file's own failure comes unchanged, and the first failing image decides.
  FirmwareTarget changed = checked;
  // Both later images are broken: the third is declared one byte short, the second has no file.
  // The error must be that of the second, as images are checked in order.
  changed.images[2].size = 99999;
  changed.images[1].path = tmp / "absent.bin";
  Status failed = verifyTargetFiles(CancelToken(), changed);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text(), "open " + (tmp / "absent.bin") + ": No such file or directory");
}

// --- through the engine ---

class FlashDownloadTest : public FirmwareDownloadTest {
 protected:
  void SetUp() override {
    FirmwareDownloadTest::SetUp();
    // The scripted tool's answer to the write command; 74072 is the sum of the three images, 1000
    // + 3072 + 70000.
    runner.on("write_flash", {"Wrote 74072 bytes", std::nullopt, nullptr});
  }

  ExecuteOutcome flash() {
    return engine->execute(CancelToken(), {"flash", "/dev/ttyUSB0", "FLASH", false});
  }

  std::vector<std::string> stageThreeLines() {
    std::vector<std::string> lines;
    for (const RecordedEvent& e : eventsCopy()) {
      // Keeps only the events of step 3, where the download and its check report, with the level
      // put in front so that info and success can be told apart in one comparison.
      if (e.step == 3) lines.push_back(e.level + " " + e.message);
    }
    return lines;
  }

  // Looks for the write command as a whole argument in each recorded call, wherever it stands
  // among the options.
  bool wroteFlash() {
    for (const auto& call : runner.calls()) {
      if (std::find(call.begin(), call.end(), "write_flash") != call.end()) return true;
    }
    return false;
  }
};

TEST_F(FlashDownloadTest, WritesOnlyWhatWasDownloadedAndChecked) {
  startServer(correctRoutes());
  ExecuteOutcome out = flash();
  EXPECT_EQ(out.result.target, "esp32s3-wt32");

  std::vector<std::string> expected = {"info Загружаю firmware из GitHub Release"};
  for (const auto& [name, content] : s3Images()) {
    expected.push_back("info Скачиваю " + name + " (" + std::to_string(content.size()) + " байт)");
  }
  // The second check covers the set as a whole, so it reports once, after the last image.
  expected.push_back("success Размеры и SHA-256 загруженных образов проверены");
  EXPECT_EQ(stageThreeLines(), expected);

  // The write names exactly the checked files, in manifest order.
  const std::string firmware = out.result.operationDir + "/firmware";
  FirmwareTarget written = target;
  // Builds the target the tool should have been given: the manifest's images and offsets, with
  // paths into this operation's own firmware folder.
  for (std::size_t i = 0; i < written.images.size(); ++i) {
    const auto& [name, content] = s3Images()[i];
    written.images[i].path = firmware + "/" + name;
    EXPECT_EQ(readFile(firmware + "/" + name), content);
  }
  const auto calls = runner.calls();
  // Guards the access to the third call below, which is the write; two other tool calls come
  // before it.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[2], writeArguments("/dev/ttyUSB0", written));
  const std::vector<std::string> seenPhases = phasesCopy();
  EXPECT_NE(std::find(seenPhases.begin(), seenPhases.end(), "download"), seenPhases.end());

  // The scripted board reads nothing back, so the flash cannot pass.
  ASSERT_TRUE(out.error);
  EXPECT_FALSE(out.result.success);
  // rfind with position 0 can match only at the start, so this compares the beginning of the
  // message and leaves the rest open.
  EXPECT_EQ(out.error->text().rfind("не удалось проверить прочитанный файл bootloader_s3.bin: ", 0),
            0u)
      << out.error->text();
}

TEST_F(FlashDownloadTest, DownloadFailureStopsBeforeTheWrite) {
  ReleaseServer::Routes routes = correctRoutes();
  // The last image fails, so two sound ones are already on disk; the write must still not begin
  // with part of a set.
  routes["/assets/firmware_s3.bin"]["status"] = 500;
  startServer(routes);
  ExecuteOutcome out = flash();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "firmware_s3.bin: GitHub вернул HTTP 500; прошивка остановлена");
  EXPECT_FALSE(wroteFlash());
  const std::vector<RecordedEvent> seen = eventsCopy();
  ASSERT_FALSE(seen.empty());
  // The same message closes the event log, with a prefix and without a step, as it concerns the
  // operation as a whole.
  EXPECT_EQ(seen.back(), (RecordedEvent{"error",
                                        "Операция завершилась ошибкой: firmware_s3.bin: GitHub "
                                        "вернул HTTP 500; прошивка остановлена",
                                        0, 0}));
  const std::string firmware = out.result.operationDir + "/firmware";
  EXPECT_FALSE(exists(firmware + "/firmware_s3.bin"));
  EXPECT_FALSE(exists(firmware + "/firmware_s3.bin.download"));
}

TEST_F(FlashDownloadTest, FileChangedAfterItsDownloadFailsTheSecondCheck) {
  startServer(correctRoutes());
  std::string operationDir;
  // Runs under the fixture's lock while the last image is about to be fetched: the first one
  // is complete on disk by then.
  onEvent = [&](const RecordedEvent& e) {
    // The folder is chosen during the run, so its path is taken from the event that announces it,
    // which has to arrive before the download events.
    if (e.message.starts_with("Операция: "))
      operationDir = e.message.substr(std::strlen("Операция: "));
    if (e.message.starts_with("Скачиваю firmware_s3.bin")) {
      // Opened for reading and writing, which keeps the content. Offset 10 holds the "b" of a
      // "boot-" piece, so "!" changes the digest but not the length.
      std::fstream f(operationDir + "/firmware/bootloader_s3.bin",
                     std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(10);
      f.put('!');
    }
  };
  ExecuteOutcome out = flash();
  ASSERT_TRUE(out.error);
  // The prefix shows that the check after the whole download found the change; the image had
  // already passed its own check when it was fetched.
  EXPECT_EQ(out.error->text(),
            "проверка загруженной firmware: неверный SHA-256 bootloader_s3.bin; прошивка "
            "остановлена");
  EXPECT_FALSE(wroteFlash());
}

} // namespace
} // namespace ordelt
