// The real window under Xvfb: each test runs itself again in a child process under xvfb-run,
// and that child opens the window in-process with an application object on a scripted engine,
// a loopback release server and, where the monitor is needed, the virtual board's pseudo-terminal.
// A driver thread plays the user and the page while the test's thread runs GTK.
#include "platform/stop_signals.hpp"
#include "shell/gtk/window_gtk.hpp"
#include "shell/window.hpp"
#include "support/app_fixture.hpp"
#include "support/engine_fixture.hpp"
#include "support/release_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_board.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace ordelt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ReleaseServer;
using testing::ScopedEnv;
using testing::TempDir;
using testing::VirtualBoard;

constexpr const char* kUnderXvfb = "ORDELT_WINDOW_TEST_UNDER_XVFB";
constexpr auto kChildLimit = 90s;
constexpr auto kStepLimit = 15s;
constexpr const char* kLatestPath = "/repos/" ORDELT_RELEASE_REPOSITORY "/releases/latest";

// ---------------------------------------------------------------------------------------------
// Running a test under Xvfb

std::optional<std::string> findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// True in the child that runInChildUnderXvfb started: the test's window work happens there.
bool underXvfb() {
  return std::getenv(kUnderXvfb) != nullptr;
}

// Runs this very test again in a child process under xvfb-run and reports its outcome here.
void runInChildUnderXvfb() {
  const std::optional<std::string> xvfbRun = findOnPath("xvfb-run");
  if (!xvfbRun) {
    GTEST_SKIP() << "xvfb-run is not installed (Debian package xvfb; scripts/setup installs it); "
                    "the window needs an X server";
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  TempDir outDir;
  const std::string outPath = outDir / "child-output.txt";
  // xvfb-run -a counts up from its start number; one per process keeps parallel tests apart.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string serverNumber = std::to_string(100 + ::getpid() % 3000);
  std::vector<std::string> args = {*xvfbRun,     "-a",  "-n",
                                   serverNumber, "-s",  "-screen 0 1600x1200x24 -nolisten tcp",
                                   self,         filter};
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    ::setenv(kUnderXvfb, "1", 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    // Sanitizer builds: what fontconfig and JavaScriptCore keep until exit is not ours to free.
    const char* lsan = std::getenv("LSAN_OPTIONS");
    const std::string lsanOptions =
        (lsan != nullptr && *lsan != '\0' ? std::string(lsan) + ":" : "") +
        "suppressions=" + ORDELT_TEST_SOURCE_DIR +
        "/tests/shell/gtk/window_lsan.supp:print_suppressions=0";
    ::setenv("LSAN_OPTIONS", lsanOptions.c_str(), 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return;
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + kChildLimit;
  bool ended = false;
  while (!ended) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) {
      ended = true;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the window test did not end within " << kChildLimit.count() << " s";
      ended = true;
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  const std::string output = testing::readFile(outPath);
  if (output.find("[  SKIPPED ] 1 test") != std::string::npos) {
    GTEST_SKIP() << "skipped under Xvfb:\n" << output;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
              output.find("[  PASSED  ] 1 test") != std::string::npos)
      << "the test under xvfb-run failed (status " << status << "):\n"
      << output;
}

// ---------------------------------------------------------------------------------------------
// Driving the window from another thread

// The window as the driver thread sees it: work runs on the GTK thread, the driver waits for it.
class WindowDriver {
 public:
  // Runs `work` on the GTK thread and waits for it; false when it did not run in time.
  bool onGtk(std::function<void()> work) {
    auto task = new Task{std::move(work), {}};
    std::future<void> done = task->done.get_future();
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          std::unique_ptr<Task> t(static_cast<Task*>(data));
          t->work();
          t->done.set_value();
          return G_SOURCE_REMOVE;
        },
        task, nullptr);
    return done.wait_for(kStepLimit) == std::future_status::ready;
  }

  // Evaluates `script` in the page and returns its value as text ("error: ..." when it threw).
  std::string eval(const std::string& script) {
    auto result = std::make_shared<std::promise<std::string>>();
    std::future<std::string> value = result->get_future();
    const bool posted = onGtk([this, script, result] {
      webkit_web_view_evaluate_javascript(
          view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
          [](GObject* object, GAsyncResult* res, gpointer data) {
            std::unique_ptr<std::shared_ptr<std::promise<std::string>>> promise(
                static_cast<std::shared_ptr<std::promise<std::string>>*>(data));
            GError* error = nullptr;
            JSCValue* js =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), res, &error);
            if (js == nullptr) {
              (*promise)->set_value(std::string("error: ") + error->message);
              g_error_free(error);
              return;
            }
            char* text = jsc_value_to_string(js);
            (*promise)->set_value(text != nullptr ? text : "");
            g_free(text);
            g_object_unref(js);
          },
          new std::shared_ptr<std::promise<std::string>>(result));
    });
    if (!posted || value.wait_for(kStepLimit) != std::future_status::ready) return "error: timeout";
    return value.get();
  }

  // The page's record of what it received.
  json state() {
    const std::string text = eval("JSON.stringify(window.checkState ?? null)");
    return json::parse(text, nullptr, false);
  }

  // Polls the page until `condition` (JavaScript) is true.
  bool waitUntil(const std::string& condition, std::chrono::milliseconds limit = kStepLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (eval("String(Boolean(" + condition + "))") == "true") return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  // Has the test page say hello, once its script has run: a finished load does not promise that
  // the module script already ran on a loaded machine.
  ::testing::AssertionResult sayHello() {
    if (!waitUntil("typeof window.sayHello === 'function'")) {
      return ::testing::AssertionFailure() << "the test page's script never ran: " << loadState();
    }
    const std::string said = eval("window.sayHello(), 'said'");
    if (said != "said") return ::testing::AssertionFailure() << "sayHello: " << said;
    return ::testing::AssertionSuccess();
  }

  // Waits until `count` documents have finished loading.
  bool waitForLoads(int count) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kStepLimit, [&] { return loads >= count; });
  }

  // What the view shows, for failure messages.
  std::string loadState() {
    int finished = 0;
    {
      std::lock_guard lock(mu);
      finished = loads;
    }
    return eval("document.readyState + ' ' + location.href") + " after " +
           std::to_string(finished) + " loads";
  }

  // Closes the window as the user would.
  bool close() {
    return onGtk([this] { gtk_window_close(window); });
  }

  // Saves a PNG of the web view's visible part; returns the path or an error text.
  std::string screenshot(const std::string& name) {
    const char* dir = std::getenv("ARTIFACT_DIR");
    // The program is built at the top of the build tree.
    const std::string base =
        dir != nullptr && *dir != '\0'
            ? std::string(dir)
            : (std::filesystem::path(ORDELT_TOOL_BINARY).parent_path() / "test-artifacts").string();
    std::filesystem::create_directories(base);
    const std::string path = base + "/" + name + ".png";
    auto result = std::make_shared<std::promise<std::string>>();
    std::future<std::string> saved = result->get_future();
    struct Request {
      std::string path;
      std::shared_ptr<std::promise<std::string>> result;
    };
    onGtk([this, path, result] {
      webkit_web_view_get_snapshot(
          view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
          [](GObject* object, GAsyncResult* res, gpointer data) {
            std::unique_ptr<Request> request(static_cast<Request*>(data));
            GError* error = nullptr;
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), res, &error);
            if (surface == nullptr) {
              request->result->set_value(std::string("error: ") + error->message);
              g_error_free(error);
              return;
            }
            const cairo_status_t written =
                cairo_surface_write_to_png(surface, request->path.c_str());
            cairo_surface_destroy(surface);
            request->result->set_value(written == CAIRO_STATUS_SUCCESS
                                           ? request->path
                                           : std::string("error: ") +
                                                 cairo_status_to_string(written));
          },
          new Request{path, result});
    });
    if (saved.wait_for(kStepLimit) != std::future_status::ready) return "error: timeout";
    return saved.get();
  }

  GtkWindow* window = nullptr; // set on the GTK thread before the driver starts
  WebKitWebView* view = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  int loads = 0;

 private:
  struct Task {
    std::function<void()> work;
    std::promise<void> done;
  };
};

// One window on an application object whose engine is scripted, whose update check goes to a
// loopback release server and whose port list is a table.
class WindowTest : public ::testing::Test {
 protected:
  // Called first in each test body that runs under Xvfb.
  void prepare() {
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    server = std::make_unique<ReleaseServer>(tmp.path(), releaseRoutes());
    ASSERT_TRUE(server->started()) << server->startError();
    api = std::make_unique<ScopedEnv>("ORDELT_GITHUB_API_URL", server->base());
    runner.on("chip_id", {"Chip is ESP32-S3 (QFN56) (revision v0.2)", std::nullopt, nullptr});
    runner.on("flash_id", {"Detected flash size: 16MB", std::nullopt, nullptr});
    runner.on("erase_flash", {"Chip erase completed successfully", std::nullopt, nullptr});
    app = testing::appWithScriptedEngine(tmp / "root", runner);
    ASSERT_NE(app->engine(), nullptr);
    app->listPorts = [this]() -> Result<std::vector<PortDetails>> {
      ++portListings;
      updateChecksBeforeListing = static_cast<int>(server->requests().size());
      PortDetails port;
      port.name = "/dev/ttyUSB0";
      port.isUSB = true;
      port.vendorID = "10c4";
      port.productID = "ea60";
      port.product = "CP2102 USB to UART Bridge Controller";
      return std::vector<PortDetails>{port};
    };
  }

  void TearDown() override { ::unsetenv("TMPDIR"); }

  static ReleaseServer::Routes releaseRoutes() {
    ReleaseServer::Routes routes = json::object();
    routes[kLatestPath] = ReleaseServer::json(
        {{"tag_name", "v0.5.0"}, {"html_url", "{base}/release"}, {"assets", json::array()}});
    return routes;
  }

  // The test page from tests/shell/gtk/window_page, served in place of the compiled-in one.
  void useTestPage() {
    const std::string root = std::string(ORDELT_TEST_SOURCE_DIR) + "/tests/shell/gtk/window_page";
    for (const char* path : {"index.html", "assets/bridge-check.js", "assets/bridge-check.css"}) {
      pageStore[path] = testing::readFile(root + "/" + path);
      ASSERT_FALSE(pageStore[path].empty()) << path;
    }
    for (const auto& [path, content] : pageStore)
      testPage.push_back({path, content});
    options.findFile = [this](std::string_view path) -> const PageFile* {
      for (const PageFile& f : testPage) {
        if (f.path == path) return &f;
      }
      return nullptr;
    };
  }

  // Runs the window on this thread and `script` on a driver thread, which closes the window
  // when it is done (or has failed; only then without `closeWhenDone`, for a script that has
  // something else close it). Returns what runWindow returned.
  Status runWithDriver(const std::function<void(WindowDriver&)>& script,
                       bool closeWhenDone = true) {
    std::promise<void> created;
    auto userCreated = options.onCreated;
    options.onCreated = [&](GtkWindow* window, WebKitWebView* view) {
      driver.window = window;
      driver.view = view;
      if (userCreated) userCreated(window, view);
      created.set_value();
    };
    options.onPageLoaded = [&](GtkWindow*, WebKitWebView*) {
      {
        std::lock_guard lock(driver.mu);
        ++driver.loads;
      }
      driver.cv.notify_all();
    };
    std::jthread driverThread([&, createdFuture = created.get_future()]() mutable {
      if (createdFuture.wait_for(kStepLimit) != std::future_status::ready) {
        ADD_FAILURE() << "the window was not created";
        return;
      }
      script(driver);
      if (!closeWhenDone && !::testing::Test::HasFailure()) return;
      EXPECT_TRUE(driver.close()) << "the window did not take the close request";
      closedAt = std::chrono::steady_clock::now();
    });
    Status status = runWindow(*app, options);
    returnedAt = std::chrono::steady_clock::now();
    return status;
  }

  // The scripted erase sets `erasing`, waits until `release` is set, then sets `finished`.
  void holdErase(std::atomic<bool>& erasing, std::atomic<bool>& release,
                 std::atomic<bool>& finished) {
    runner.on("erase_flash",
              {"Chip erase completed successfully", std::nullopt, [&](const CancelToken&) {
                 erasing = true;
                 while (!release)
                   std::this_thread::sleep_for(5ms);
                 finished = true;
               }});
  }

  // The page loaded and greeted, its start-up done, an erase asked for through the bridge, and
  // `reached` set by the scripted step the test waits in (holdErase's `erasing`, say).
  static void startErase(WindowDriver& d, const std::atomic<bool>& reached) {
    ASSERT_TRUE(d.waitForLoads(1)) << d.loadState();
    ASSERT_TRUE(d.sayHello());
    ASSERT_TRUE(d.waitUntil("window.checkState.startupDone")) << d.state().dump();
    d.eval("window.checkCall('run', 'RunOperation', [{kind: 'erase', device: '/dev/ttyUSB0', "
           "confirmation: 'ERASE', dryRun: false}]), ''");
    ASSERT_TRUE(testing::waitForFlag(reached));
  }

  // The one operation directory of `kind` under the session root, or "".
  std::string operationDir(const std::string& kind) {
    std::error_code ec;
    for (const auto& session : std::filesystem::directory_iterator(tmp / "root", ec)) {
      if (!session.is_directory()) continue;
      for (const auto& op : std::filesystem::directory_iterator(session.path())) {
        if (op.is_directory() && op.path().filename().string().find(kind) != std::string::npos) {
          return op.path().string();
        }
      }
    }
    return "";
  }

  TempDir tmp;
  ScopedEnv home{"HOME", tmp / "home"};
  ScopedEnv noProxy{"no_proxy", "*"};
  ScopedEnv noProxyUpper{"NO_PROXY", "*"};
  std::unique_ptr<ReleaseServer> server;
  std::unique_ptr<ScopedEnv> api;
  testing::ScriptedRunner runner;
  std::unique_ptr<App> app;
  std::atomic<int> portListings{0};
  std::atomic<int> updateChecksBeforeListing{-1}; // at the last listing
  std::map<std::string, std::string> pageStore;
  std::vector<PageFile> testPage;
  WindowOptions options;
  WindowDriver driver;
  std::chrono::steady_clock::time_point closedAt;
  std::chrono::steady_clock::time_point returnedAt;
};

// The result of a page call started with checkCall, once it has settled.
json settledCall(WindowDriver& driver, const std::string& key) {
  const std::string done = "window.checkState.calls['" + key + "']?.done";
  if (!driver.waitUntil(done)) return json{{"timeout", key}};
  return driver.state()["calls"][key];
}

std::vector<std::string> eventPayloads(const json& state, const std::string& name) {
  std::vector<std::string> out;
  for (const json& e : state["events"]) {
    if (e["name"] == name)
      out.push_back(e["payload"].is_string() ? e["payload"].get<std::string>()
                                             : e["payload"].dump());
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

TEST_F(WindowTest, OpensWithItsSettingsAndTheCompiledInPage) {
  if (!underXvfb()) return runInChildUnderXvfb();
  prepare();
  const PageFile* index = findPageFile("index.html");
  ASSERT_NE(index, nullptr) << "the program carries no index.html";
  options.onCreated = [&](GtkWindow*, WebKitWebView*) {
    // Emitted before the page starts loading: it must still reach the page's log.
    app->emitEvent("operation:log",
                   toJson(OperationEvent{"info", "Строка до загрузки страницы", 0, 0}));
  };

  Status status = runWithDriver([&](WindowDriver& d) {
    ASSERT_TRUE(d.waitForLoads(1)) << "the compiled-in page did not finish loading";
    // The page's start-up: tool information, then ports, then the update check.
    EXPECT_TRUE(d.waitUntil("document.getElementById('update-button')?.hidden === false"))
        << d.eval("document.getElementById('log')?.textContent");
    EXPECT_EQ(d.eval("document.title"), "Ordelt Tool");
    EXPECT_EQ(d.eval("document.getElementById('tool-version').textContent"), "v0.4.10");
    EXPECT_EQ(d.eval("document.getElementById('update-button').textContent"),
              "Доступна версия 0.5.0");
    EXPECT_EQ(d.eval("document.getElementById('port-select').value"), "/dev/ttyUSB0");
    EXPECT_EQ(portListings.load(), 1);
    EXPECT_EQ(updateChecksBeforeListing.load(), 0) << "the update check came before the ports";
    EXPECT_NE(
        d.eval("document.getElementById('log').textContent").find("Строка до загрузки страницы"),
        std::string::npos)
        << d.eval("document.getElementById('log').textContent");
    std::string title;
    int width = 0;
    int height = 0;
    bool resizable = false;
    bool decorated = false;
    GdkRGBA viewBackground{};
    ASSERT_TRUE(d.onGtk([&] {
      title = gtk_window_get_title(d.window);
      gtk_window_get_size(d.window, &width, &height);
      resizable = gtk_window_get_resizable(d.window);
      decorated = gtk_window_get_decorated(d.window);
      webkit_web_view_get_background_color(d.view, &viewBackground);
    }));
    EXPECT_EQ(title, "Ordelt Tool");
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 840);
    EXPECT_TRUE(resizable);
    EXPECT_TRUE(decorated);
    EXPECT_EQ(std::lround(viewBackground.red * 255), 13);
    EXPECT_EQ(std::lround(viewBackground.green * 255), 18);
    EXPECT_EQ(std::lround(viewBackground.blue * 255), 24);
    EXPECT_EQ(viewBackground.alpha, 1.0);

    // The document is the compiled-in index.html, served from the page's own address.
    EXPECT_EQ(d.eval("location.href"), kPageStartUri);
    EXPECT_EQ(d.eval("String(document.documentElement.outerHTML.length > 0)"), "true");
    const std::string size =
        d.eval("(() => { const x = new XMLHttpRequest(); x.open('GET', 'index.html', false); "
               "x.send(); return String(new TextEncoder().encode(x.responseText).length); })()");
    EXPECT_EQ(size, std::to_string(index->content.size()));
    const std::string missing = d.eval(
        "(() => { const x = new XMLHttpRequest(); x.open('GET', 'assets/none.js', false); "
        "try { x.send(); return 'status ' + x.status; } catch (e) { return 'refused'; } })()");
    EXPECT_NE(missing, "status 200");

    // Smaller than the minimum is held at the minimum; larger is allowed.
    for (const auto& [askW, askH, wantW, wantH] : std::vector<std::tuple<int, int, int, int>>{
             {600, 400, 960, 680}, {1400, 900, 1400, 900}, {900, 1000, 960, 1000}}) {
      SCOPED_TRACE(std::to_string(askW) + "x" + std::to_string(askH));
      d.onGtk([&] { gtk_window_resize(d.window, askW, askH); });
      int gotW = 0;
      int gotH = 0;
      for (int i = 0; i < 200 && (gotW != wantW || gotH != wantH); ++i) {
        std::this_thread::sleep_for(10ms);
        d.onGtk([&] { gtk_window_get_size(d.window, &gotW, &gotH); });
      }
      EXPECT_EQ(gotW, wantW);
      EXPECT_EQ(gotH, wantH);
    }
    d.onGtk([&] { gtk_window_resize(d.window, 1280, 840); });
    std::this_thread::sleep_for(700ms); // the page repaints after the last resize
    const std::string shot = d.screenshot("window-page");
    EXPECT_EQ(shot.rfind("error", 0), std::string::npos) << shot;
  });
  EXPECT_FALSE(status) << status->text();
}

TEST_F(WindowTest, BridgeCarriesCallsRepliesAndEventsInOrder) {
  if (!underXvfb()) return runInChildUnderXvfb();
  prepare();
  useTestPage();
  const std::string tricky = "a\u2028b\u2029c </script> \"q\" \\ ' Привет ${x}";
  std::jthread earlyEmitter;
  options.onCreated = [&](GtkWindow*, WebKitWebView*) {
    // Before the page even starts loading, from this thread and from another one.
    app->emitEvent("serial:data", "before-load");
    earlyEmitter = std::jthread([&] {
      for (int i = 0; i < 50; ++i)
        app->emitEvent("serial:data", "early-" + std::to_string(i));
    });
  };

  Status status = runWithDriver([&](WindowDriver& d) {
    ASSERT_TRUE(d.waitForLoads(1)) << d.loadState();
    earlyEmitter.join();
    app->emitEvent("serial:data", "after-load");
    app->emitEvent("serial:data", tricky);
    // Nothing reaches a page that has not said hello.
    std::this_thread::sleep_for(100ms);
    json state = d.state();
    ASSERT_TRUE(state.is_object()) << d.eval("JSON.stringify(window.checkState)");
    EXPECT_TRUE(state["events"].empty());

    ASSERT_TRUE(d.sayHello());
    ASSERT_TRUE(d.waitUntil("window.checkState.startupDone")) << d.state().dump();
    state = d.state();
    EXPECT_EQ(state["eventsBeforeHello"], 0);
    std::vector<std::string> expected = {"before-load"};
    for (int i = 0; i < 50; ++i)
      expected.push_back("early-" + std::to_string(i));
    expected.push_back("after-load");
    expected.push_back(tricky);
    EXPECT_EQ(eventPayloads(state, "serial:data"), expected);

    // The three start-up calls, in the order the page made them, with the App's answers.
    const json& startup = state["startup"];
    ASSERT_EQ(startup.size(), 3u) << startup.dump();
    EXPECT_EQ(startup[0]["method"], "GetToolInfo");
    EXPECT_EQ(startup[0]["value"]["toolVersion"], "0.4.10") << startup[0].dump();
    EXPECT_EQ(startup[1]["method"], "ListPorts");
    ASSERT_EQ(startup[1]["value"].size(), 1u) << startup[1].dump();
    EXPECT_EQ(startup[1]["value"][0]["device"], "/dev/ttyUSB0");
    EXPECT_EQ(startup[2]["method"], "CheckForUpdate");
    EXPECT_EQ(startup[2]["value"]["available"], true) << startup[2].dump();
    EXPECT_EQ(startup[2]["value"]["latest"], "0.5.0");
    EXPECT_EQ(portListings.load(), 1);

    // A method's error rejects the call with the error's text.
    d.eval("window.checkCall('cancel', 'CancelOperation', []), ''");
    json cancel = settledCall(d, "cancel");
    EXPECT_EQ(cancel["ok"], false) << cancel.dump();
    EXPECT_EQ(cancel["error"], "активная операция не найдена");

    // Names the bridge does not know reject and run nothing.
    const int listingsBefore = portListings.load();
    const std::vector<std::string> unknown = {"listPorts", "ListPorts ",  "__proto__",
                                              "",          "constructor", "shutdown"};
    for (std::size_t i = 0; i < unknown.size(); ++i) {
      d.eval("window.checkCall('unknown" + std::to_string(i) + "', " + json(unknown[i]).dump() +
             ", []), ''");
    }
    for (std::size_t i = 0; i < unknown.size(); ++i) {
      SCOPED_TRACE("method \"" + unknown[i] + "\"");
      json outcome = settledCall(d, "unknown" + std::to_string(i));
      EXPECT_EQ(outcome["ok"], false) << outcome.dump();
      EXPECT_TRUE(outcome["error"].is_string() && !outcome["error"].get<std::string>().empty());
    }
    EXPECT_EQ(portListings.load(), listingsBefore);

    // Events from another thread after the hello keep their order too.
    std::jthread([&] {
      for (int i = 0; i < 200; ++i)
        app->emitEvent("operation:log", JsonObject{{"n", i}});
    }).join();
    ASSERT_TRUE(d.waitUntil(
        "window.checkState.events.filter(e => e.name === 'operation:log').length >= 200"));
    state = d.state();
    int next = 0;
    for (const json& e : state["events"]) {
      if (e["name"] != "operation:log") continue;
      EXPECT_EQ(e["payload"]["n"], next) << "out of order";
      ++next;
    }
    EXPECT_EQ(next, 200);

    std::this_thread::sleep_for(300ms);
    const std::string shot = d.screenshot("window-bridge");
    EXPECT_EQ(shot.rfind("error", 0), std::string::npos) << shot;
  });
  EXPECT_FALSE(status) << status->text();
  // Only the App's own update check reached the server.
  std::vector<std::string> paths;
  for (const auto& r : server->requests())
    paths.push_back(r.path);
  EXPECT_EQ(paths, std::vector<std::string>{kLatestPath});
}

TEST_F(WindowTest, APageReloadWaitsForItsNewHello) {
  if (!underXvfb()) return runInChildUnderXvfb();
  prepare();
  useTestPage();
  Status status = runWithDriver([&](WindowDriver& d) {
    ASSERT_TRUE(d.waitForLoads(1)) << d.loadState();
    ASSERT_TRUE(d.sayHello());
    ASSERT_TRUE(d.waitUntil("window.checkState.startupDone")) << d.state().dump();
    app->emitEvent("serial:data", "to-the-first-page");
    ASSERT_TRUE(d.waitUntil("window.checkState.events.length === 1"));

    d.onGtk([&] { webkit_web_view_reload(d.view); });
    ASSERT_TRUE(d.waitForLoads(2)) << d.loadState();
    app->emitEvent("serial:data", "while-the-second-page-loads");
    std::this_thread::sleep_for(100ms);
    json state = d.state();
    EXPECT_TRUE(state["events"].empty()) << state.dump();

    ASSERT_TRUE(d.sayHello());
    ASSERT_TRUE(d.waitUntil("window.checkState.startupDone")) << d.state().dump();
    state = d.state();
    EXPECT_EQ(state["eventsBeforeHello"], 0);
    EXPECT_EQ(eventPayloads(state, "serial:data"),
              std::vector<std::string>{"while-the-second-page-loads"});
  });
  EXPECT_FALSE(status) << status->text();
}

TEST_F(WindowTest, ThePageCannotReachTheNetwork) {
  if (!underXvfb()) return runInChildUnderXvfb();
  prepare();
  useTestPage();
  Status status = runWithDriver([&](WindowDriver& d) {
    ASSERT_TRUE(d.waitForLoads(1)) << d.loadState();
    ASSERT_TRUE(d.sayHello());
    ASSERT_TRUE(d.waitUntil("window.checkState.startupDone")) << d.state().dump();
    const std::size_t requestsAtStart = server->requests().size();
    d.eval("window.tryToLeave(" + json(server->base()).dump() + "), ''");
    ASSERT_TRUE(
        d.waitUntil("window.checkState?.blocked?.fetch && window.checkState.blocked.image"));
    std::this_thread::sleep_for(300ms); // time for a navigation or frame that would have gone
    json state = d.state();
    EXPECT_EQ(state["blocked"]["fetch"], "refused");
    EXPECT_EQ(state["blocked"]["image"], "refused");
    EXPECT_EQ(state["blocked"]["popup"], "refused");
    EXPECT_EQ(d.eval("location.href"), kPageStartUri);
    // The refused navigations left the page as it was: events still reach it.
    app->emitEvent("serial:data", "still-here");
    EXPECT_TRUE(d.waitUntil("window.checkState.events.some(e => e.payload === 'still-here')"));
    // Only the App's own update check reached the server.
    std::vector<std::string> paths;
    for (const auto& r : server->requests())
      paths.push_back(r.path);
    EXPECT_EQ(requestsAtStart, 1u);
    EXPECT_EQ(paths, std::vector<std::string>{kLatestPath});
  });
  EXPECT_FALSE(status) << status->text();
}

TEST_F(WindowTest, ClosingCancelsTheOperationWhoseRunRefusedTheMonitor) {
  if (!underXvfb()) return runInChildUnderXvfb();
  prepare();
  useTestPage();
  VirtualBoard board(tmp.path(), R"({"steps": [{"line": "boot"}, {"sleep_ms": 60000}]})");
  ASSERT_TRUE(board.ready()) << board.startError();
  std::atomic<bool> probing{false};
  std::atomic<bool> probeCancelled{false};
  runner.on("chip_id", {"", Error("signal: killed"), [&](const CancelToken& token) {
                          probing = true;
                          testing::blockUntilDone(token);
                          probeCancelled = token.cancelled();
                        }});

  Status status = runWithDriver([&](WindowDriver& d) {
    startErase(d, probing);
    if (HasFatalFailure()) return;
    // The operation owns the port and its log: the page's monitor request is refused.
    d.eval("window.checkCall('connect', 'Connect', [" + json(board.port()).dump() +
           ", 115200]), ''");
    json connect = settledCall(d, "connect");
    EXPECT_EQ(connect["ok"], false) << connect.dump();
    EXPECT_EQ(connect["error"], "нельзя открыть монитор порта, пока выполняется операция");
    // The window stays responsive while the operation's call blocks on its worker.
    EXPECT_EQ(d.eval("window.checkState.calls.run.done"), "false");
  });
  EXPECT_FALSE(status) << status->text();
  EXPECT_TRUE(probeCancelled);
  EXPECT_TRUE(operationDir("monitor").empty());
  const std::string erase = operationDir("erase");
  ASSERT_FALSE(erase.empty());
  EXPECT_NE(testing::readFile(erase + "/operation.json").find("отменена пользователем"),
            std::string::npos);
}

TEST_F(WindowTest, ClosingClosesTheMonitor) {
  if (!underXvfb()) return runInChildUnderXvfb();
  prepare();
  useTestPage();
  VirtualBoard board(tmp.path(), R"({"steps": [{"line": "boot"}, {"sleep_ms": 60000}]})");
  ASSERT_TRUE(board.ready()) << board.startError();

  Status status = runWithDriver([&](WindowDriver& d) {
    ASSERT_TRUE(d.waitForLoads(1)) << d.loadState();
    ASSERT_TRUE(d.sayHello());
    ASSERT_TRUE(d.waitUntil("window.checkState.startupDone")) << d.state().dump();
    d.eval("window.checkCall('connect', 'Connect', [" + json(board.port()).dump() +
           ", 115200]), ''");
    json connect = settledCall(d, "connect");
    EXPECT_EQ(connect["ok"], true) << connect.dump();
    ASSERT_TRUE(d.waitUntil("window.checkState.events.some(e => e.name === 'serial:data' && "
                            "e.payload.includes('boot'))"));
  });
  EXPECT_FALSE(status) << status->text();
  // The monitor's record is finished as a clean close, and nothing is left open.
  const std::string monitor = operationDir("monitor");
  ASSERT_FALSE(monitor.empty());
  EXPECT_NE(testing::readFile(monitor + "/operation.json").find("\"success\": true"),
            std::string::npos)
      << testing::readFile(monitor + "/operation.json");
  EXPECT_FALSE(app->Disconnect()) << "the monitor was left open";
}

TEST_F(WindowTest, ClosingWaitsForAWriteThatCannotBeCancelled) {
  if (!underXvfb()) return runInChildUnderXvfb();
  prepare();
  useTestPage();
  std::atomic<bool> erasing{false};
  std::atomic<bool> releaseErase{false};
  std::atomic<bool> eraseFinished{false};
  holdErase(erasing, releaseErase, eraseFinished);
  std::jthread releaser;
  Status status = runWithDriver([&](WindowDriver& d) {
    startErase(d, erasing);
    if (HasFatalFailure()) return;
    releaser = std::jthread([&] {
      std::this_thread::sleep_for(700ms);
      releaseErase = true;
    });
  });
  EXPECT_FALSE(status) << status->text();
  EXPECT_TRUE(eraseFinished) << "the window returned before the erase had ended";
  EXPECT_GE(returnedAt - closedAt, 300ms);
  const std::string erase = operationDir("erase");
  ASSERT_FALSE(erase.empty());
  EXPECT_NE(testing::readFile(erase + "/operation.json").find("\"success\": true"),
            std::string::npos)
      << testing::readFile(erase + "/operation.json");
}

// A stop signal (caught as main catches it) closes the window as the user would: an erase in
// progress refuses it and runs to its end first.
TEST_F(WindowTest, AStopSignalClosesTheWindowOnceTheEraseHasEnded) {
  if (!underXvfb()) return runInChildUnderXvfb();
  ASSERT_FALSE(catchStopSignals());
  prepare();
  useTestPage();
  std::atomic<bool> erasing{false};
  std::atomic<bool> releaseErase{false};
  std::atomic<bool> eraseFinished{false};
  holdErase(erasing, releaseErase, eraseFinished);
  std::chrono::steady_clock::time_point releasedAt;
  std::jthread releaser;
  Status status = runWithDriver(
      [&](WindowDriver& d) {
        startErase(d, erasing);
        if (HasFatalFailure()) return;
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
        releaser = std::jthread([&] {
          std::this_thread::sleep_for(700ms);
          releasedAt = std::chrono::steady_clock::now();
          releaseErase = true;
        });
      },
      false);
  EXPECT_FALSE(status) << status->text();
  EXPECT_TRUE(eraseFinished) << "the window returned before the erase had ended";
  releaser = {};
  EXPECT_GE(returnedAt, releasedAt);
  const std::string erase = operationDir("erase");
  ASSERT_FALSE(erase.empty());
  EXPECT_NE(testing::readFile(erase + "/operation.json").find("\"success\": true"),
            std::string::npos)
      << testing::readFile(erase + "/operation.json");
}

// No display at all: the program says so on standard error and ends normally.
TEST(WindowWithoutDisplay, ReportsItAndExitsWithZero) {
  TempDir tmp;
  const std::string errPath = tmp / "stderr.txt";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("ORDELT_UI_LISTEN");
    ::setenv("HOME", tmp.path().c_str(), 1);
    ::execl(ORDELT_TOOL_BINARY, ORDELT_TOOL_BINARY, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string err = testing::readFile(errPath);
  ASSERT_TRUE(WIFEXITED(status)) << err;
  EXPECT_EQ(WEXITSTATUS(status), 0) << err;
  EXPECT_EQ(err, "Ordelt Tool: не удалось открыть окно: дисплей не задан (нет DISPLAY и "
                 "WAYLAND_DISPLAY); без окна работает ordelt-tool --cli\n");
}

} // namespace
} // namespace ordelt
