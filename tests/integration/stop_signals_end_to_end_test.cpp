// Stop requests and a vanished reader against the built executable in the middle of a device
// operation, on the command line and in the page mode (ORDELT_UI_LISTEN, the operation started
// through the bridge): a stop is taken where the operation may be cancelled and refused while the
// flash is being written or erased; a refused stop is carried out once the write has ended, so
// the read-back and start check do not run. Either way the records are whole, the resource folder
// is gone and no esptool is left running. The release comes from a loopback server, esptool is
// the stand-in, the board's console a virtual board.

#include "device/image_header.hpp"
#include "platform/process.hpp"
#include "support/esp_image.hpp"
#include "support/fake_esptool.hpp"
#include "support/release_server.hpp"
#include "support/run_tool.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_board.hpp"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <httplib.h>
#include <mutex>
#include <signal.h>
#include <thread>

namespace ordelt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeEsptool;
using testing::readFile;
using testing::ReleaseServer;
using testing::TempDir;
using testing::VirtualBoard;

constexpr const char* kCancelled = "операция отменена пользователем";
constexpr const char* kCancelling = "Отменяю операцию безопасным способом\n";
constexpr const char* kWriteRefused =
    "Операцию сейчас нельзя прервать, дождитесь её завершения (отмена недоступна: Записываю "
    "firmware — отмена временно недоступна)\n";
constexpr const char* kEraseRefused =
    "Операцию сейчас нельзя прервать, дождитесь её завершения (отмена недоступна: Стираю flash — "
    "отмена временно недоступна)\n";
// Generous: a loaded machine runs several suites at once.
constexpr auto kPhaseLimit = 60s;

struct Image {
  std::string asset;
  std::uint64_t offset;
  std::string content;
};

// The ESP32-S3 target's images.
const std::vector<Image>& s3Images() {
  static const std::vector<Image> images = {
      {"bootloader_s3.bin", 0x0,
       testing::espImage(testing::EspImageLayout().withSegments({std::string(5000, '\x42')}))},
      {"partitions_s3.bin", 0x8000, std::string(3072, '\xAA')},
      {"firmware_s3.bin", 0x10000,
       testing::espImage(testing::EspImageLayout().withSegments({std::string(70000, 'F')}))},
  };
  return images;
}

// The bytes the stand-in puts on the board: the bootloader's header gets the target's flash
// settings on the way.
std::string asWritten(const Image& image) {
  return imageAsWritten(image.content, "esp32s3", image.offset,
                        {"--flash_mode", "qio", "--flash_freq", "80m", "--flash_size", "16MB"},
                        "16MB");
}

enum class Stop { kSigint, kSigterm, kSighup, kSigintThenSigterm, kCloseOutput, kCloseBoth };

// What the run is waiting for when the stop comes.
enum class Phase { kProbe, kDownload, kWrite, kReadback, kErase };

// The command line, or the page mode with the operation started through the bridge.
enum class Mode { kCommandLine, kPage };

struct StopCase {
  const char* name;
  Phase phase;
  Stop stop;
  // A stop in the write or erase is refused. A signal then stops the flash once its write has
  // ended; a closed output stops nothing, and the flash ends with a SIGINT in its startup
  // check, so that no test waits through the whole capture.
  bool refused;
  Mode mode = Mode::kCommandLine;
};

const StopCase kCases[] = {
    {"SigintInProbe", Phase::kProbe, Stop::kSigint, false},
    {"SigtermInDownload", Phase::kDownload, Stop::kSigterm, false},
    {"SighupInReadback", Phase::kReadback, Stop::kSighup, false},
    {"TwoSignalsInWrite", Phase::kWrite, Stop::kSigintThenSigterm, true},
    {"ClosedOutputInWrite", Phase::kWrite, Stop::kCloseOutput, true},
    {"SigtermInErase", Phase::kErase, Stop::kSigterm, true},
    {"ClosedOutputsInErase", Phase::kErase, Stop::kCloseBoth, true},
    {"PageSigintInProbe", Phase::kProbe, Stop::kSigint, false, Mode::kPage},
    {"PageSighupInWrite", Phase::kWrite, Stop::kSighup, true, Mode::kPage},
    {"PageTwoSignalsInWrite", Phase::kWrite, Stop::kSigintThenSigterm, true, Mode::kPage},
    {"PageSigtermInReadback", Phase::kReadback, Stop::kSigterm, false, Mode::kPage},
    {"PageSighupInErase", Phase::kErase, Stop::kSighup, true, Mode::kPage},
};

bool isSignal(Stop stop) {
  return stop != Stop::kCloseOutput && stop != Stop::kCloseBoth;
}

// The program in its page mode: its output (standard output and error together) read on a thread
// of its own, the address it prints, and one bridge call at a time.
class PageProgram {
 public:
  explicit PageProgram(const EnvironmentEntries& environment) {
    Result<std::unique_ptr<ChildProcess>> started =
        ChildProcess::start(ORDELT_TOOL_BINARY, {}, environment);
    if (!started) {
      startError_ = started.error().text();
      return;
    }
    child_ = std::move(*started);
    reader_ = std::thread([this] {
      char buffer[4096];
      for (;;) {
        Result<ProcessRead> read = child_->read(buffer, sizeof buffer, 100);
        std::lock_guard lock(mu_);
        if (read) output_.append(buffer, read->bytes);
        if (!read || read->ended) {
          ended_ = true;
          return;
        }
      }
    });
  }
  ~PageProgram() {
    if (child_) (void)child_->terminate();
    if (reader_.joinable()) reader_.join();
  }

  const std::string& startError() const { return startError_; }
  pid_t pid() const { return child_ ? child_->pid() : 0; }
  std::string output() {
    std::lock_guard lock(mu_);
    return output_;
  }
  bool outputEnded() {
    std::lock_guard lock(mu_);
    return ended_;
  }

  // Waits for the address "http://127.0.0.1:<port>/?token=<token>" and keeps its parts.
  bool serving(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string out = output();
      const std::size_t at = out.find("http://127.0.0.1:");
      const std::size_t line = at == std::string::npos ? at : out.find('\n', at);
      if (line != std::string::npos) {
        const std::string url = out.substr(at, line - at);
        const std::size_t colon = url.rfind(':');
        const std::size_t query = url.find("/?token=");
        port_ = std::stoi(url.substr(colon + 1, query - colon - 1));
        token_ = url.substr(query + 8);
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // One bridge call; its reply, or nothing when the connection went with the program.
  std::optional<json> call(const json& request) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(120, 0);
    const auto reply = client.Post("/bridge/call", {{"X-Ordelt-Token", token_}}, request.dump(),
                                   "application/json");
    if (!reply) return std::nullopt;
    return json::parse(reply->body, nullptr, false);
  }

  // The exit code once the program has ended by itself within `limit`; -1 when it had not (it
  // is killed then).
  int waitForEnd(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool ended = false;
    while (!(ended = outputEnded()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    if (!ended) (void)child_->terminate();
    if (reader_.joinable()) reader_.join();
    (void)child_->wait();
    const std::optional<int> code = child_->exitCode();
    return ended && code ? *code : -1;
  }

 private:
  std::string startError_;
  std::unique_ptr<ChildProcess> child_;
  std::mutex mu_; // guards output_ and ended_
  std::string output_;
  bool ended_ = false;
  std::thread reader_;
  int port_ = 0;
  std::string token_;
};

class StopSignalsEndToEnd : public ::testing::TestWithParam<StopCase> {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "home");
    fs::create_directories(tmp / "tmp");
    std::vector<std::pair<std::string, std::string>> images;
    for (const Image& image : s3Images())
      images.emplace_back(image.asset, image.content);
    ReleaseServer::Routes routes = testing::firmwareReleaseRoutes(images);
    if (GetParam().phase == Phase::kDownload) {
      // The last image trickles in for a few seconds: long enough to be stopped in.
      const Image& last = s3Images().back();
      json slow = ReleaseServer::binary(last.content);
      slow["chunk_bytes"] = 2048;
      slow["chunk_delay_ms"] = 100;
      routes["/assets/" + last.asset] = slow;
    }
    server = std::make_unique<ReleaseServer>(tmp.path(), routes);
    ASSERT_TRUE(server->started()) << server->startError();
    ASSERT_TRUE(board.ready()) << board.startError();
    // The board's flash holds something, so an erase and a write both show.
    std::ofstream(fake.flashPath(), std::ios::binary) << std::string(0x30000, '\x5A');
  }

  bool calledWith(const std::string& command) {
    for (const auto& call : fake.calls()) {
      if (std::find(call.begin(), call.end(), command) != call.end()) return true;
    }
    return false;
  }

  std::vector<fs::path> operationDirs() {
    std::vector<fs::path> dirs;
    const fs::path root = fs::path(tmp / "config") / "Ordelt Tool" / "diagnostics";
    std::error_code ec;
    for (const auto& session : fs::directory_iterator(root, ec)) {
      if (!session.is_directory()) continue;
      for (const auto& op : fs::directory_iterator(session.path())) {
        if (op.is_directory()) dirs.push_back(op.path());
      }
    }
    return dirs;
  }

  std::string operationLog() {
    const std::vector<fs::path> dirs = operationDirs();
    return dirs.size() == 1 ? readFile(dirs[0] / "operation.log") : "";
  }

  bool inPhase(Phase phase) {
    switch (phase) {
    case Phase::kProbe:
      return calledWith("chip_id");
    case Phase::kDownload:
      for (const auto& request : server->requests()) {
        if (request.path == "/assets/" + s3Images().back().asset) return true;
      }
      return false;
    case Phase::kWrite:
      return calledWith("write_flash");
    case Phase::kReadback:
      return calledWith("read_flash");
    case Phase::kErase:
      return calledWith("erase_flash");
    }
    return false;
  }

  static bool waitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kPhaseLimit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // The built program's environment: its own home, records and temporary folders in the test's,
  // the stand-in as esptool and the release from the loopback server.
  EnvironmentEntries programEnvironment() {
    return {{"HOME", tmp / "home"},
            {"XDG_CONFIG_HOME", tmp / "config"},
            {"TMPDIR", tmp / "tmp"},
            {"ORDELT_ESPTOOL", fake.writeLauncher()},
            {"ORDELT_GITHUB_API_URL", server->base()},
            {"no_proxy", "*"}};
  }

  std::vector<std::string> arguments(Phase phase) {
    if (phase == Phase::kErase) {
      return {"--cli", "--operation", "erase", "--port", board.port(), "--confirm", "ERASE"};
    }
    return {"--cli", "--operation", "flash", "--port", board.port(), "--confirm", "FLASH"};
  }

  TempDir tmp;
  FakeEsptool fake{tmp.path()};
  VirtualBoard board{tmp.path(), R"({"steps": [{"boot": true}]})"};
  std::unique_ptr<ReleaseServer> server;
};

TEST_P(StopSignalsEndToEnd, EndsWithWholeRecordsAndNothingLeftBehind) {
  const StopCase& c = GetParam();
  switch (c.phase) {
  case Phase::kProbe:
    fake.set("HANG", "chip_id");
    break;
  case Phase::kWrite:
    fake.set("PROGRESS_DELAY_MS", "250").set("PROGRESS_DELAY_COMMAND", "write_flash");
    break;
  case Phase::kReadback:
    fake.set("PROGRESS_DELAY_MS", "100").set("PROGRESS_DELAY_COMMAND", "read_flash");
    break;
  case Phase::kErase:
    fake.set("ERASE_MS", "1500");
    break;
  case Phase::kDownload:
    break;
  }
  const EnvironmentEntries environment = programEnvironment();

  std::atomic<pid_t> pid{0};
  std::atomic<bool> cutNow{false};
  testing::ToolRun run;
  std::unique_ptr<PageProgram> page;
  std::thread runner;
  if (c.mode == Mode::kCommandLine) {
    runner = std::thread([&] {
      run = testing::runTool(
          ORDELT_TOOL_BINARY, arguments(c.phase), environment, 120s,
          [&pid](pid_t started) { pid.store(started); },
          testing::OutputCut{[&cutNow] { return cutNow.load(); }, c.stop == Stop::kCloseBoth});
    });
  } else {
    EnvironmentEntries served = environment;
    served.insert(served.end(),
                  {{"ORDELT_UI_LISTEN", "127.0.0.1:0"}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    page = std::make_unique<PageProgram>(served);
    ASSERT_EQ(page->startError(), "");
    ASSERT_TRUE(page->serving(kPhaseLimit)) << page->output();
    pid.store(page->pid());
    const std::vector<std::string> args = arguments(c.phase);
    const json request = {{"id", 1},
                          {"method", "RunOperation"},
                          {"args",
                           {{{"kind", args[2]},
                             {"device", board.port()},
                             {"confirmation", args[6]},
                             {"dryRun", false}}}}};
    // The reply may never come: the program cuts its connections when it stops serving.
    runner = std::thread([&page, request] { (void)page->call(request); });
  }

  const bool reached = waitFor([&] { return inPhase(c.phase); });
  EXPECT_TRUE(reached) << "the run never reached its phase";
  switch (c.stop) {
  case Stop::kSigint:
    ::kill(pid.load(), SIGINT);
    break;
  case Stop::kSigterm:
    ::kill(pid.load(), SIGTERM);
    break;
  case Stop::kSighup:
    ::kill(pid.load(), SIGHUP);
    break;
  case Stop::kSigintThenSigterm:
    ::kill(pid.load(), SIGINT);
    ::kill(pid.load(), SIGTERM);
    break;
  case Stop::kCloseOutput:
  case Stop::kCloseBoth:
    cutNow.store(true);
    break;
  }
  if (c.refused && c.phase == Phase::kWrite && !isSignal(c.stop)) {
    // The write and its read-back finished; the startup check may be cancelled again.
    EXPECT_TRUE(waitFor([&] {
      return operationLog().find("[phase] Проверяю запуск контроллера") != std::string::npos;
    })) << operationLog();
    ::kill(pid.load(), SIGINT);
  }
  if (page) {
    run.exitCode = page->waitForEnd(120s);
    run.err = page->output();
  }
  runner.join();
  ASSERT_TRUE(run.startError.empty()) << run.startError;
  ASSERT_FALSE(run.timedOut) << run.out << run.err;

  const bool succeeds = c.refused && c.phase == Phase::kErase;
  // A stop that waited for the write, or came in the read-back: the flash holds every image.
  const bool stoppedAfterWrite =
      c.phase == Phase::kReadback || (c.refused && c.phase == Phase::kWrite);
  // The page mode ends normally once the operation has written its records.
  EXPECT_EQ(run.exitCode, succeeds || page ? 0 : 1) << run.out << run.err;

  // Standard error, where the test still reads it; in the page mode the program's whole output.
  const std::string refusal = c.phase == Phase::kErase ? kEraseRefused : kWriteRefused;
  if (page) {
    std::string expected;
    if (c.refused) expected += refusal;
    if (c.stop == Stop::kSigintThenSigterm) expected += refusal;
    if (!c.refused) expected += kCancelling;
    EXPECT_EQ(run.err.substr(run.err.find('\n') + 1), expected) << run.err;
  } else if (c.stop != Stop::kCloseBoth) {
    std::string expected;
    if (c.stop == Stop::kSigintThenSigterm) expected += std::string(kWriteRefused) + kWriteRefused;
    if (c.phase == Phase::kErase) expected += kEraseRefused;
    if (!succeeds) expected += std::string(kCancelling) + "Ошибка: " + kCancelled + "\n";
    EXPECT_EQ(run.err, expected);
  }

  // The records: one operation, its record whole, its log through to the end.
  const std::vector<fs::path> dirs = operationDirs();
  ASSERT_EQ(dirs.size(), 1u);
  const json record = json::parse(readFile(dirs[0] / "operation.json"));
  EXPECT_EQ(record.at("success"), succeeds);
  if (!succeeds) {
    EXPECT_EQ(record.at("error"), kCancelled);
  }
  EXPECT_EQ(record.value("stoppedAfterWrite", false), stoppedAfterWrite) << record.dump();
  const std::string log = readFile(dirs[0] / "operation.log");
  EXPECT_NE(log.find("[phase] Завершаю операцию\n"), std::string::npos) << log;
  if (!succeeds) {
    EXPECT_NE(log.find(std::string("Операция завершилась ошибкой: ") + kCancelled),
              std::string::npos);
  }

  // The board's flash: erased, or every image written whole, or untouched before the write.
  const std::string flash = readFile(fake.flashPath());
  if (c.phase == Phase::kErase) {
    EXPECT_EQ(flash.find('\x5A'), std::string::npos) << "the erase was cut";
  } else if (c.phase == Phase::kWrite || c.phase == Phase::kReadback) {
    for (const Image& image : s3Images()) {
      SCOPED_TRACE(image.asset);
      EXPECT_EQ(flash.substr(image.offset, image.content.size()), asWritten(image));
    }
  } else {
    EXPECT_FALSE(calledWith("write_flash"));
    EXPECT_EQ(flash.substr(0, 0x30000), std::string(0x30000, '\x5A'));
  }
  if (c.refused && c.phase == Phase::kWrite && !isSignal(c.stop)) {
    // Nothing was stopped: the read-back ran to its end.
    for (const Image& image : s3Images()) {
      EXPECT_EQ(readFile(dirs[0] / ("readback-" + image.asset)), asWritten(image)) << image.asset;
    }
  }
  if (c.refused && c.phase == Phase::kWrite && isSignal(c.stop)) {
    // The refused stop was carried out once the write had ended: no read-back, no start check.
    EXPECT_FALSE(fs::exists(dirs[0] / ("readback-" + s3Images().back().asset)));
    EXPECT_EQ(log.find("[phase] Проверяю запуск контроллера"), std::string::npos) << log;
    EXPECT_NE(log.find("Запись firmware завершена полностью, операция остановлена после неё"),
              std::string::npos)
        << log;
  }

  // Nothing left behind: the resource folder and every esptool.
  EXPECT_TRUE(fs::is_empty(tmp / "tmp")) << fs::directory_iterator(tmp / "tmp")->path();
  for (const auto& call : fake.callRecords()) {
    const pid_t child = call.at("pid").get<pid_t>();
    EXPECT_TRUE(waitFor([child] { return ::kill(child, 0) != 0 && errno == ESRCH; }))
        << "esptool " << child << " still runs";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StopSignalsEndToEnd, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StopCase>& param) {
                           return std::string(param.param.name);
                         });

// A program killed outright (SIGKILL, as a power cut or the task manager ends it) writes no
// record; the next start that makes records, a dry run, writes it and says so in both sessions'
// logs.
class KilledProgramEndToEnd : public StopSignalsEndToEnd {
 protected:
  // Runs the program with the stand-in as set so far and kills it (SIGKILL) once `reached`.
  void runAndKillWhen(const std::function<bool()>& reached) {
    environment = programEnvironment();
    std::atomic<pid_t> pid{0};
    std::thread runner([&] {
      testing::runTool(ORDELT_TOOL_BINARY, arguments(GetParam().phase), environment, 120s,
                       [&pid](pid_t started) { pid.store(started); });
    });
    EXPECT_TRUE(waitFor(reached)) << "the run never reached its phase";
    ::kill(pid.load(), SIGKILL);
    runner.join();
  }

  testing::EnvOverrides environment;
};

TEST_P(KilledProgramEndToEnd, TheNextStartCompletesTheRecord) {
  const StopCase& c = GetParam();
  if (c.phase == Phase::kWrite) {
    fake.set("PROGRESS_DELAY_MS", "250").set("PROGRESS_DELAY_COMMAND", "write_flash");
  }
  runAndKillWhen([&] { return inPhase(c.phase); });
  // The esptool it left writing is the board's business, not this test's.
  for (const auto& call : fake.callRecords())
    ::kill(call.at("pid").get<pid_t>(), SIGKILL);

  std::vector<fs::path> dirs = operationDirs();
  ASSERT_EQ(dirs.size(), 1u);
  const fs::path killed = dirs[0];
  ASSERT_FALSE(fs::exists(killed / "operation.json"));

  const testing::ToolRun next = testing::runTool(
      ORDELT_TOOL_BINARY,
      {"--cli", "--operation", "erase", "--port", "whatever", "--confirm", "ERASE", "--dry-run"},
      environment);
  ASSERT_EQ(next.exitCode, 0) << next.out << next.err;
  const std::string error =
      "Ordelt Tool завершился до окончания операции (программа закрыта, остановлена или "
      "компьютер выключен); запись во flash могла остаться незавершенной — установите firmware "
      "на устройство заново";
  const json record = json::parse(readFile(killed / "operation.json"));
  EXPECT_EQ(record.at("kind"), "flash");
  EXPECT_EQ(record.at("device"), board.port());
  EXPECT_EQ(record.at("success"), false);
  EXPECT_EQ(record.at("error"), error);
  EXPECT_NE(readFile(killed.parent_path() / "session.log")
                .find("[warning] Операция " + killed.filename().string() +
                      " не завершена: " + error + "\n"),
            std::string::npos);
  dirs = operationDirs();
  ASSERT_EQ(dirs.size(), 2u);
  const fs::path dryRun = dirs[0] == killed ? dirs[1] : dirs[0];
  EXPECT_NE(readFile(dryRun.parent_path() / "session.log")
                .find("[warning] Запись прерванной операции дополнена: " + killed.string() + "\n"),
            std::string::npos);
  // The dry run's own record is its own, as always.
  EXPECT_EQ(json::parse(readFile(dryRun / "operation.json")).at("success"), true);
}

const StopCase kKilledCases[] = {
    {"SigkillInDownload", Phase::kDownload, Stop::kSigint, false},
    {"SigkillInWrite", Phase::kWrite, Stop::kSigint, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, KilledProgramEndToEnd, ::testing::ValuesIn(kKilledCases),
                         [](const ::testing::TestParamInfo<StopCase>& param) {
                           return std::string(param.param.name);
                         });

// Killed in the middle of a write, the program leaves esptool writing; real esptool dies at its
// next progress line when its output has nowhere to go, so the stand-in here does the same. Its
// output must survive the program's end, and the write run to its end.
class KilledInWriteEndToEnd : public KilledProgramEndToEnd {};

// True once `pid` no longer runs: gone, or a zombie whose new parent has not collected it yet.
bool processEnded(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || (stat.size() > close + 2 && stat[close + 2] == 'Z');
}

TEST_P(KilledInWriteEndToEnd, EsptoolWritesEveryImageWhoseOutputHasNoReader) {
  fake.set("PROGRESS_DELAY_MS", "250")
      .set("PROGRESS_DELAY_COMMAND", "write_flash")
      .set("STOP_ON_OUTPUT_ERROR", "1");
  // In the middle of the write: the bootloader's first byte is on the board.
  runAndKillWhen([this] {
    std::ifstream in(fake.flashPath(), std::ios::binary);
    return calledWith("write_flash") && in.get() == 0xE9;
  });

  const std::vector<json> calls = fake.callRecords();
  ASSERT_FALSE(calls.empty());
  ASSERT_NE(calls.back().dump().find("write_flash"), std::string::npos) << calls.back().dump();
  const pid_t writer = calls.back().at("pid").get<pid_t>();
  EXPECT_TRUE(waitFor([writer] { return processEnded(writer); })) << "esptool never ended";
  ::kill(writer, SIGKILL);

  const std::string flash = readFile(fake.flashPath());
  for (const Image& image : s3Images()) {
    const std::string written = asWritten(image);
    EXPECT_TRUE(flash.substr(image.offset, written.size()) == written)
        << image.asset << " was not written whole";
  }
  // Nothing of esptool's output is left on the disk.
  for (const auto& entry : fs::directory_iterator(tmp / "tmp")) {
    EXPECT_EQ(entry.path().filename().string().rfind("ordelt-output-", 0), std::string::npos)
        << entry.path();
  }
}

const StopCase kKilledInWriteCases[] = {{"SigkillInWrite", Phase::kWrite, Stop::kSigint, true}};

INSTANTIATE_TEST_SUITE_P(Cases, KilledInWriteEndToEnd, ::testing::ValuesIn(kKilledInWriteCases),
                         [](const ::testing::TestParamInfo<StopCase>& param) {
                           return std::string(param.param.name);
                         });

} // namespace
} // namespace ordelt
