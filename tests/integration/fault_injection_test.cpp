// Faults from outside the program, each with the outcome a technician must get: esptool killed in
// the middle of a write or a read, the board gone in the middle of a capture or the monitor, a
// release server that cuts, stalls, lies about its length or redirects for ever, a file that
// cannot grow any more, and the program itself killed in the middle of a step. Every case checks
// what is said, that nothing partial sits under a final name, that the records stay readable and
// that the next run works.

#include "app/app.hpp"
#include "cli/cli.hpp"
#include "device/capture.hpp"
#include "downloads/firmware_download.hpp"
#include "engine/engine.hpp"
#include "platform/append_file.hpp"
#include "support/app_fixture.hpp"
#include "support/digest.hpp"
#include "support/engine_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_esptool.hpp"
#include "support/python.hpp"
#include "support/recording_shell.hpp"
#include "support/release_server.hpp"
#include "support/run_tool.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_board.hpp"
#include "support/zip_inspect.hpp"

#include <atomic>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>

namespace ordelt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;
using testing::FakeEsptool;
using testing::readFile;
using testing::ReleaseServer;
using testing::ScopedEnv;
using testing::TempDir;
using testing::VirtualBoard;
using SteadyClock = std::chrono::steady_clock;

using testing::kReleasePath;
constexpr const char* kFlashed = "Прошивка записана, проверена чтением и успешно запущена";
constexpr const char* kFailedPrefix = "Операция завершилась ошибкой: ";

std::string repeated(const std::string& piece, std::size_t size) {
  std::string out;
  while (out.size() < size)
    out += piece;
  out.resize(size);
  return out;
}

std::string pseudoRandom(std::size_t size) {
  std::mt19937_64 generator(20261215);
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t value = generator();
    for (std::size_t j = 0; j < 8 && i + j < size; ++j)
      out[i + j] = static_cast<char>(value >> (8 * j));
  }
  return out;
}

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// True when `text` equals `pattern`, where each "{N}" in the pattern stands for a run of digits
// (milliseconds that a time-out reports, which no test can fix).
bool matchesWithNumbers(const std::string& text, const std::string& pattern) {
  std::size_t at = 0;
  std::size_t from = 0;
  for (;;) {
    const std::size_t hole = pattern.find("{N}", from);
    const std::string piece = pattern.substr(from, hole == std::string::npos ? hole : hole - from);
    if (text.compare(at, piece.size(), piece) != 0) return false;
    at += piece.size();
    if (hole == std::string::npos) return at == text.size();
    const std::size_t digits = at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])))
      ++at;
    if (at == digits) return false;
    from = hole + 3;
  }
}

// The record parsed, or null (with a test failure) when it is not whole JSON.
json readRecord(const fs::path& path) {
  try {
    return json::parse(readFile(path));
  } catch (const json::exception& e) {
    ADD_FAILURE() << path << " is not readable JSON: " << e.what();
    return nullptr;
  }
}

// A log is whole when it ends with a line feed and every line starts with its time stamp.
void expectWholeLines(const fs::path& path) {
  SCOPED_TRACE(path.string());
  const std::string text = readFile(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(line.starts_with("[20")) << line;
  }
}

bool logHas(const fs::path& path, const std::string& fragment) {
  return readFile(path).find(fragment) != std::string::npos;
}

// No process of that id and none in its group: the child was reaped, and nothing it started
// outlived it.
void expectGone(pid_t pid) {
  ASSERT_GT(pid, 0);
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  errno = 0;
  EXPECT_EQ(::kill(-pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// Lowers this process's file-size limit until destroyed, as a full disk would stop writes. SIGXFSZ
// is ignored meanwhile so that a write past the limit fails with EFBIG instead of ending the test;
// children started meanwhile inherit both. Each test runs in a process of its own under CTest, and
// one at a time otherwise, so no other test's files are affected.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    applied_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  bool applied() const { return applied_; }

 private:
  rlimit saved_{};
  void (*previous_)(int) = SIG_DFL;
  bool applied_ = false;
};

// --- the release and the images of the ESP32-S3 target ---

struct Image {
  std::string asset;
  std::string content;
};

// Plain bytes (no application header), so they land on the board as they are. The application
// is large enough for several write and read steps of the stand-in.
const std::vector<Image>& s3Images() {
  static const std::vector<Image> images = {
      {"bootloader_s3.bin", repeated("boot-", 4000)},
      {"partitions_s3.bin", repeated("part", 3072)},
      {"firmware_s3.bin", repeated("application image ", 200000)},
  };
  return images;
}

// The release record and every image; `firmwareRoute`, when given, answers for the application.
ReleaseServer::Routes releaseRoutes(const json& firmwareRoute = nullptr) {
  json assets = json::array();
  ReleaseServer::Routes routes = json::object();
  for (const Image& image : s3Images()) {
    const std::string path = "/assets/" + image.asset;
    assets.push_back({{"name", image.asset},
                      {"size", image.content.size()},
                      {"digest", "sha256:" + testing::sha256Hex(image.content)},
                      {"browser_download_url", "{base}" + path}});
    routes[path] = ReleaseServer::text(image.content);
  }
  if (!firmwareRoute.is_null()) routes["/assets/firmware_s3.bin"] = firmwareRoute;
  routes[kReleasePath] = ReleaseServer::json(
      {{"tag_name", "v2026.3.4"}, {"draft", false}, {"name", "2026.3.4"}, {"assets", assets}});
  return routes;
}

// Every image of the folder that exists under its final name must be the release's, whole.
void expectOnlyWholeImages(const fs::path& firmware) {
  for (const Image& image : s3Images()) {
    const fs::path path = firmware / image.asset;
    if (!fs::exists(path)) continue;
    SCOPED_TRACE(path.string());
    EXPECT_FALSE(verifyFileContext(CancelToken(), path,
                                   static_cast<std::int64_t>(image.content.size()),
                                   testing::sha256Hex(image.content)));
  }
}

// ============================================================================================
// esptool killed from outside (an OOM kill, a pulled cable taking the bridge with it) in the
// middle of the write and in the middle of the read-back.

struct EsptoolKillCase {
  const char* name;
  const char* command; // the esptool command that is killed
  std::string error;
};

// Names the case in test output instead of its bytes.
void PrintTo(const EsptoolKillCase& c, std::ostream* os) {
  *os << c.name;
}

const EsptoolKillCase kEsptoolKills[] = {
    {"write", "write_flash", "esptool завершился с ошибкой: signal: killed"},
    {"read", "read_flash",
     "не удалось прочитать область bootloader_s3.bin (0x0000): esptool завершился с ошибкой: "
     "signal: killed"},
};

class EsptoolKilledTest : public ::testing::TestWithParam<EsptoolKillCase> {
 protected:
  void SetUp() override {
    setenv("TMPDIR", tmp.path().c_str(), 1);
    setenv("no_proxy", "*", 1);
    server = std::make_unique<ReleaseServer>(tmp.path(), releaseRoutes());
    ASSERT_TRUE(server->started()) << server->startError();
    setenv("ORDELT_GITHUB_API_URL", server->base().c_str(), 1);
    ASSERT_TRUE(board.ready()) << board.startError();
    const std::string launcher = fake.writeLauncher();
    app = App::NewApp(testing::engineFactory([this, launcher](EngineOptions& options) {
      options.sessionRoot = tmp / "root";
      options.esptoolPath = launcher;
      // Long enough for a whole boot log on a loaded machine.
      options.startupCaptureTime = 2s;
      // A kill that never comes ends the test with a time-out instead of hanging it.
      options.operationLimit = 90s;
    }));
    ASSERT_NE(app->engine(), nullptr);
    app->startup(shell);
  }
  void TearDown() override {
    app.reset();
    unsetenv("ORDELT_GITHUB_API_URL");
    unsetenv("TMPDIR");
  }

  ExecuteOutcome flash() { return app->RunOperation({"flash", board.port(), "FLASH", false}); }

  TempDir tmp;
  FakeEsptool fake{tmp.path()};
  VirtualBoard board{tmp.path(), R"({"steps": [{"boot": true}]})"};
  std::unique_ptr<ReleaseServer> server;
  std::shared_ptr<testing::RecordingShell> shell = std::make_shared<testing::RecordingShell>();
  std::unique_ptr<App> app;
};

TEST_P(EsptoolKilledTest, FailsClearlyKeepsWholeRecordsAndTheNextFlashWorks) {
  const EsptoolKillCase& c = GetParam();
  const std::string marker = tmp / "paused.pid";
  fake.set("PAUSE_COMMAND", c.command).set("PAUSE_FILE", marker);
  fake.writeLauncher();

  std::atomic<pid_t> killed{0};
  std::jthread killer([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const std::string text = readFile(marker);
      if (!text.empty()) {
        const pid_t pid = std::stoi(text);
        ::kill(pid, SIGKILL);
        killed = pid;
        return;
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  const ExecuteOutcome out = flash();
  killer.request_stop();
  killer.join();

  ASSERT_GT(killed.load(), 0) << "the stand-in never paused";
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), c.error);
  EXPECT_FALSE(out.result.success);
  expectGone(killed);

  // Nothing claims a verified region, and the page hears of the failure.
  for (const std::string& line : shell->named("operation:log")) {
    EXPECT_EQ(line.find("совпали"), std::string::npos) << line;
    EXPECT_EQ(line.find("Сверка завершена"), std::string::npos) << line;
  }
  const auto done = shell->named("operation:done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_NE(done[0].find("\"success\":false"), std::string::npos) << done[0];
  EXPECT_FALSE(fs::exists(fs::path(out.result.operationDir) / "readback-bootloader_s3.bin"));
  expectOnlyWholeImages(fs::path(out.result.operationDir) / "firmware");

  const fs::path dir = out.result.operationDir;
  const json record = readRecord(dir / "operation.json");
  EXPECT_EQ(record.value("success", true), false);
  EXPECT_EQ(record.value("error", ""), c.error);
  EXPECT_EQ(record.value("kind", ""), "flash");
  for (const fs::path& log :
       {dir / "operation.log", fs::path(out.result.sessionDir) / "session.log"}) {
    expectWholeLines(log);
    EXPECT_TRUE(logHas(log, "[error] " + std::string(kFailedPrefix) + c.error)) << log;
  }

  // The same application flashes the same board once esptool behaves again.
  fake.set("PAUSE_COMMAND", "");
  fake.writeLauncher();
  const ExecuteOutcome again = flash();
  ASSERT_FALSE(again.error) << again.error->text();
  EXPECT_TRUE(again.result.success);
  EXPECT_EQ(again.result.summary, kFlashed);
  EXPECT_NE(again.result.operationDir, out.result.operationDir);
  EXPECT_EQ(
      readRecord(fs::path(again.result.operationDir) / "operation.json").value("success", false),
      true);
}

INSTANTIATE_TEST_SUITE_P(Cases, EsptoolKilledTest, ::testing::ValuesIn(kEsptoolKills),
                         [](const auto& param) { return std::string(param.param.name); });

// ============================================================================================
// The board gone in the middle of its boot log, after the banner and before the separator: the
// port closed under the reader, or the board's process killed outright. The check ends at its
// own time with a failure (never a pass on half a log) and a finished record; nothing waits for
// a board that does not come back.

struct BoardLossCase {
  const char* name;
  const char* scenario;
  bool killProcess; // kill the board's process once its banner is in the capture file
};

// Names the case in test output instead of its bytes.
void PrintTo(const BoardLossCase& c, std::ostream* os) {
  *os << c.name;
}

const BoardLossCase kBoardLosses[] = {
    {"vanishes",
     R"({"steps": [{"boot": {"lines": [], "separator": false}}, {"sleep_ms": 800},
                   {"vanish_forever": true}]})",
     false},
    {"killed", R"({"steps": [{"boot": {"lines": [], "separator": false}}]})", true},
};

class StartupBoardLossTest : public testing::EngineFixture,
                             public ::testing::WithParamInterface<BoardLossCase> {};

TEST_P(StartupBoardLossTest, FailsAtTheEndOfTheCaptureWithFinishedRecords) {
  const BoardLossCase& c = GetParam();
  VirtualBoard board(tmp.path(), c.scenario);
  ASSERT_TRUE(board.ready()) << board.startError();
  rebuild([](EngineOptions& options) {
    options.startupCaptureTime = 3s;
    options.openPort = defaultPortOpener;
  });

  std::jthread killer;
  if (c.killProcess) {
    // Killed once the banner is in the capture file: a pseudo-terminal that goes away drops
    // what nobody has read yet.
    killer = std::jthread([this, &board] {
      if (eventually([this] {
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(tmp / "root", ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
              if (it->path().filename() == "startup-serial.txt" &&
                  readFile(it->path()).find("[Boot] Firmware") != std::string::npos) {
                return true;
              }
            }
            return false;
          })) {
        board.kill();
      }
    });
  }
  const auto started = SteadyClock::now();
  const ExecuteOutcome out = engine->execute(CancelToken(), {"startup", board.port(), "", false});
  const auto took = SteadyClock::now() - started;
  if (killer.joinable()) killer.join();

  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "проверка запуска обнаружила повторный старт или ошибку прошивки");
  EXPECT_FALSE(out.result.success);
  EXPECT_LT(took, 20s);

  const fs::path dir = out.result.operationDir;
  const std::string captured = readFile(dir / "startup-serial.txt");
  EXPECT_NE(captured.find("[Boot] Firmware 2026.3.4"), std::string::npos) << captured;
  const json record = readRecord(dir / "operation.json");
  EXPECT_EQ(record.value("success", true), false);
  EXPECT_EQ(record.value("kind", ""), "startup");
  expectWholeLines(dir / "operation.log");
  expectWholeLines(fs::path(out.result.sessionDir) / "session.log");
  // The loss itself is in the log, so the technician sees why the start-up log is short.
  EXPECT_TRUE(logHas(dir / "operation.log", "Чтение порта прервано, повторяю подключение: "));
}

INSTANTIATE_TEST_SUITE_P(Cases, StartupBoardLossTest, ::testing::ValuesIn(kBoardLosses),
                         [](const auto& param) { return std::string(param.param.name); });

// The monitor's board killed outright (the port closed with it): one error, a closed state, a
// finished record, and the next board opens on the same application.
TEST(MonitorBoardKilled, EndsTheConnectionAndTheNextBoardOpens) {
  TempDir tmp;
  ScopedEnv temp("TMPDIR", tmp.path());
  testing::ScriptedRunner runner;
  auto shell = std::make_shared<testing::RecordingShell>();
  std::unique_ptr<App> app = testing::appWithScriptedEngine(tmp / "root", runner);
  app->openPort = openSerialDevice;
  app->startup(shell);

  {
    VirtualBoard board(tmp.path(), R"({"steps": [{"line": "boot"}]})");
    ASSERT_TRUE(board.ready()) << board.startError();
    ASSERT_FALSE(app->Connect(board.port(), 115200));
    ASSERT_TRUE(shell->waitForEvents("serial:data", 1, 30s));
    board.kill();
    ASSERT_TRUE(shell->waitForEvents("serial:error", 1, 30s));
    ASSERT_TRUE(shell->waitForEvents("serial:connection", 2, 30s));
  }
  EXPECT_EQ(shell->named("serial:error").size(), 1u);
  EXPECT_EQ(shell->named("serial:connection").back(),
            R"({"connected":false,"device":"","baudRate":0})");
  const auto started = SteadyClock::now();
  EXPECT_FALSE(app->Disconnect());
  EXPECT_LT(SteadyClock::now() - started, 2s);

  VirtualBoard next(tmp.path(), R"({"steps": [{"line": "again"}]})", "ttyNEXT");
  ASSERT_TRUE(next.ready()) << next.startError();
  ASSERT_FALSE(app->Connect(next.port(), 115200));
  ASSERT_TRUE(eventually([&] {
    for (const std::string& data : shell->named("serial:data")) {
      if (data.find("again") != std::string::npos) return true;
    }
    return false;
  }));
  EXPECT_FALSE(app->Disconnect());

  // Two finished records: the lost connection failed, the next one ended well.
  const std::string session = app->engine()->records().currentSessionDir();
  std::vector<fs::path> dirs;
  for (const auto& entry : fs::directory_iterator(session)) {
    if (entry.is_directory()) dirs.push_back(entry.path());
  }
  std::sort(dirs.begin(), dirs.end());
  ASSERT_EQ(dirs.size(), 2u);
  const json lost = readRecord(dirs[0] / "operation.json");
  EXPECT_EQ(lost.value("success", true), false);
  EXPECT_TRUE(lost.value("error", "").starts_with("read ")) << lost.dump();
  EXPECT_EQ(readRecord(dirs[1] / "operation.json").value("success", false), true);
  for (const fs::path& dir : dirs)
    expectWholeLines(dir / "operation.log");
  expectWholeLines(fs::path(session) / "session.log");
}

// ============================================================================================
// A release server that misbehaves while an image downloads. The client's time limit is set
// short through its member; nothing is left under the image's name or the temporary one, and
// the same destination downloads cleanly right afterwards.

const std::string& application() {
  return s3Images()[2].content;
}

struct ServerFaultCase {
  const char* name;
  json route;
  std::chrono::milliseconds clientLimit;
  std::string error; // "{N}" stands for a number of milliseconds
};

// Names the case in test output instead of its bytes.
void PrintTo(const ServerFaultCase& c, std::ostream* os) {
  *os << c.name;
}

json withBody(json extra) {
  extra["body"] = application();
  return extra;
}

const ServerFaultCase kServerFaults[] = {
    {"cut mid-body", withBody({{"cut_after_bytes", 5000}}), 10s,
     "соединение с сервером прервано (Transferred a partial file: transfer closed with 195000 "
     "bytes remaining to read)"},
    {"length announced too long", withBody({{"content_length", 200010}}), 10s,
     "соединение с сервером прервано (Transferred a partial file: transfer closed with 10 bytes "
     "remaining to read)"},
    {"length announced too short", withBody({{"content_length", 199990}}), 10s,
     "размер не совпал: 199990 вместо 200000"},
    {"silent before the headers", withBody({{"stall", "headers"}}), 300ms,
     "ошибка загрузки: сервер не ответил вовремя (Timeout was reached: Operation timed out after "
     "{N} milliseconds with 0 bytes received)"},
    {"silent after the headers", withBody({{"stall", "body"}}), 300ms,
     "сервер не ответил вовремя (Timeout was reached: Operation timed out after {N} milliseconds "
     "with 0 out of 200000 bytes received)"},
    {"endless redirects",
     {{"status", 302}, {"headers", {{"Location", "/asset"}}}},
     10s,
     "ошибка загрузки: слишком много перенаправлений (Number of redirects hit maximum amount: "
     "Maximum (10) redirects followed)"},
};

class ReleaseServerFaultTest : public ::testing::TestWithParam<ServerFaultCase> {
 protected:
  void SetUp() override {
    setenv("no_proxy", "*", 1);
    ReleaseServer::Routes routes = json::object();
    routes["/asset"] = GetParam().route;
    routes["/good"] = ReleaseServer::text(application());
    server = std::make_unique<ReleaseServer>(tmp.path(), routes);
    ASSERT_TRUE(server->started()) << server->startError();
  }

  Status fetch(const std::string& path) {
    return downloadFirmwareAsset(CancelToken(), client, destination,
                                 static_cast<std::int64_t>(application().size()),
                                 "sha256:" + testing::sha256Hex(application()), server->url(path));
  }

  TempDir tmp;
  std::unique_ptr<ReleaseServer> server;
  HttpClient client{10s};
  const std::string destination = tmp / "firmware_s3.bin";
};

TEST_P(ReleaseServerFaultTest, FailsWithItsTextAndLeavesNoFile) {
  const ServerFaultCase& c = GetParam();
  client.timeout = c.clientLimit;
  const auto started = SteadyClock::now();
  const Status failed = fetch("/asset");
  ASSERT_TRUE(failed);
  EXPECT_TRUE(matchesWithNumbers(failed->text(), c.error)) << failed->text();
  EXPECT_LT(SteadyClock::now() - started, 8s);
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_FALSE(fs::exists(destination + ".download"));

  client.timeout = 10s;
  ASSERT_FALSE(fetch("/good"));
  EXPECT_EQ(readFile(destination), application());
  EXPECT_FALSE(fs::exists(destination + ".download"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReleaseServerFaultTest, ::testing::ValuesIn(kServerFaults),
                         [](const auto& param) {
                           std::string name = param.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// The release record itself cut short: the flash stops before any image is fetched.
TEST(ReleaseRecordCut, StopsTheFlashBeforeAnyImage) {
  TempDir tmp;
  ScopedEnv noProxy("no_proxy", "*");
  ReleaseServer::Routes routes = releaseRoutes();
  routes[kReleasePath]["cut_after_bytes"] = 40;
  ReleaseServer server(tmp.path(), routes);
  ASSERT_TRUE(server.started()) << server.startError();
  ScopedEnv api("ORDELT_GITHUB_API_URL", server.base());
  auto engine = newOperationEngine(EmitFn());
  ASSERT_TRUE(engine);
  FirmwareTarget target = (*engine)->manifest().targets.at(1);
  const Result<FirmwareTarget> done = downloadTargetFirmware(
      CancelToken(), HttpClient(),
      {(*engine)->manifest().firmwareRepository, (*engine)->manifest().firmwareVersion},
      tmp / "firmware", target,
      [&](const std::string& level, const std::string& message, int step, int total) {
        (*engine)->event(level, message, step, total);
      });
  ASSERT_FALSE(done);
  EXPECT_TRUE(matchesWithNumbers(done.error().text(),
                                 "не удалось прочитать GitHub Release: соединение с сервером "
                                 "прервано (Transferred a partial file: transfer closed with {N} "
                                 "bytes remaining to read); прошивка остановлена"))
      << done.error().text();
  for (const auto& request : server.requests())
    EXPECT_FALSE(request.path.starts_with("/assets/")) << request.path;
}

// ============================================================================================
// Files that cannot grow any more (a full disk, a file-size limit): each step fails naming the
// file, nothing partial stays under a final name, records on disk stay whole, and the same
// step works once there is room again.

class FileSizeLimitTest : public testing::EngineFixture {};

TEST_F(FileSizeLimitTest, DownloadFailsNamingTheTemporaryFileAndLeavesNothing) {
  setenv("no_proxy", "*", 1);
  ReleaseServer server(tmp.path(), {{"/a.bin", ReleaseServer::text(application())}});
  ASSERT_TRUE(server.started()) << server.startError();
  const std::string destination = tmp / "firmware_s3.bin";
  const auto fetch = [&] {
    return downloadFirmwareAsset(
        CancelToken(), HttpClient(), destination, static_cast<std::int64_t>(application().size()),
        "sha256:" + testing::sha256Hex(application()), server.url("/a.bin"));
  };
  Status failed;
  {
    FileSizeLimit limit(16 * 1024);
    ASSERT_TRUE(limit.applied());
    failed = fetch();
  }
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text(), "write " + destination + ".download: File too large");
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_FALSE(fs::exists(destination + ".download"));

  ASSERT_FALSE(fetch());
  EXPECT_EQ(readFile(destination), application());
}

TEST_F(FileSizeLimitTest, CaptureEndsAtOnceNamingItsFileAndKeepsWhatItHolds) {
  VirtualBoard board(tmp.path(), R"({"steps": [{"boot": true}]})");
  ASSERT_TRUE(board.ready()) << board.startError();
  rebuild([](EngineOptions& options) { options.openPort = defaultPortOpener; });
  const std::string path = tmp / "startup-serial.txt";
  std::vector<std::string> lines;
  Status failed;
  const auto started = SteadyClock::now();
  {
    FileSizeLimit limit(64);
    ASSERT_TRUE(limit.applied());
    failed = captureSerial(CancelToken(), defaultPortOpener, board.port(), 20s, false, path,
                           [&](const std::string& line) { lines.push_back(line); });
  }
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text(), "write " + path + ": File too large");
  // Well before the capture's own end: a capture that cannot be kept is not waited out.
  EXPECT_LT(SteadyClock::now() - started, 15s);
  const std::string kept = readFile(path);
  EXPECT_EQ(kept.size(), 64u);
  EXPECT_TRUE(kept.starts_with("ESP-ROM:esp32s3-20210327\r\n")) << kept;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "ESP-ROM:esp32s3-20210327");

  // With room again the next capture of the same board works.
  const std::string next = tmp / "startup-serial-2.txt";
  ASSERT_FALSE(captureSerial(CancelToken(), defaultPortOpener, board.port(), 1500ms, false, next,
                             [](const std::string&) {}));
  EXPECT_NE(readFile(next).find("[Boot] Firmware 2026.3.4"), std::string::npos);
}

TEST_F(FileSizeLimitTest, LogLineThatDoesNotFitIsDroppedWholeAndTheNextOneLands) {
  const std::string session = engine->records().ensureSessionDir().value();
  const fs::path operationLog = tmp / "operation.log";
  const CurrentOperationLog current = engine->records().makeOperationLogCurrent(operationLog);
  engine->records().logExternal("info", "before the limit");
  // Both files are held open from here on: the cut-back works on the held descriptors.
  ASSERT_TRUE(engine->records().holdsLogFiles());
  const std::string sessionBefore = readFile(fs::path(session) / "session.log");
  const std::string operationBefore = readFile(operationLog);
  {
    FileSizeLimit limit(sessionBefore.size() + 10);
    ASSERT_TRUE(limit.applied());
    engine->records().logExternal("device",
                                  "a line that is longer than ten bytes\nand a second one");
  }
  EXPECT_EQ(readFile(fs::path(session) / "session.log"), sessionBefore);
  EXPECT_EQ(readFile(operationLog), operationBefore);

  engine->records().logExternal("info", "after the limit");
  for (const fs::path& log : {fs::path(session) / "session.log", operationLog}) {
    expectWholeLines(log);
    const std::string text = readFile(log);
    EXPECT_TRUE(text.ends_with("] [info] after the limit\n")) << text;
    EXPECT_EQ(text.find("longer than"), std::string::npos) << text;
  }
}

// A log file held open across appends: what the limit lets through of an append is taken back,
// and a file already at the limit takes nothing; either way the next append lands whole.
TEST_F(FileSizeLimitTest, HeldLogFileKeepsOnlyWholeAppends) {
  struct Case {
    const char* name;
    rlim_t room; // bytes the limit leaves after what the file holds
  };
  const Case cases[] = {{"part of the append fits", 5}, {"the file is at the limit", 0}};
  const fs::path path = tmp / "held.log";
  AppendFile file;
  ASSERT_TRUE(file.open(path));
  ASSERT_TRUE(file.append("first line\n"));
  std::string expected = "first line\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      FileSizeLimit limit(expected.size() + c.room);
      ASSERT_TRUE(limit.applied());
      EXPECT_FALSE(file.append("a line longer than the room left\n"));
    }
    EXPECT_EQ(readFile(path), expected);
    EXPECT_TRUE(file.append("after\n"));
    expected += "after\n";
    EXPECT_EQ(readFile(path), expected);
  }
}

TEST_F(FileSizeLimitTest, ArchiveFailsNamingItsFileAndLeavesNoArchive) {
  const ExecuteOutcome erased =
      engine->execute(CancelToken(), {"erase", "/dev/ttyUSB0", "ERASE", true});
  ASSERT_FALSE(erased.error);
  const std::string session = engine->records().currentSessionDir();
  const std::string eraseDir = erased.result.operationDir;
  // Device data that does not compress: the archive outgrows the limit, the records do not.
  writeFile(fs::path(session) / "device-dump.bin", pseudoRandom(512 * 1024));

  ExecuteOutcome failed;
  {
    FileSizeLimit limit(128 * 1024);
    ASSERT_TRUE(limit.applied());
    failed = engine->createSupportArchive(CancelToken());
  }
  ASSERT_TRUE(failed.error);
  const std::string error = "write " + session + ".zip.partial: File too large";
  EXPECT_EQ(failed.error->text(), error);
  EXPECT_FALSE(fs::exists(session + ".zip"));
  EXPECT_FALSE(fs::exists(session + ".zip.partial"));

  const json record = readRecord(fs::path(failed.result.operationDir) / "operation.json");
  EXPECT_EQ(record.value("success", true), false);
  EXPECT_EQ(record.value("error", ""), error);
  EXPECT_EQ(readRecord(fs::path(eraseDir) / "operation.json").value("success", false), true);
  EXPECT_FALSE(readRecord(fs::path(session) / "session.json").is_null());
  expectWholeLines(fs::path(session) / "session.log");
  expectWholeLines(fs::path(failed.result.operationDir) / "operation.log");

  const ExecuteOutcome built = engine->createSupportArchive(CancelToken());
  ASSERT_FALSE(built.error) << built.error->text();
  EXPECT_EQ(built.result.archive, session + ".zip");
  std::string why;
  const json archive = testing::inspectZip(built.result.archive, &why);
  ASSERT_FALSE(archive.is_null()) << why;
}

// ============================================================================================
// The built program under the same faults: limited in file size, and killed outright while it
// downloads or packs. A later run of the same command must succeed.

class ToolFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "home");
    fs::create_directories(tmp / "tmp");
    ASSERT_TRUE(board.ready()) << board.startError();
  }

  void startServer(const json& firmwareRoute = nullptr) {
    server = std::make_unique<ReleaseServer>(tmp.path(), releaseRoutes(firmwareRoute));
    ASSERT_TRUE(server->started()) << server->startError();
  }

  testing::EnvOverrides environment() {
    return {{"HOME", tmp / "home"},
            {"XDG_CONFIG_HOME", tmp / "config"},
            {"TMPDIR", tmp / "tmp"},
            {"ORDELT_ESPTOOL", fake.writeLauncher()},
            {"ORDELT_GITHUB_API_URL", server->base()},
            {"no_proxy", "*"}};
  }

  std::vector<std::string> flashArguments() {
    return {"--cli", "--operation", "flash", "--port", board.port(), "--confirm", "FLASH"};
  }

  // The same command in this process, where the start-up capture can be shortened.
  int flashInProcess(std::string& out, std::string& err) {
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    for (const auto& [name, value] : environment())
      scoped.push_back(std::make_unique<ScopedEnv>(name, value));
    std::vector<std::string> args = flashArguments();
    args.insert(args.begin(), "ordelt-tool");
    std::ostringstream o;
    std::ostringstream e;
    const int code = runCLI(CancelToken(), args, o, e,
                            [](EngineOptions& options) { options.startupCaptureTime = 2s; });
    out = o.str();
    err = e.str();
    return code;
  }

  fs::path diagnostics() { return fs::path(tmp / "config") / "Ordelt Tool" / "diagnostics"; }

  std::vector<fs::path> operationDirs() {
    std::vector<fs::path> dirs;
    std::error_code ec;
    for (const auto& session : fs::directory_iterator(diagnostics(), ec)) {
      if (!session.is_directory()) continue;
      for (const auto& op : fs::directory_iterator(session.path())) {
        if (op.is_directory()) dirs.push_back(op.path());
      }
    }
    std::sort(dirs.begin(), dirs.end());
    return dirs;
  }

  // The first file of that name anywhere under the records.
  fs::path findRecord(const std::string& name) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(diagnostics(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() == name) return it->path();
    }
    return {};
  }

  TempDir tmp;
  FakeEsptool fake{tmp.path()};
  VirtualBoard board{tmp.path(), R"({"steps": [{"boot": true}]})"};
  std::unique_ptr<ReleaseServer> server;
};

TEST_F(ToolFaultTest, FlashPastTheFileSizeLimitStopsBeforeWritingThenRunsWithRoom) {
  startServer();
  // The limit is set by a small launcher that then becomes the program; SIGXFSZ keeps its
  // default action there, so the program itself must keep the limit from killing it.
  const std::string script = "import os, resource, signal, sys\n"
                             "signal.signal(signal.SIGXFSZ, signal.SIG_DFL)\n"
                             "hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]\n"
                             "resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, hard))\n"
                             "os.execv(sys.argv[1], sys.argv[1:])\n";
  std::vector<std::string> args = {"-c", script, ORDELT_TOOL_BINARY};
  for (const std::string& a : flashArguments())
    args.push_back(a);
  const testing::ToolRun run =
      testing::runTool(testing::pythonInterpreter(), args, environment(), 120s);
  ASSERT_EQ(run.startError, "");
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;

  const std::vector<fs::path> dirs = operationDirs();
  ASSERT_EQ(dirs.size(), 1u);
  const fs::path partial = dirs[0] / "firmware" / "firmware_s3.bin.download";
  const std::string error =
      "firmware_s3.bin: write " + partial.string() + ": File too large; прошивка остановлена";
  EXPECT_EQ(run.err, "Ошибка: " + error + "\n");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(dirs[0] / "firmware" / "firmware_s3.bin"));
  expectOnlyWholeImages(dirs[0] / "firmware");
  for (const auto& call : fake.calls())
    EXPECT_EQ(std::find(call.begin(), call.end(), "write_flash"), call.end());
  const json record = readRecord(dirs[0] / "operation.json");
  EXPECT_EQ(record.value("success", true), false);
  EXPECT_EQ(record.value("error", ""), error);
  expectWholeLines(dirs[0] / "operation.log");
  expectWholeLines(dirs[0].parent_path() / "session.log");

  std::string out;
  std::string err;
  ASSERT_EQ(flashInProcess(out, err), 0) << out << err;
  EXPECT_TRUE(out.ends_with(std::string(kFlashed) + "\n")) << out;
}

TEST_F(ToolFaultTest, KilledDuringTheDownloadLeavesNoPartialImageAndTheNextRunFlashes) {
  // A slow application body gives the kill its moment.
  startServer(ReleaseServer::slow(application(), 4096, 40));
  std::atomic<bool> killed{false};
  std::jthread killer;
  const testing::ToolRun run =
      testing::runTool(ORDELT_TOOL_BINARY, flashArguments(), environment(), 120s, [&](pid_t pid) {
        killer = std::jthread([&, pid](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const fs::path partial = findRecord("firmware_s3.bin.download");
            std::error_code ec;
            if (!partial.empty() && fs::file_size(partial, ec) > 0 && !ec) {
              ::kill(pid, SIGKILL);
              killed = true;
              return;
            }
            std::this_thread::sleep_for(2ms);
          }
        });
      });
  if (killer.joinable()) {
    killer.request_stop();
    killer.join();
  }
  ASSERT_TRUE(killed) << run.out << run.err;
  EXPECT_EQ(run.exitCode, 128 + SIGKILL);

  const std::vector<fs::path> dirs = operationDirs();
  ASSERT_EQ(dirs.size(), 1u);
  const fs::path firmware = dirs[0] / "firmware";
  EXPECT_FALSE(fs::exists(firmware / "firmware_s3.bin"));
  // The temporary file stays behind a kill, under its own name only; it is per operation, so
  // it cannot stand in the next run's way.
  EXPECT_TRUE(fs::exists(firmware / "firmware_s3.bin.download"));
  expectOnlyWholeImages(firmware);
  EXPECT_FALSE(readRecord(dirs[0].parent_path() / "session.json").is_null());
  expectWholeLines(dirs[0] / "operation.log");

  std::string out;
  std::string err;
  ASSERT_EQ(flashInProcess(out, err), 0) << out << err;
  EXPECT_TRUE(out.ends_with(std::string(kFlashed) + "\n")) << out;
  const std::vector<fs::path> after = operationDirs();
  ASSERT_EQ(after.size(), 2u);
  expectOnlyWholeImages(after[1] / "firmware");
  EXPECT_TRUE(fs::exists(after[1] / "firmware" / "firmware_s3.bin"));
}

// Packing runs in a child of this process on a session made large enough to take a while; the
// child is killed as soon as its archive file exists, and this process packs again.
class ArchiveKilledTest : public testing::EngineFixture {};

TEST_F(ArchiveKilledTest, LeavesNoDamagedArchiveAndPackingAgainWorks) {
  const ExecuteOutcome erased =
      engine->execute(CancelToken(), {"erase", "/dev/ttyUSB0", "ERASE", true});
  ASSERT_FALSE(erased.error);
  const std::string session = engine->records().currentSessionDir();
  const std::string dump = pseudoRandom(48 * 1024 * 1024);
  writeFile(fs::path(session) / "device-dump.bin", dump);
  const std::string archivePath = session + ".zip";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const ExecuteOutcome built = engine->createSupportArchive(CancelToken());
    ::_exit(built.error ? 1 : 0);
  }
  const bool packing = eventually(
      [&] { return fs::exists(archivePath + ".partial") || fs::exists(archivePath); }, 60s);
  ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(packing);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the packing ended before the kill; the session is too small to catch it";

  // Whatever carries an archive's name opens; the kill leaves at most the temporary file.
  for (const auto& entry : fs::directory_iterator(fs::path(session).parent_path())) {
    if (entry.path().extension() != ".zip") continue;
    std::string why;
    EXPECT_FALSE(testing::inspectZip(entry.path(), &why).is_null()) << entry.path() << ": " << why;
  }
  EXPECT_FALSE(fs::exists(archivePath));
  EXPECT_TRUE(fs::exists(archivePath + ".partial"));
  EXPECT_FALSE(readRecord(fs::path(session) / "session.json").is_null());
  EXPECT_EQ(
      readRecord(fs::path(erased.result.operationDir) / "operation.json").value("success", false),
      true);
  expectWholeLines(fs::path(session) / "session.log");
  // The killed packing's own record does not claim an archive that never came.
  std::vector<fs::path> supportDirs;
  for (const auto& entry : fs::directory_iterator(session)) {
    if (entry.path().filename().string().ends_with("_support")) supportDirs.push_back(entry);
  }
  ASSERT_EQ(supportDirs.size(), 1u);
  const json killedRecord = readRecord(supportDirs[0] / "operation.json");
  EXPECT_EQ(killedRecord.value("success", true), false);
  EXPECT_EQ(killedRecord.value("error", ""), "сборка архива сессии не завершилась");

  // Packing again works; the left-over temporary file neither blocks it nor is touched.
  const ExecuteOutcome built = engine->createSupportArchive(CancelToken());
  ASSERT_FALSE(built.error) << built.error->text();
  EXPECT_EQ(built.result.archive, session + "-001.zip");
  EXPECT_EQ(
      readRecord(fs::path(built.result.operationDir) / "operation.json").value("success", false),
      true);
  std::string why;
  const json archive = testing::inspectZip(built.result.archive, &why);
  ASSERT_FALSE(archive.is_null()) << why;
  bool hasDump = false;
  for (const json& entry : archive.at("entries")) {
    if (entry.at("name") == "device-dump.bin") {
      hasDump = true;
      EXPECT_EQ(entry.at("sha256"), testing::sha256Hex(dump));
    }
  }
  EXPECT_TRUE(hasDump);
}

} // namespace
} // namespace ordelt
