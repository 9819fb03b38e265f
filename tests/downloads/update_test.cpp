/*
 * Tests version comparison, then runs the update check and the verified download against a release
 * server on the loopback address. A server test builds a table of routes, changes the entry it is
 * about and hands the table to startServer, which points ORDELT_GITHUB_API_URL at the new server.
 * The check yields an UpdateInfo, and the download takes that as its input, so a test can also
 * alter it in between. Routes carry placeholders such as {base} because they are built before the
 * server whose address they need. Results are judged by error text, by the requests the server
 * recorded and by what is left on disk.
 */
#include "core/json_writer.hpp"
#include "downloads/update.hpp"
#include "support/file_mode.hpp"
#include "support/release_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <curl/curl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace ordelt {
namespace {

using nlohmann::json;
using testing::modeOf;
using testing::readFile;
using testing::ReleaseServer;
using testing::ScopedEnv;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// The pieces are joined at compile time, so ORDELT_RELEASE_REPOSITORY has to be a macro that
// expands to a string literal.
constexpr const char* kLatestPath = "/repos/" ORDELT_RELEASE_REPOSITORY "/releases/latest";
// Compared below with installerAssetName() called without arguments, so these tests pass only in a
// build for which that gives the Linux amd64 name.
constexpr const char* kInstaller = "Ordelt-Tool-linux-amd64.deb";
constexpr const char* kInstallerPath = "/download/Ordelt-Tool-linux-amd64.deb";
// The one refusal text for a missing digest, a digest of the wrong length and an empty download
// address alike.
constexpr const char* kNotVerifiable =
    "релиз не содержит проверяемый установщик для этой платформы";

std::string installerContent() {
  // The phrase is 16 bytes long, so 9375 rounds give exactly 150000 bytes and the loop stops
  // without overshooting.
  std::string out;
  while (out.size() < 150000)
    out += "installer bytes ";
  return out;
}

// Asks the loaded libcurl for its version at run time, so the expected User-Agent stays right when
// the library is upgraded.
std::string curlName() {
  return std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
}

// The digest is taken as json, not as a string, so that a test can pass nullptr and publish an
// asset whose digest is null.
json asset(const std::string& name, const json& digest, const std::string& path) {
  return {{"name", name}, {"digest", digest}, {"browser_download_url", "{base}" + path}};
}

// The server fills the inner {sha256:<path>} with the digest of the body it serves at that path.
// The outer "sha256:" is the published prefix and stays, so the asset matches the installer's
// bytes without a digest written into the test.
json installerAsset() {
  return asset(kInstaller, std::string("sha256:{sha256:") + kInstallerPath + "}", kInstallerPath);
}

// The latest release with its tag and assets, and the installer's bytes at kInstallerPath.
ReleaseServer::Routes releaseRoutes(const std::string& tag, const json& assets) {
  ReleaseServer::Routes routes = json::object();
  // Tests reach into this entry later through ["body_json"]["assets"][0], so the asset they mean
  // to change must stay first in the list.
  routes[kLatestPath] = ReleaseServer::json({{"tag_name", tag},
                                             {"name", "Ordelt Tool " + tag},
                                             {"html_url", "{base}/releases/" + tag},
                                             {"body", "Исправлены ошибки"},
                                             {"assets", assets}});
  routes[kInstallerPath] = ReleaseServer::text(installerContent());
  return routes;
}

// v0.4.11 is one step above 0.4.10, which the tests expect as the current version, so an unchanged
// copy of these routes leads to an update that can be downloaded.
ReleaseServer::Routes newerRelease() {
  return releaseRoutes("v0.4.11", json::array({installerAsset()}));
}

// Comparing the whole text pins the order of the fields and shows which ones are left out, which
// checks of single members would miss.
std::string compact(const UpdateInfo& info) {
  return writeJson(toJson(info), JsonStyle::kCompact);
}

// --- version comparison and the installer name ---

TEST(UpdateVersionTest, ComparesComponentsAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"0.4.10", "0.4.10", 0},
      {"0.4.11", "0.4.10", 1},
      {"0.5", "0.4.10", 1},
      {"0.4.9", "0.4.10", -1},
      {"0.4.10", "0.4.9", 1},
      {"0.10", "0.9", 1},
      {"0.4.10-beta", "0.4.10", 0},
      {"0.4.11-rc.1", "0.4.11", 0},
      {"1.2-3.4", "1.2", 0},
      {"0.4.10.0", "0.4.10", 0},
      {"0.4.10.1", "0.4.10", 1},
      {"0.4", "0.4.0.0", 0},
      {"0.4.x", "0.4.10", -1},
      {"0.4. 10", "0.4.10", -1},
      {"0.4.", "0.4.0", 0},
      {"", "0", 0},
      {"1..2", "1.0.2", 0},
      {"+1", "1", 0},
      {"++1", "1", -1},
      {"99999999999999999999", "0", 0},
      {"V0.4.11", "0.4.10", 1},
      {"-1", "0", 0},
      {"2", "10", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compareVersions(c.a, c.b), c.expected);
    // Swapping the arguments must flip the sign. Both checks compare with exactly -1, 0 or 1, so a
    // result that merely has the right sign would fail.
    EXPECT_EQ(compareVersions(c.b, c.a), -c.expected);
  }
}

// The extension depends on the system alone, and a system without an installer format of its own,
// here freebsd, gets the bare name.
TEST(UpdateVersionTest, InstallerNameFollowsThePlatform) {
  EXPECT_EQ(installerAssetName(), kInstaller);
  EXPECT_EQ(installerAssetName("windows", "amd64"), "Ordelt-Tool-windows-amd64.exe");
  EXPECT_EQ(installerAssetName("darwin", "arm64"), "Ordelt-Tool-darwin-arm64.dmg");
  EXPECT_EQ(installerAssetName("freebsd", "amd64"), "Ordelt-Tool-freebsd-amd64");
}

// --- the check and the download against a loopback release server ---

class UpdateTest : public ::testing::Test {
 protected:
  // Replaces the server of an earlier call; the variable is restored before it is set again.
  void startServer(const ReleaseServer::Routes& routes) {
    // Assigning over a live api would construct the new ScopedEnv first and destroy the old one
    // after it, and the old one's restore would then wipe out the new address.
    api.reset();
    server = std::make_unique<ReleaseServer>(tmp.path(), routes);
    ASSERT_TRUE(server->started()) << server->startError();
    api = std::make_unique<ScopedEnv>("ORDELT_GITHUB_API_URL", server->base());
  }

  // The token is a new one that nobody cancels. The client is the shared member, so a test that
  // shortens client.timeout beforehand changes this call.
  Result<UpdateInfo> check() { return checkForUpdate(CancelToken(), client); }

  // Checks, then downloads what the check found into `downloads`.
  Result<std::string> checkAndDownload() {
    Result<UpdateInfo> info = check();
    // A failed check comes back as this method's own error, so the texts that callers compare also
    // tell which of the two steps failed.
    if (!info) return fail(info.error());
    return downloadVerifiedUpdate(CancelToken(), client, downloads, *info);
  }

  std::vector<std::string> downloadsEntries() {
    std::vector<std::string> names;
    std::error_code ec;
    // With an error_code a missing folder gives an empty list instead of an exception, which the
    // tests need where the download is refused before the folder is made.
    for (const auto& e : std::filesystem::directory_iterator(downloads, ec)) {
      names.push_back(e.path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted to be comparable.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declared first because downloads and finalPath are built from it, and because members are
  // destroyed in reverse order: the server, which was given this path, is gone before the
  // directory is.
  TempDir tmp;
  // Every request of these tests goes straight to 127.0.0.1, whatever proxy is configured.
  ScopedEnv noProxy{"no_proxy", "*"};
  // libcurl looks at both spellings, so both are set and an inherited value in either one cannot
  // decide.
  ScopedEnv noProxyUpper{"NO_PROXY", "*"};
  std::unique_ptr<ScopedEnv> api;
  std::unique_ptr<ReleaseServer> server;
  HttpClient client{kUpdateRequestLimit};
  // Neither "home" nor "Downloads" exists at the start, so a successful download has to create
  // both levels.
  std::string downloads = tmp / "home/Downloads";
  // Worked out once, when the fixture is built. A test that later assigns downloads does not move
  // this path.
  std::string finalPath = downloads + "/" + kInstaller;
};

TEST_F(UpdateTest, NewerReleaseNamesItsInstaller) {
  ReleaseServer::Routes routes = newerRelease();
  // A digest published in upper case is handed on as published.
  routes[kLatestPath]["body_json"]["assets"][0]["digest"] =
      std::string("sha256:{SHA256:") + kInstallerPath + "}";
  startServer(routes);

  Result<UpdateInfo> info = check();
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_TRUE(info->available);
  EXPECT_EQ(info->digest.size(), 64u);
  // The accepted set has no a to f, so a digest turned into lower case would fail here. The length
  // of 64 above shows that the "sha256:" prefix was taken off.
  EXPECT_EQ(info->digest.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // The digest is copied from the result because the server computes it at run time; its shape was
  // checked just above.
  EXPECT_EQ(compact(*info), "{\"available\":true,\"current\":\"0.4.10\",\"latest\":\"0.4.11\","
                            "\"releaseUrl\":\"" +
                                server->url("/releases/v0.4.11") + "\",\"downloadUrl\":\"" +
                                server->url(kInstallerPath) + "\",\"digest\":\"" + info->digest +
                                "\",\"assetName\":\"" + kInstaller +
                                "\",\"notes\":\"Исправлены ошибки\"}");
}

TEST_F(UpdateTest, SendsTheFixedHeadersAndTheTransportsOwnName) {
  startServer(newerRelease());
  ASSERT_TRUE(checkAndDownload());

  const std::vector<testing::RecordedRequest> requests = server->requests();
  // One request for the check and one for the installer. The count must be right before the
  // entries are indexed.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, kLatestPath);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(requests[0].header("X-GitHub-Api-Version"), "2022-11-28");
  EXPECT_EQ(requests[0].header("User-Agent"), curlName());
  EXPECT_EQ(requests[1].path, kInstallerPath);
  EXPECT_EQ(requests[1].header("User-Agent"), curlName());
  // libcurl sends an Accept header of its own unless told not to, so its absence shows that the
  // client removes it. The two GitHub headers belong to the API request alone.
  EXPECT_EQ(requests[1].header("Accept"), std::nullopt);
  EXPECT_EQ(requests[1].header("X-GitHub-Api-Version"), std::nullopt);
}

TEST_F(UpdateTest, AvailabilityFollowsTheTag) {
  struct Case {
    const char* tag;
    const char* latest;
    bool available;
  };
  // "v0.4.10-hotfix" is not newer because the suffix is ignored, and "v0.4.z" reads as 0.4.0.
  // "vv0.4.11" loses one "v", and the remaining "v0" counts as zero, which still leaves 0.4.11.
  const Case cases[] = {
      {"v0.4.10", "0.4.10", false},
      {"0.4.11", "0.4.11", true},
      {"v0.5", "0.5", true},
      {"v0.4.9", "0.4.9", false},
      {"v0.4.10-hotfix", "0.4.10-hotfix", false},
      {"v0.4.10.0", "0.4.10.0", false},
      {"v0.4.10.1", "0.4.10.1", true},
      {"v0.4.z", "0.4.z", false},
      // Only a lower-case "v" is taken off; the rest still compares.
      {"V0.4.11", "V0.4.11", true},
      {"vv0.4.11", "v0.4.11", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    startServer(releaseRoutes(c.tag, json::array({installerAsset()})));
    Result<UpdateInfo> info = check();
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->available, c.available);
    EXPECT_EQ(info->current, "0.4.10");
    EXPECT_EQ(info->latest, c.latest);
    // The page address comes from the release and keeps the tag as published, while latest has
    // lost its leading "v".
    EXPECT_EQ(info->releaseUrl, server->url(std::string("/releases/") + c.tag));
    EXPECT_EQ(info->notes, "Исправлены ошибки");
    // An installer is chosen only for a newer release.
    EXPECT_EQ(info->assetName.empty(), !c.available);
    EXPECT_EQ(info->downloadUrl.empty(), !c.available);
  }
}

TEST_F(UpdateTest, ChoosesTheFirstInstallerWithASha256Digest) {
  const std::string digest = std::string("sha256:{sha256:") + kInstallerPath + "}";
  // The first four assets each fail one condition: the platform, the case of the name, a missing
  // digest and the wrong algorithm. The last two both qualify, so only the order decides between
  // them. Each has an address of its own, which lets downloadUrl tell which one was taken.
  startServer(releaseRoutes(
      "v0.5.0", json::array({
                    asset("Ordelt-Tool-windows-amd64.exe", digest, "/other/windows"),
                    asset("ordelt-tool-linux-amd64.deb", digest, "/other/case"),
                    asset(kInstaller, nullptr, "/other/no-digest"),
                    asset(kInstaller, "sha512:" + std::string(128, 'a'), "/other/sha512"),
                    asset(kInstaller, digest, kInstallerPath),
                    asset(kInstaller, digest, "/other/second"),
                })));
  Result<UpdateInfo> info = check();
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->downloadUrl, server->url(kInstallerPath));
  EXPECT_EQ(info->assetName, kInstaller);
}

TEST_F(UpdateTest, NewerReleaseWithoutVerifiableInstallerIsStillAvailable) {
  startServer(releaseRoutes("v0.4.11", json::array({asset(kInstaller, nullptr, kInstallerPath)})));
  Result<UpdateInfo> info = check();
  ASSERT_TRUE(info) << info.error().text();
  // downloadUrl, digest and assetName are absent here rather than empty strings.
  EXPECT_EQ(compact(*info), "{\"available\":true,\"current\":\"0.4.10\",\"latest\":\"0.4.11\","
                            "\"releaseUrl\":\"" +
                                server->url("/releases/v0.4.11") +
                                "\",\"notes\":\"Исправлены ошибки\"}");

  Result<std::string> saved = downloadVerifiedUpdate(CancelToken(), client, downloads, *info);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), kNotVerifiable);
  // The one request is the check's own. The refusal comes before the network is used and before
  // the folder is made.
  EXPECT_EQ(server->requests().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(downloads));
}

TEST_F(UpdateTest, CheckFailuresHaveTheirMessages) {
  struct Case {
    const char* name;
    json release; // the response at kLatestPath
    std::string error;
  };
  // A bad status wins over a readable body: the 500 case carries a valid "v9" and still fails. The
  // not-JSON case includes the JSON library's own wording, so an upgrade of that library can
  // change the expected text. In the last case the notes take 3145728 bytes against a limit of
  // 2097152.
  const Case cases[] = {
      {"not found", ReleaseServer::text("{}", 404), "GitHub вернул HTTP 404"},
      {"server error", ReleaseServer::json({{"tag_name", "v9"}}, 500), "GitHub вернул HTTP 500"},
      {"wrong type", ReleaseServer::json({{"tag_name", 11}}),
       "неверный тип поля JSON (json: cannot unmarshal number into field \"tag_name\" of type "
       "string)"},
      {"asset of wrong type",
       ReleaseServer::json({{"assets", json::array({json{{"digest", true}}})}}),
       "неверный тип поля JSON (json: cannot unmarshal boolean into field \"assets[0].digest\" "
       "of type string)"},
      {"not JSON", ReleaseServer::text("<html>"),
       "неверный JSON ([json.exception.parse_error.101] parse error at line 1, column 1: syntax "
       "error while parsing value - invalid literal)"},
      // The notes alone are larger than the record may be.
      {"over 2 MiB",
       ReleaseServer::json({{"tag_name", "v1.0"}, {"body", std::string(3 << 20, 'n')}}),
       "запись релиза слишком велика (больше 2 МиБ)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table has this single route, so nothing but the release record can influence the result.
    startServer({{kLatestPath, c.release}});
    Result<UpdateInfo> info = check();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().text(), c.error);
  }
}

TEST_F(UpdateTest, UnreachableServiceIsWrapped) {
  // A port that was free a moment ago: nothing listens there now.
  int port = 0;
  {
    ReleaseServer gone(tmp.path(), json::object());
    ASSERT_TRUE(gone.started());
    port = gone.port();
  }
  // Set by hand instead of through startServer, since the point is an address without a server.
  // The block above has to end first, because the port is freed by the server's destructor.
  ScopedEnv base("ORDELT_GITHUB_API_URL", "http://127.0.0.1:" + std::to_string(port));
  Result<UpdateInfo> info = check();
  ASSERT_FALSE(info);
  // Only the beginning is compared, as the rest of libcurl's text varies with its version and the
  // port.
  EXPECT_TRUE(info.error().text().starts_with(
      "GitHub недоступен: не удалось подключиться к серверу (Couldn't connect to server"))
      << info.error().text();
}

TEST_F(UpdateTest, TimeLimitCoversTheReleaseBody) {
  ReleaseServer::Routes routes = newerRelease();
  routes[kLatestPath] = ReleaseServer::slow("{\"tag_name\":\"v0.5\"}", 1, 50);
  startServer(routes);
  // The limit has to cover reading the body as well as connecting, since this server does answer
  // but sends its body slowly.
  client.timeout = std::chrono::milliseconds(300);
  const auto started = Clock::now();
  Result<UpdateInfo> info = check();
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().text().starts_with(
      "GitHub недоступен: сервер не ответил вовремя (Timeout was reached"))
      << info.error().text();
  // Ten times the limit leaves room for a busy machine and still shows that the call did not wait
  // for a much longer default.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
}

TEST_F(UpdateTest, SavesTheVerifiedInstallerPrivately) {
  ReleaseServer::Routes routes = newerRelease();
  // The release points at a redirect, as real asset addresses do.
  routes[kLatestPath]["body_json"]["assets"][0]["browser_download_url"] = "{base}/moved";
  routes["/moved"] = ReleaseServer::redirect("{base}" + std::string(kInstallerPath));
  startServer(routes);

  Result<std::string> saved = checkAndDownload();
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(*saved, finalPath);
  EXPECT_EQ(readFile(finalPath), installerContent());
  // The owner can read and run the installer and nobody else has access. Both folders the download
  // had to create are just as private.
  EXPECT_EQ(modeOf(finalPath), 0700u);
  EXPECT_EQ(modeOf(downloads), 0700u);
  EXPECT_EQ(modeOf(tmp / "home"), 0700u);
  // A single entry also shows that the temporary file is gone.
  EXPECT_EQ(downloadsEntries(), std::vector<std::string>{kInstaller});
  // The last request is the one made after the redirect, so the name is sent there too.
  EXPECT_EQ(server->requests().back().header("User-Agent"), curlName());
}

TEST_F(UpdateTest, ReplacesAnExistingInstallerOnlyWhenVerified) {
  std::filesystem::create_directories(downloads);
  std::ofstream(finalPath) << "older installer";

  ReleaseServer::Routes routes = newerRelease();
  routes["/other"] = ReleaseServer::text("other bytes");
  // A well-formed digest of different bytes passes the checks made before the download and fails
  // only when the received installer has been hashed.
  routes[kLatestPath]["body_json"]["assets"][0]["digest"] = "sha256:{sha256:/other}";
  startServer(routes);
  Result<std::string> saved = checkAndDownload();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "SHA-256 обновления не совпал с digest GitHub Release");
  EXPECT_EQ(readFile(finalPath), "older installer");
  EXPECT_EQ(downloadsEntries(), std::vector<std::string>{kInstaller});

  // Only the server is replaced. The folder keeps the older installer, so this run has to
  // overwrite it.
  startServer(newerRelease());
  saved = checkAndDownload();
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(readFile(finalPath), installerContent());
  EXPECT_EQ(downloadsEntries(), std::vector<std::string>{kInstaller});
}

// Each case breaks the download one way; the error comes back and only the older installer
// that was already there stays.
TEST_F(UpdateTest, FailedDownloadsLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::function<void(ReleaseServer::Routes&)> change;
    std::string error;
    bool requested;     // the installer was asked for
    bool madeDownloads; // the Downloads folder exists afterwards
  };
  // The explicit json& matters: without it the lambda would return a copy, and the assignments in
  // the cases would not reach the routes.
  const auto digest = [](ReleaseServer::Routes& r) -> json& {
    return r[kLatestPath]["body_json"]["assets"][0]["digest"];
  };
  const auto address = [](ReleaseServer::Routes& r) -> json& {
    return r[kLatestPath]["body_json"]["assets"][0]["browser_download_url"];
  };
  // The cases follow the order in which the download gives up. Digest length and address are
  // checked before any request. A 404 is noticed before the folder is made. Sixty-four "z" have
  // the right length, so that case gets as far as comparing digests, with the folder already
  // created.
  const Case cases[] = {
      {"digest too short", [&](auto& r) { digest(r) = "sha256:" + std::string(63, 'a'); },
       kNotVerifiable, false, false},
      {"digest too long", [&](auto& r) { digest(r) = "sha256:" + std::string(65, 'a'); },
       kNotVerifiable, false, false},
      {"empty address", [&](auto& r) { address(r) = ""; }, kNotVerifiable, false, false},
      {"address not parsable", [&](auto& r) { address(r) = "http://[::1"; },
       "parse \"http://[::1\": Bad IPv6 address", false, false},
      {"installer 404", [](auto& r) { r[kInstallerPath]["status"] = 404; },
       "загрузка обновления: HTTP 404", true, false},
      {"digest not hexadecimal", [&](auto& r) { digest(r) = "sha256:" + std::string(64, 'z'); },
       "SHA-256 обновления не совпал с digest GitHub Release", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that the existence of downloads tells what this case did
    // and not an earlier one.
    TempDir caseDir;
    downloads = caseDir / "home/Downloads";
    ReleaseServer::Routes routes = newerRelease();
    c.change(routes);
    startServer(routes);
    Result<std::string> saved = checkAndDownload();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), c.error);
    EXPECT_EQ(server->requests().size(), c.requested ? 2u : 1u);
    EXPECT_EQ(std::filesystem::exists(downloads), c.madeDownloads);
    EXPECT_TRUE(downloadsEntries().empty());
  }
}

TEST_F(UpdateTest, InstallerOverTheLimitIsRefused) {
  ReleaseServer::Routes routes = newerRelease();
  // One byte over the limit is the smallest size that has to be refused.
  routes[kInstallerPath] = ReleaseServer::generated(kMaxInstallerBytes + 1);
  startServer(routes);
  Result<std::string> saved = checkAndDownload();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "файл обновления превышает допустимый размер");
  EXPECT_TRUE(downloadsEntries().empty());
}

TEST_F(UpdateTest, TimeLimitCoversTheInstallerBody) {
  ReleaseServer::Routes routes = newerRelease();
  routes[kInstallerPath] = ReleaseServer::slow(installerContent().substr(0, 100), 1, 50);
  // A fixed digest of the right length is enough, because the time limit ends the download before
  // any comparison.
  routes[kLatestPath]["body_json"]["assets"][0]["digest"] = "sha256:" + std::string(64, 'a');
  startServer(routes);
  Result<UpdateInfo> info = check();
  ASSERT_TRUE(info);
  // Shortened only after the check has succeeded, so the timeout can come from the installer
  // alone. Its text lacks the "GitHub недоступен" prefix that the check puts in front.
  client.timeout = std::chrono::milliseconds(300);
  Result<std::string> saved = downloadVerifiedUpdate(CancelToken(), client, downloads, *info);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().text().starts_with("сервер не ответил вовремя (Timeout was reached"))
      << saved.error().text();
  EXPECT_TRUE(downloadsEntries().empty());
}

// A run killed half-way leaves its temporary file behind. It is never trusted: the next download
// puts a new file of its own in its place, and a link there is removed, never followed.
TEST_F(UpdateTest, ALeftOverTemporaryFileIsReplaced) {
  const std::string elsewhere = tmp / "elsewhere.txt";
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "a symbolic link" : "a file");
    // Clears what the first round saved, so that both rounds start from the same folder.
    std::filesystem::remove_all(downloads);
    std::filesystem::create_directories(downloads);
    // Rewritten in each round, so that the last check would notice a download that wrote through
    // the link.
    std::ofstream(elsewhere) << "not ours";
    if (link) {
      std::filesystem::create_symlink(elsewhere, finalPath + ".download");
    } else {
      std::ofstream(finalPath + ".download") << "from a run that died";
    }
    std::ofstream(finalPath) << "older installer";
    startServer(newerRelease());

    Result<std::string> saved = checkAndDownload();
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(*saved, finalPath);
    EXPECT_EQ(readFile(finalPath), installerContent());
    // symlink_status looks at the entry itself. A plain exists() would follow a link and report on
    // its target instead.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(finalPath + ".download")));
    EXPECT_EQ(readFile(elsewhere), "not ours");
  }
}

TEST_F(UpdateTest, FileInPlaceOfTheFolderIsTheFileSystemsError) {
  std::filesystem::create_directories(tmp / "home");
  std::ofstream(downloads) << "not a folder";
  startServer(newerRelease());
  Result<std::string> saved = checkAndDownload();
  ASSERT_FALSE(saved);
  // The expected text is that of ENOTDIR, not the "File exists" that a bare mkdir gives for a name
  // already taken.
  EXPECT_EQ(saved.error().text(), "mkdir " + downloads + ": Not a directory");
}

// The release chooses the address and the name; only the name's last part picks the file.
TEST_F(UpdateTest, AssetNameCannotLeaveTheFolder) {
  startServer(newerRelease());
  Result<UpdateInfo> info = check();
  ASSERT_TRUE(info);
  // Changed after the check, which would not have picked such a name. Taken literally from
  // home/Downloads, the two ".." lead to "elsewhere" directly under the temporary directory, which
  // is the place examined at the end.
  info->assetName = "../../elsewhere/" + std::string(kInstaller);
  Result<std::string> saved = downloadVerifiedUpdate(CancelToken(), client, downloads, *info);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(*saved, finalPath);
  EXPECT_FALSE(std::filesystem::exists(tmp / "elsewhere"));
}

} // namespace
} // namespace ordelt
