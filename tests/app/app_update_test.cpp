// The application object's update methods against a loopback release server: the page's view
// of the check and the download, with the installer saved in a temporary home's Downloads.
#include "app/app.hpp"
#include "support/app_fixture.hpp"
#include "support/engine_fixture.hpp"
#include "support/forward_proxy.hpp"
#include "support/release_server.hpp"
#include "support/scoped_env.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ordelt {
namespace {

using nlohmann::json;
using testing::readFile;
using testing::ReleaseServer;
using testing::ScopedEnv;
using testing::TempDir;

// Exercises CheckForUpdate and DownloadUpdate through a real App, with release metadata and
// installer bytes served from loopback. A test builds routes, starts a server on them, which also
// points ORDELT_GITHUB_API_URL at it, and then calls the App. Results are judged from three sides:
// the returned value or error text, the requests the server recorded, and the events the page
// received. HOME lies inside a temporary directory, so saved installers never reach the real
// Downloads.
constexpr const char* kLatestPath = "/repos/" ORDELT_RELEASE_REPOSITORY "/releases/latest";
constexpr const char* kInstallerPath = "/download/Ordelt-Tool-linux-amd64.deb";
constexpr const char* kInstallerBytes = "a verified installer";

// Keeps every event as name and compact JSON.
class EventLog : public ShellContext {
 public:
  // Compact JSON makes an event one predictable string, so tests can compare it whole. The lock
  // lets events arrive from a thread other than the one reading them.
  void emitEvent(const std::string& name, const JsonValue& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back(name + " " + writeJson(payload, JsonStyle::kCompact));
  }
  void logInfo(const std::string&) override {}
  void logError(const std::string&) override {}
  // Returns a copy made under the lock, so the caller can go through it while further events
  // arrive.
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

// `digest` is JSON rather than a string so that a case can pass nullptr and publish an asset whose
// digest is null. The server's address is unknown while routes are being built, hence the {base}
// placeholders in the URLs.
ReleaseServer::Routes release(const std::string& tag, const json& digest) {
  ReleaseServer::Routes routes = json::object();
  routes[kLatestPath] = ReleaseServer::json(
      {{"tag_name", tag},
       {"html_url", "{base}/release"},
       {"assets",
        json::array({{{"name", "Ordelt-Tool-linux-amd64.deb"},
                      {"digest", digest},
                      {"browser_download_url", "{base}" + std::string(kInstallerPath)}}})}});
  routes[kInstallerPath] = ReleaseServer::text(kInstallerBytes);
  return routes;
}

// Gives "sha256:{sha256:/download/Ordelt-Tool-linux-amd64.deb}": the first prefix is literal
// digest text, the braces a placeholder naming the route whose bytes are to be hashed.
json publishedDigest() {
  return std::string("sha256:{sha256:") + kInstallerPath + "}";
}

class UpdateAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = App::NewApp(testing::engineFactory(
        [this](EngineOptions& options) { options.sessionRoot = tmp / "root"; }));
    ASSERT_NE(app->engine(), nullptr);
    app->startup(shell);
  }

  // Replaces the server of an earlier call; the variable is restored before it is set again.
  void startServer(const ReleaseServer::Routes& routes) {
    // Assigning over a live ScopedEnv would build the new one first and destroy the old one
    // afterwards, and that late restore would wipe out the new server's address.
    api.reset();
    server = std::make_unique<ReleaseServer>(tmp.path(), routes);
    ASSERT_TRUE(server->started()) << server->startError();
    api = std::make_unique<ScopedEnv>("ORDELT_GITHUB_API_URL", server->base());
  }

  // Counts release queries only; installer downloads are left out.
  std::size_t releaseRequests() {
    std::size_t count = 0;
    for (const auto& r : server->requests())
      count += r.path == kLatestPath ? 1 : 0;
    return count;
  }

  // Declared first because the members below build their paths from it. Destruction runs in
  // reverse, so the App goes before the server, the environment overrides and this directory.
  TempDir tmp;
  ScopedEnv home{"HOME", tmp / "home"};
  // Keeps a proxy configured on the test machine from catching the loopback requests; both
  // spellings are set because either may be consulted.
  ScopedEnv noProxy{"no_proxy", "*"};
  ScopedEnv noProxyUpper{"NO_PROXY", "*"};
  std::unique_ptr<ScopedEnv> api;
  std::unique_ptr<ReleaseServer> server;
  std::shared_ptr<EventLog> shell = std::make_shared<EventLog>();
  std::unique_ptr<App> app;
  std::string downloads = tmp / "home/Downloads";
};

// Behind a corporate proxy: the check and the download both go through it.
TEST_F(UpdateAppTest, TheCheckAndTheDownloadGoThroughTheUsersProxy) {
  testing::ForwardProxy proxy(tmp.path(), false);
  ASSERT_GT(proxy.port(), 0);
  // Lifts the fixture's bypass for this test; nullptr removes the variable. With "*" still in
  // place the proxy would see nothing.
  ScopedEnv noBypass("no_proxy", nullptr);
  ScopedEnv noBypassUpper("NO_PROXY", nullptr);
  ScopedEnv through("http_proxy", proxy.address());
  startServer(release("v0.5.0", publishedDigest()));
  Result<UpdateInfo> info = app->CheckForUpdate();
  ASSERT_TRUE(info) << info.error().text();
  Result<std::string> saved = app->DownloadUpdate();
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(readFile(*saved), kInstallerBytes);
  const std::string seen = proxy.requests();
  // A client sends the full URL in the request line only when it talks to a proxy; a direct
  // request would carry just the path.
  EXPECT_NE(seen.find("GET " + server->url(kLatestPath) + " HTTP/1.1\n"), std::string::npos)
      << seen;
  EXPECT_NE(seen.find("GET " + server->url(kInstallerPath) + " HTTP/1.1\n"), std::string::npos)
      << seen;
}

TEST_F(UpdateAppTest, UsesAThirtySecondClient) {
  EXPECT_EQ(app->updateClient().timeout, std::chrono::seconds(30));
}

TEST_F(UpdateAppTest, DownloadChecksAgainSavesAndTellsThePageOnce) {
  startServer(release("v0.5.0", publishedDigest()));
  Result<UpdateInfo> info = app->CheckForUpdate();
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_TRUE(info->available);

  Result<std::string> saved = app->DownloadUpdate();
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(*saved, downloads + "/Ordelt-Tool-linux-amd64.deb");
  EXPECT_EQ(readFile(*saved), kInstallerBytes);
  // One query comes from CheckForUpdate and one from DownloadUpdate, which does not rely on the
  // earlier answer.
  EXPECT_EQ(releaseRequests(), 2u);
  // Comparing the whole list also proves that the check itself emitted nothing.
  EXPECT_EQ(shell->events(), std::vector<std::string>{
                                 "operation:log {\"level\":\"success\",\"message\":\"Обновление "
                                 "проверено и сохранено: " +
                                 *saved + "\",\"step\":0,\"total\":0}"});
  // The line is for the page alone.
  const std::string sessionLog =
      readFile(app->engine()->records().currentSessionDir() + "/session.log");
  EXPECT_EQ(sessionLog.find("Обновление"), std::string::npos);
}

// A program that is stopping never waits for the network: its shutdown ends an update check
// in flight at once, and later ones before they begin.
TEST_F(UpdateAppTest, ShutdownEndsUpdateRequestsAtOnce) {
  ReleaseServer::Routes routes = release("v0.5.0", publishedDigest());
  routes[kLatestPath] = ReleaseServer::slow(std::string(64, ' '), 1, 500);
  startServer(routes);
  std::atomic<bool> asked{false};
  // Written by the thread and read only after the join. The placeholder error is not a
  // cancellation, so an assignment that never happened would fail the test.
  Result<UpdateInfo> checked = fail("not yet");
  std::jthread check([&] {
    asked = true;
    checked = app->CheckForUpdate();
  });
  // Shutdown must hit a request already in flight, so wait until the server has recorded it;
  // `asked` alone only shows that the thread started.
  while (!asked || releaseRequests() == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto stoppedAt = std::chrono::steady_clock::now();
  app->shutdown();
  check.join();
  // Far below the client's 30-second timeout, so a request that merely timed out cannot pass.
  EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, std::chrono::seconds(5));
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().is(ErrorKind::kCancelled)) << checked.error().text();
  const Result<std::string> downloaded = app->DownloadUpdate();
  ASSERT_FALSE(downloaded);
  EXPECT_TRUE(downloaded.error().is(ErrorKind::kCancelled)) << downloaded.error().text();
}

TEST_F(UpdateAppTest, RefusalsDownloadNothingAndSayNothing) {
  struct Case {
    const char* name;
    ReleaseServer::Routes routes;
    std::string error;
  };
  // An equal tag and a suffixed one both count as no new version, while v0.4.11 is newer and gets
  // as far as the digest check.
  const Case cases[] = {
      {"same version", release("v0.4.10", publishedDigest()),
       "новая версия Ordelt Tool не найдена"},
      {"suffix only", release("v0.4.10-fix", publishedDigest()),
       "новая версия Ordelt Tool не найдена"},
      {"no digest", release("v0.4.11", nullptr),
       "релиз не содержит проверяемый установщик для этой платформы"},
      {"release unavailable",
       {{kLatestPath, ReleaseServer::text("", 503)}},
       "GitHub вернул HTTP 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startServer(c.routes);
    Result<std::string> saved = app->DownloadUpdate();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), c.error);
    // The single request is the release query, so the installer was never asked for. Each case has
    // a fresh server, so counts don't add up across cases.
    EXPECT_EQ(server->requests().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(downloads));
  }
  EXPECT_TRUE(shell->events().empty());
}

TEST_F(UpdateAppTest, UnknownHomeIsReturnedUnchanged) {
  startServer(release("v0.5.0", publishedDigest()));
  ScopedEnv noHome("HOME", nullptr);
  Result<std::string> saved = app->DownloadUpdate();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "$HOME is not defined");
}

// Uses no fixture, because UpdateAppTest's SetUp demands an engine and here the factory fails on
// purpose.
TEST(UpdateAppWithoutEngine, StillChecksAndDownloads) {
  TempDir tmp;
  ScopedEnv home("HOME", tmp / "home");
  ScopedEnv noProxy("no_proxy", "*");
  ReleaseServer server(tmp.path(), release("v0.5.0", publishedDigest()));
  ASSERT_TRUE(server.started()) << server.startError();
  ScopedEnv api("ORDELT_GITHUB_API_URL", server.base());

  auto app = App::NewApp([](EmitFn) -> Result<std::unique_ptr<operationEngine>> {
    return fail("манифест поврежден");
  });
  auto shell = std::make_shared<EventLog>();
  app->startup(shell);
  ASSERT_EQ(app->engine(), nullptr);
  Result<UpdateInfo> info = app->CheckForUpdate();
  ASSERT_TRUE(info) << info.error().text();
  // The tag v0.5.0 is reported without its leading "v".
  EXPECT_EQ(info->latest, "0.5.0");
  Result<std::string> saved = app->DownloadUpdate();
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(shell->events().size(), 1u);
}

} // namespace
} // namespace ordelt
