// Many threads calling the page's methods at once, against the esptool stand-in and the virtual
// board: the operation slot admits one operation at a time and is always given back, every call
// returns with a result or one of its documented refusals, and every record on disk is whole.
// The test command also runs this under ThreadSanitizer, which reports any data race and any
// lock-order inversion (no method may hold two of the App's locks together).
#include "app/app.hpp"
#include "support/app_fixture.hpp"
#include "support/engine_fixture.hpp"
#include "support/fake_esptool.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_board.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ordelt {
namespace {

using namespace std::chrono_literals;
using testing::FakeEsptool;
using testing::RecordingShell;
using testing::TempDir;
using testing::VirtualBoard;

// esptool stand-ins started as `tool` still running as children of this process (a zombie has
// been waited for by nobody yet, which counts too: every child must have been reaped).
std::vector<std::string> esptoolChildren(const std::string& tool) {
  std::vector<std::string> found;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = '?';
    long parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) != 2) continue;
    if (std::to_string(parent) != self) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    const std::string command((std::istreambuf_iterator<char>(cmdline)), {});
    if (state == 'Z' || command.find(tool + '\0') != std::string::npos) {
      found.push_back(pid + " " + stat);
    }
  }
  return found;
}

// What the threads saw, kept under one lock.
struct Tally {
  std::mutex mu;
  std::map<std::string, int> calls;                         // method -> calls
  std::map<std::string, std::map<std::string, int>> errors; // method -> error text -> count
  int operationsStarted = 0;                                // RunOperation calls that got the slot
  std::vector<std::string> archives;

  void error(const std::string& method, const std::string& text) {
    std::lock_guard lock(mu);
    ++errors[method][text];
  }
};

class AppStressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    ::setenv("ORDELT_GITHUB_API_URL", "http://127.0.0.1:9", 1);
    esptool = fake.writeLauncher();
    ::setenv("ORDELT_ESPTOOL", esptool.c_str(), 1);
    ASSERT_TRUE(board.ready()) << board.startError();

    app = App::NewApp(testing::engineFactory([this](EngineOptions& options) {
      options.sessionRoot = tmp / "root";
      options.diagnoseCaptureTime = 300ms;
      options.startupCaptureTime = 300ms;
      // Counts the esptool children alive at once: two would mean two operations on the device.
      options.run = [this](const CancelToken& token, const std::string& program,
                           const std::vector<std::string>& args,
                           const EnvironmentEntries& environment, const LineFn& onLine) {
        const int running = ++esptoolRunning;
        int seen = maxEsptoolRunning.load();
        while (running > seen && !maxEsptoolRunning.compare_exchange_weak(seen, running)) {
        }
        CommandOutput out = runCommand(token, program, args, environment, onLine);
        --esptoolRunning;
        return out;
      };
    }));
    ASSERT_NE(app->engine(), nullptr);
    app->listPorts = [this]() -> Result<std::vector<PortDetails>> {
      PortDetails port;
      port.name = board.port();
      port.isUSB = true;
      port.vendorID = "303a";
      port.productID = "1001";
      return std::vector<PortDetails>{port};
    };
    app->revealPath = [](const std::string&) -> Status { return std::nullopt; };
    app->startup(shell);
  }

  void TearDown() override {
    if (app) app->shutdown();
    ::unsetenv("ORDELT_ESPTOOL");
    ::unsetenv("ORDELT_GITHUB_API_URL");
    ::unsetenv("TMPDIR");
  }

  // One randomly chosen page call; what it answered goes into `tally`.
  void callOnce(std::mt19937& random) {
    const std::string device = board.port();
    switch (random() % 10) {
    case 0:
    case 1: {
      // A real erase through the stand-in, or a dry run that writes records only.
      const bool dryRun = random() % 3 == 0;
      count("RunOperation");
      ExecuteOutcome out = app->RunOperation({"erase", device, "ERASE", dryRun});
      noteOperation(out);
      break;
    }
    case 2: {
      count("RunOperation");
      ExecuteOutcome out = app->RunOperation({"diagnose", device, "", false});
      noteOperation(out);
      break;
    }
    case 3:
      count("CancelOperation");
      if (Status s = app->CancelOperation()) tally.error("CancelOperation", s->text());
      break;
    case 4: {
      count("CreateSupportArchive");
      Result<SupportArchive> archive = app->CreateSupportArchive();
      if (!archive) {
        tally.error("CreateSupportArchive", archive.error().text());
      } else {
        std::lock_guard lock(tally.mu);
        tally.archives.push_back(archive->path);
      }
      break;
    }
    case 5:
    case 6:
      count("Connect");
      if (Status s = app->Connect(device, 115200)) tally.error("Connect", s->text());
      break;
    case 7:
      count("Disconnect");
      if (Status s = app->Disconnect()) tally.error("Disconnect", s->text());
      break;
    case 8:
      count("ListPorts");
      if (auto ports = app->ListPorts(); !ports) tally.error("ListPorts", ports.error().text());
      break;
    default:
      count("GetToolInfo");
      if (auto info = app->GetToolInfo(); !info) tally.error("GetToolInfo", info.error().text());
      break;
    }
  }

  void count(const std::string& method) {
    std::lock_guard lock(tally.mu);
    ++tally.calls[method];
  }

  void noteOperation(const ExecuteOutcome& out) {
    if (!out.error) {
      std::lock_guard lock(tally.mu);
      ++tally.operationsStarted;
      return;
    }
    const std::string text = out.error->text();
    if (text != kBusy) {
      std::lock_guard lock(tally.mu);
      ++tally.operationsStarted;
    }
    tally.error("RunOperation", text);
  }

  static constexpr const char* kBusy = "другая операция уже выполняется";

  TempDir tmp;
  FakeEsptool fake{tmp.path()};
  std::string esptool; // the stand-in's path
  VirtualBoard board{tmp.path(), R"({"steps": [{"boot": true}, {"can_timeout": true}]})"};
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::unique_ptr<App> app;
  std::atomic<int> esptoolRunning{0};
  std::atomic<int> maxEsptoolRunning{0};
  Tally tally;
  // How long the threads keep calling; every call then still gets to finish.
  std::chrono::milliseconds stressTime{3000};
  int threads = 8;
};

// Whether `text` is a refusal or outcome `method` may give when it is called at the same time as
// everything else: anything not listed is a fault the stress has found.
bool expectedError(const std::string& method, const std::string& text) {
  auto startsWith = [&](const std::string& prefix) { return text.rfind(prefix, 0) == 0; };
  // The board's port is held by one opener at a time: a diagnosis cannot listen while another
  // thread has the monitor open again, nor the monitor open while a diagnosis listens.
  const bool portBusy =
      startsWith("не удалось открыть ") && text.ends_with("device or resource busy");
  if (method == "RunOperation") {
    return text == "другая операция уже выполняется" ||
           text.find("отменена пользователем") != std::string::npos || portBusy;
  }
  if (method == "CancelOperation") {
    return text == "активная операция не найдена" || startsWith("отмена недоступна: ") ||
           text == "Операция уже отменяется, дождитесь её завершения";
  }
  if (method == "CreateSupportArchive") {
    // The page's check passed, then an operation took the engine before the packing did.
    return text == "дождитесь завершения текущей операции" ||
           text == "не удалось собрать архив сессии: другая операция уже выполняется";
  }
  if (method == "Connect") {
    return text == "сначала отключите текущий порт" ||
           text == "нельзя открыть монитор порта, пока выполняется операция" || portBusy;
  }
  return false;
}

TEST_F(AppStressTest, ConcurrentPageCallsKeepOneOperationAndEveryRecordWhole) {
  std::atomic<int> finishedThreads{0};
  std::vector<std::thread> workers;
  const auto stopAt = std::chrono::steady_clock::now() + stressTime;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&, seed = 1000 + i] {
      std::mt19937 random(seed);
      while (std::chrono::steady_clock::now() < stopAt)
        callOnce(random);
      ++finishedThreads;
    });
  }
  // A call that never returns is a deadlock: say so instead of hanging until the test's limit.
  const auto joinBy = std::chrono::steady_clock::now() + stressTime + 60s;
  while (finishedThreads < threads && std::chrono::steady_clock::now() < joinBy)
    std::this_thread::sleep_for(20ms);
  if (finishedThreads < threads) {
    std::fprintf(stderr, "%d of %d threads still inside a call a minute after the stress ended\n",
                 threads - finishedThreads.load(), threads);
    std::abort();
  }
  for (std::thread& t : workers)
    t.join();

  EXPECT_EQ(maxEsptoolRunning.load(), 1) << "esptool children running at once";
  {
    std::lock_guard lock(tally.mu);
    for (const auto& [method, texts] : tally.errors) {
      for (const auto& [text, n] : texts) {
        EXPECT_TRUE(expectedError(method, text)) << method << " answered " << n << "x: " << text;
      }
    }
    for (const char* method : {"RunOperation", "CancelOperation", "CreateSupportArchive", "Connect",
                               "Disconnect", "ListPorts", "GetToolInfo"}) {
      EXPECT_GT(tally.calls[method], 0) << method << " was never called";
    }
    EXPECT_GT(tally.operationsStarted, 0);
  }
  // Every operation that got the slot told the page it ended, exactly once, and gave it back.
  std::size_t released = 0;
  for (const std::string& state : shell->named("operation:state")) {
    if (state == R"({"active":false,"cancelable":false,"phase":"","message":""})") ++released;
  }
  const std::size_t done = shell->named("operation:done").size();
  EXPECT_GE(done, static_cast<std::size_t>(tally.operationsStarted));
  EXPECT_EQ(released, done);
  {
    std::lock_guard lock(tally.mu);
    for (const std::string& archive : tally.archives)
      EXPECT_TRUE(std::filesystem::is_regular_file(archive)) << archive;
  }

  // The slot was given back: nothing to cancel, and the next operation runs.
  Status cancel = app->CancelOperation();
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->text(), "активная операция не найдена");
  EXPECT_FALSE(app->Disconnect());
  ExecuteOutcome after = app->RunOperation({"erase", board.port(), "ERASE", false});
  EXPECT_FALSE(after.error) << after.error->text();
  const std::vector<std::string> left = esptoolChildren(esptool);
  EXPECT_TRUE(left.empty()) << left.front();

  // Every operation's record is whole JSON saying how it ended.
  int records = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp / "root")) {
    if (entry.path().filename() != "operation.json") continue;
    ++records;
    const auto parsed = nlohmann::json::parse(testing::readFile(entry.path()), nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << entry.path();
    EXPECT_TRUE(parsed.contains("success")) << entry.path();
  }
  EXPECT_GE(records, tally.operationsStarted);
}

} // namespace
} // namespace ordelt
