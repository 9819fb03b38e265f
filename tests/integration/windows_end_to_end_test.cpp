// The Windows program, run under Wine, against the Linux program for the same scenarios: erase,
// diagnose, flash, a failing flash and the support archive through the command line, each program
// with its own esptool stand-in (the same program built for each system) and its own virtual board
// playing the same boot log, the release served on loopback. Exit codes, standard output and
// standard error, the records each run leaves and the stand-ins' calls and flash must be the same,
// time stamps, the records' folder and the port's name aside.
//
// The Windows program as a window: it lives while its page's event stream is open or comes back
// after a reload, and ends once the stream has gone. Ended from outside in the middle of a flash,
// it leaves the esptool that writes running to the end of its write.
//
// The update of the Windows program, through its page's bridge on loopback: it picks the Windows
// installer of a newer release and saves it in the user's Downloads folder with its digest
// checked, and saves nothing whose digest does not match.
//
// The same command lines typed in cmd.exe: it runs ordelt-tool.com, waits for it and gets its
// exit code (0, 1, 2), the console showing what the Linux program prints.
//
// Runs where ORDELT_WINDOWS_BUILD names a Windows build tree with WINEPREFIX set and Wine's server
// running (scripts/wine-ctest --host); skipped anywhere else. The Windows program keeps its
// records and downloads in the prefix's one user's folders, which every test of this file
// shares: run them one at a time.

#include "device/image_header.hpp"
#include "engine/manifest.hpp"
#include "platform/process.hpp"
#include "shell/loopback/page_presence.hpp"
#include "support/esp_image.hpp"
#include "support/release_server.hpp"
#include "support/run_tool.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_board.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <httplib.h>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <set>
#include <signal.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ordelt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::ReleaseServer;
using testing::TempDir;
using testing::ToolRun;
using testing::VirtualBoard;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// "Z:\tmp\x\esptool.exe" for /tmp/x/esptool.exe: Wine's drive for the whole Linux file tree.
std::string windowsPath(const std::string& path) {
  std::string out = "Z:" + path;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

struct Scenario {
  const char* name;
  std::vector<std::string> args; // "{port}" stands for the board's port of each system
  std::map<std::string, std::string> standIn;
  int exitCode;
};

void PrintTo(const Scenario& scenario, std::ostream* out) {
  *out << scenario.name;
}

std::string scenarioName(const ::testing::TestParamInfo<Scenario>& info) {
  return info.param.name;
}

// What one program did: how it ended and what it left.
struct Outcome {
  ToolRun run;
  std::map<std::string, std::string> files; // every new file under the records' folder, by
                                            // normalised relative name, normalised if text
  std::vector<json> calls;                  // the stand-in's calls, normalised
  std::string flash;                        // the stand-in's flash afterwards
};

// One system's side of the comparison.
struct Side {
  std::string name;        // "linux" or "windows"
  std::string recordsRoot; // the records' folder on this machine's file system
  std::string rootShown;   // the same folder as the program writes it, with "/" as separator
  std::string port;        // the port as the program is given it
  std::string standInDir;  // the stand-in's folder on this machine's file system
  std::string standInShown;
  bool backslashes = false; // the program writes paths with "\" (escaped "\\" in JSON)
};

// Time stamps in every form the records use: 2026-12-17T15:41:59Z, 2026-12-17 15:41:59,
// 2026-12-17_15-41-59.
const RE2& timeStamps() {
  static const RE2 re(R"(\d{4}-\d{2}-\d{2}[T _]\d{2}[:-]\d{2}[:-]\d{2}(\.\d+)?Z?)");
  return re;
}

std::string normalise(const Side& side, std::string text) {
  if (side.backslashes) {
    replaceAll(text, "\\\\", "/");
    replaceAll(text, "\\", "/");
  }
  replaceAll(text, side.rootShown, "<records>");
  replaceAll(text, side.standInShown, "<esptool>");
  replaceAll(text, side.port, "<port>");
  RE2::GlobalReplace(&text, timeStamps(), "<time>");
  return text;
}

// The prefix's user, whose folders the Windows program uses.
std::string wineUser(const std::string& prefix) {
  std::string user;
  for (const auto& entry : fs::directory_iterator(prefix + "/drive_c/users")) {
    const std::string name = entry.path().filename().string();
    if (name != "Public" && entry.is_directory() && !entry.is_symlink()) user = name;
  }
  return user;
}

// Wine's loader: ORDELT_WINE64 (scripts/wine-ctest sets it), else Debian's place for it.
std::string wine64Program() {
  const std::string configured = env("ORDELT_WINE64");
  return configured.empty() ? "/usr/lib/wine/wine64" : configured;
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Every entry below `dir`, by relative name.
std::set<std::string> entriesOf(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.insert(fs::relative(it->path(), dir).generic_string());
  }
  return out;
}

// Removes, once it ends, whatever has come into `dir` since it was made.
class NewEntriesRemoved {
 public:
  explicit NewEntriesRemoved(std::string dir) : dir_(std::move(dir)), before_(entriesOf(dir_)) {}
  ~NewEntriesRemoved() {
    std::error_code ignored;
    for (const std::string& entry : entriesOf(dir_)) {
      if (before_.count(entry) == 0) fs::remove_all(fs::path(dir_) / entry, ignored);
    }
  }
  NewEntriesRemoved(const NewEntriesRemoved&) = delete;
  NewEntriesRemoved& operator=(const NewEntriesRemoved&) = delete;

 private:
  std::string dir_;
  std::set<std::string> before_;
};

// The ESP32-S3 target's three images of the shipped manifest, by asset name.
const std::map<std::string, std::string>& releaseImages() {
  static const std::map<std::string, std::string> all = {
      {"bootloader_s3.bin", testing::espImage(testing::EspImageLayout()
                                                  .header(0x02, 0x20)
                                                  .withSegments({std::string(9000, '\x42'),
                                                                 std::string(3001, '\x17')}))},
      {"partitions_s3.bin", std::string(3072, '\xAA')},
      {"firmware_s3.bin",
       testing::espImage(testing::EspImageLayout().withSegments({std::string(70000, 'F')}))},
  };
  return all;
}

// The release of the shipped manifest's firmware version with releaseImages() as its assets,
// served on loopback.
std::unique_ptr<ReleaseServer> serveFirmwareRelease(const std::string& dir) {
  return std::make_unique<ReleaseServer>(
      dir, testing::firmwareReleaseRoutes({releaseImages().begin(), releaseImages().end()}));
}

// A virtual board playing a boot log, which the Windows program finds as `com` of the prefix:
// Wine looks "COMn" up as dosdevices/comn. The name goes with the board.
class ComBoard {
 public:
  ComBoard(const std::string& dir, const std::string& prefix, std::string com,
           const std::string& name)
      : com_(std::move(com)),
        // A session of its own keeps Wine's server, which has no terminal, from taking the
        // board's pseudo-terminal as its controlling one.
        board_(dir, R"({"steps": [{"boot": true}], "own_terminal": true})", name),
        link_(prefix + "/dosdevices/" + lowered(com_)) {
    if (!board_.ready()) return;
    std::error_code ignored;
    fs::remove(link_, ignored);
    fs::create_symlink(board_.port(), link_);
  }
  ~ComBoard() {
    std::error_code ignored;
    fs::remove(link_, ignored);
  }
  ComBoard(const ComBoard&) = delete;
  ComBoard& operator=(const ComBoard&) = delete;

  bool ready() const { return board_.ready(); }
  std::string startError() const { return board_.startError(); }
  const std::string& com() const { return com_; }

 private:
  std::string com_;
  VirtualBoard board_;
  std::string link_;
};

// The stand-in of esptool built for one system, placed in `dir` as "esptool" (".exe" for the
// Windows one from `windowsBuild`), its flash, call log and `extra` settings beside it; returns
// the path its program is given.
std::string placeStandIn(const std::string& dir, const std::string& windowsBuild,
                         const std::map<std::string, std::string>& extra) {
  const bool onWindows = !windowsBuild.empty();
  const std::string program = dir + (onWindows ? "/esptool.exe" : "/esptool");
  const std::string built = onWindows ? windowsBuild + "/tests/ordelt-fake-esptool.exe"
                                      : std::string(ORDELT_FAKE_ESPTOOL);
  fs::copy_file(built, program, fs::copy_options::overwrite_existing);
  auto shown = [&](const std::string& path) { return onWindows ? windowsPath(path) : path; };
  json settings = {{"FLASH", shown(dir + "/flash.bin")}, {"LOG", shown(dir + "/calls.jsonl")}};
  for (const auto& [key, value] : extra)
    settings[key] = value;
  testing::writeText(dir + "/esptool.json", settings.dump(2) + "\n");
  return shown(program);
}

class WindowsEndToEnd : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    windowsBuild = env("ORDELT_WINDOWS_BUILD");
    if (windowsBuild.empty()) {
      GTEST_SKIP()
          << "ORDELT_WINDOWS_BUILD names no Windows build tree (scripts/wine-ctest --host)";
    }
    const std::string prefix = env("WINEPREFIX");
    ASSERT_FALSE(prefix.empty()) << "WINEPREFIX is not set";

    server = serveFirmwareRelease(tmp.path());
    ASSERT_TRUE(server->started()) << server->startError();
    // Two boards with the same console: a port another program has closed is left at rate 0,
    // which Wine's GetCommState refuses.
    linuxBoard = std::make_unique<VirtualBoard>(
        tmp.path(), R"({"steps": [{"boot": true}], "own_terminal": true})", "ttyLINUX");
    ASSERT_TRUE(linuxBoard->ready()) << linuxBoard->startError();
    windowsBoard = std::make_unique<ComBoard>(tmp.path(), prefix, "COM59", "ttyWINDOWS");
    ASSERT_TRUE(windowsBoard->ready()) << windowsBoard->startError();

    fs::create_directories(tmp / "linux");
    fs::create_directories(tmp / "windows");
    linuxSide.name = "linux";
    linuxSide.recordsRoot = tmp / "linux/config/Ordelt Tool/diagnostics";
    linuxSide.rootShown = linuxSide.recordsRoot;
    linuxSide.port = linuxBoard->port();
    linuxSide.standInDir = tmp / "linux";
    linuxSide.standInShown = linuxSide.standInDir;

    windowsSide.name = "windows";
    const std::string user = wineUser(prefix);
    ASSERT_FALSE(user.empty()) << "no user's folder in " << prefix << "/drive_c/users";
    windowsSide.recordsRoot =
        prefix + "/drive_c/users/" + user + "/AppData/Roaming/Ordelt Tool/diagnostics";
    windowsSide.rootShown = "C:/users/" + user + "/AppData/Roaming/Ordelt Tool/diagnostics";
    windowsSide.port = windowsBoard->com();
    windowsSide.standInDir = tmp / "windows";
    windowsSide.standInShown = "Z:" + windowsSide.standInDir;
    windowsSide.backslashes = true;
  }

  // The files of `dir` (recursively) by normalised name; ZIP archives are unpacked and their
  // members listed under the archive's name.
  void collect(const Side& side, const std::string& dir, const std::string& prefix,
               const std::set<std::string>& before, Outcome& into) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      const std::string rel = fs::relative(it->path(), dir).generic_string();
      if (before.count(rel) != 0) continue;
      const std::string name = prefix + normalise(side, rel);
      if (it->path().extension() == ".zip") {
        const std::string unpacked = tmp / (side.name + "-unpacked");
        fs::remove_all(unpacked, ec);
        const ToolRun unzip = testing::runTool(
            testing::pythonInterpreter(), {"-m", "zipfile", "-e", it->path().string(), unpacked});
        ASSERT_EQ(unzip.exitCode, 0) << unzip.err;
        into.files[name] = "<zip>";
        collect(side, unpacked, name + "!", {}, into);
      } else if (it->path().extension() == ".bin") {
        into.files[name] = testing::readFile(it->path().string());
      } else {
        into.files[name] = normalise(side, testing::readFile(it->path().string()));
      }
    }
  }

  Outcome runOn(const Side& side, const Scenario& scenario) {
    Outcome outcome;
    const std::string esptool =
        placeStandIn(side.standInDir, side.name == "windows" ? windowsBuild : "", scenario.standIn);
    std::vector<std::string> args;
    for (const std::string& arg : scenario.args)
      args.push_back(arg == "{port}" ? side.port : arg);
    const std::set<std::string> before = entriesOf(side.recordsRoot);
    testing::EnvOverrides environment = {
        {"ORDELT_ESPTOOL", esptool}, {"ORDELT_GITHUB_API_URL", server->base()}, {"no_proxy", "*"}};
    if (side.name == "windows" && throughCmd) {
      // As typed in cmd.exe, by its name alone, with the exit code cmd saw after it: delayed
      // expansion (/v:on) reads !ERRORLEVEL! once the program has ended.
      std::string line = "cd /d " + windowsPath(windowsBuild) + " & ordelt-tool";
      for (const std::string& arg : args) {
        EXPECT_EQ(arg.find_first_of(" \"&|<>^%!"), std::string::npos) << arg;
        line += " " + arg;
      }
      line += " & echo !ERRORLEVEL!";
      environment.push_back({"WINEDEBUG", "-all"});
      outcome.run =
          testing::runTool(wine64Program(), {"cmd", "/v:on", "/c", line}, environment, 180s);
    } else if (side.name == "windows") {
      // What a technician types runs the console's program, ordelt-tool.com.
      args.insert(args.begin(), windowsBuild + "/ordelt-tool.com");
      environment.push_back({"WINEDEBUG", "-all"});
      outcome.run = testing::runTool(wine64Program(), args, environment, 180s);
    } else {
      environment.push_back({"HOME", tmp / "linux/home"});
      environment.push_back({"XDG_CONFIG_HOME", tmp / "linux/config"});
      environment.push_back({"TMPDIR", tmp.path()});
      outcome.run = testing::runTool(ORDELT_TOOL_BINARY, args, environment, 120s);
    }
    outcome.run.out = normalise(side, outcome.run.out);
    outcome.run.err = normalise(side, outcome.run.err);
    collect(side, side.recordsRoot, "", before, outcome);

    std::istringstream calls(testing::readFile(side.standInDir + "/calls.jsonl"));
    for (std::string line; std::getline(calls, line);) {
      if (line.empty()) continue;
      const json record = json::parse(line);
      json call = json::array();
      for (const auto& arg : record.at("args"))
        call.push_back(normalise(side, arg.get<std::string>()));
      // Python's text settings travel with each call: on Windows esptool otherwise writes in
      // the ANSI code page.
      for (const char* name : {"python_utf8", "python_io_encoding", "python_unbuffered"})
        call.push_back(record.at(name));
      outcome.calls.push_back(call);
    }
    outcome.flash = testing::readFile(side.standInDir + "/flash.bin");
    return outcome;
  }

  // Python's text settings as both programs give them when the user set none.
  testing::ScopedEnv noUtf8{"PYTHONUTF8", nullptr};
  testing::ScopedEnv noEncoding{"PYTHONIOENCODING", nullptr};
  testing::ScopedEnv noBuffering{"PYTHONUNBUFFERED", nullptr};
  TempDir tmp;
  std::string windowsBuild;
  std::unique_ptr<ReleaseServer> server;
  std::unique_ptr<VirtualBoard> linuxBoard;
  std::unique_ptr<ComBoard> windowsBoard;
  Side linuxSide;
  Side windowsSide;
  bool throughCmd = false; // the Windows program started by cmd.exe, as a technician types it
};

TEST_P(WindowsEndToEnd, SameOutcomeAsTheLinuxProgram) {
  const Scenario& scenario = GetParam();
  const Outcome onLinux = runOn(linuxSide, scenario);
  const Outcome onWindows = runOn(windowsSide, scenario);
  ASSERT_FALSE(onLinux.run.timedOut);
  ASSERT_FALSE(onWindows.run.timedOut);
  EXPECT_EQ(onLinux.run.exitCode, scenario.exitCode) << onLinux.run.out << onLinux.run.err;
  EXPECT_EQ(onWindows.run.exitCode, scenario.exitCode) << onWindows.run.out << onWindows.run.err;
  EXPECT_EQ(onWindows.run.out, onLinux.run.out);
  EXPECT_EQ(onWindows.run.err, onLinux.run.err);
  EXPECT_EQ(onWindows.calls, onLinux.calls);
  for (const json& call : onWindows.calls) {
    ASSERT_GE(call.size(), 3u);
    EXPECT_EQ(json(std::vector<json>(call.end() - 3, call.end())), json({"1", "utf-8", "1"}))
        << call.dump();
  }
  EXPECT_TRUE(onWindows.flash == onLinux.flash) << "the boards' flash differ";

  // The same files with the same contents, but for what says which system and compiler made
  // them.
  std::vector<std::string> linuxNames;
  std::vector<std::string> windowsNames;
  for (const auto& [name, content] : onLinux.files)
    linuxNames.push_back(name);
  for (const auto& [name, content] : onWindows.files)
    windowsNames.push_back(name);
  ASSERT_EQ(windowsNames, linuxNames);
  ASSERT_FALSE(linuxNames.empty());
  static const RE2 buildFields(R"lit("(operatingSystem|goVersion)": "[^"]*")lit");
  auto withoutBuild = [](std::string text) {
    RE2::GlobalReplace(&text, buildFields, R"("\1": <build>)");
    return text;
  };
  for (const auto& [name, linuxContent] : onLinux.files) {
    SCOPED_TRACE(name);
    std::string windowsContent = onWindows.files.at(name);
    if (name.ends_with("session.json")) {
      EXPECT_NE(windowsContent.find("\"operatingSystem\": \"windows\""), std::string::npos);
      EXPECT_NE(linuxContent.find("\"operatingSystem\": \"linux\""), std::string::npos);
      EXPECT_EQ(withoutBuild(windowsContent), withoutBuild(linuxContent));
    } else {
      EXPECT_EQ(windowsContent, linuxContent);
    }
  }
}

// The command line typed in cmd.exe: cmd runs ordelt-tool.com, waits for it and gets its exit
// code, and the console shows the bytes the Linux program prints.
class WindowsConsole : public WindowsEndToEnd {};

TEST_P(WindowsConsole, CmdWaitsForTheProgramAndGetsItsExitCode) {
  const Scenario& scenario = GetParam();
  const Outcome onLinux = runOn(linuxSide, scenario);
  throughCmd = true;
  const Outcome onWindows = runOn(windowsSide, scenario);
  ASSERT_FALSE(onLinux.run.timedOut);
  ASSERT_FALSE(onWindows.run.timedOut);
  EXPECT_EQ(onLinux.run.exitCode, scenario.exitCode) << onLinux.run.out << onLinux.run.err;
  // cmd ends with the code it last saw, which the echo leaves as it is.
  EXPECT_EQ(onWindows.run.exitCode, scenario.exitCode) << onWindows.run.out << onWindows.run.err;
  EXPECT_EQ(onWindows.run.out, onLinux.run.out + std::to_string(scenario.exitCode) + "\r\n");
  EXPECT_EQ(onWindows.run.err, onLinux.run.err);
}

// The Windows program started under Wine with its page served on loopback, read up to the
// address it prints.
class WindowsProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    windowsBuild = env("ORDELT_WINDOWS_BUILD");
    if (windowsBuild.empty()) {
      GTEST_SKIP() << "ORDELT_WINDOWS_BUILD names no Windows build tree (scripts/wine-ctest "
                      "--host)";
    }
    prefix = env("WINEPREFIX");
    ASSERT_FALSE(prefix.empty()) << "WINEPREFIX is not set";
    user = wineUser(prefix);
    ASSERT_FALSE(user.empty()) << "no user's folder in " << prefix << "/drive_c/users";
  }

  void TearDown() override {
    if (program) (void)program->terminate();
  }

  // Starts the Windows program with `environment` added and waits for the address it prints,
  // which carries the run's token.
  void startProgram(const EnvironmentEntries& environment) {
    EnvironmentEntries all = environment;
    all.push_back({"WINEDEBUG", "-all"});
    Result<std::unique_ptr<ChildProcess>> started =
        ChildProcess::start(wine64Program(), {windowsBuild + "/ordelt-tool.exe"}, all);
    ASSERT_TRUE(started) << started.error().text();
    program = std::move(*started);
    static const RE2 address(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-zA-Z_-]+)\r?\n)");
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!RE2::PartialMatch(output, address, &port, &token)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no address printed: " << output;
      ASSERT_TRUE(readMore()) << "the program ended: " << output;
    }
  }

  // Adds what the program printed next to `output`, waiting up to 200 ms for it; false once the
  // program has ended (or its output cannot be read, which fails the test).
  bool readMore() {
    char buffer[4096];
    Result<ProcessRead> read = program->read(buffer, sizeof buffer, 200);
    EXPECT_TRUE(read) << read.error().text();
    if (!read) return false;
    output.append(buffer, read->bytes);
    return !read->ended;
  }

  // One call of the page's bridge, with `args` unless null; the reply as JSON.
  json call(int id, const std::string& method, const json& args = nullptr) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60, 0);
    json request = {{"id", id}, {"method", method}};
    if (!args.is_null()) request["args"] = args;
    const auto reply = client.Post("/bridge/call", {{"X-Ordelt-Token", token}}, request.dump(),
                                   "application/json");
    if (!reply) return {{"transport", httplib::to_string(reply.error())}};
    return json::parse(reply->body, nullptr, false);
  }

  TempDir tmp;
  std::string windowsBuild;
  std::string prefix;
  std::string user;
  std::unique_ptr<ChildProcess> program;
  std::string output; // what the program printed up to its address
  int port = 0;
  std::string token;
};

class WindowsUpdate : public WindowsProgramTest {
 protected:
  static constexpr const char* kLatestPath = "/repos/" ORDELT_RELEASE_REPOSITORY "/releases/latest";
  static constexpr const char* kInstaller = "Ordelt-Tool-windows-amd64.exe";
  static constexpr const char* kInstallerBytes = "MZ a verified Windows installer";

  void SetUp() override {
    WindowsProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    saved = prefix + "/drive_c/users/" + user + "/Downloads/" + kInstaller;
    savedShown = "C:\\users\\" + user + "\\Downloads\\" + kInstaller;
    std::error_code ignored;
    fs::remove(saved, ignored);
  }

  void TearDown() override {
    WindowsProgramTest::TearDown();
    std::error_code ignored;
    if (!saved.empty()) fs::remove(saved, ignored);
  }

  void startProgram() {
    WindowsProgramTest::startProgram({{"ORDELT_UI_LISTEN", "127.0.0.1:0"},
                                      {"ORDELT_GITHUB_API_URL", server->base()},
                                      {"no_proxy", "*"}});
  }

  // A release v9.0.0 whose assets are the Linux package and the Windows installer, the latter
  // published with `digest`.
  void serveRelease(const std::string& digest) {
    ReleaseServer::Routes routes = json::object();
    json assets = json::array();
    for (const char* name : {"Ordelt-Tool-linux-amd64.deb", kInstaller}) {
      const std::string path = std::string("/download/") + name;
      assets.push_back(
          {{"name", name},
           {"digest", name == std::string(kInstaller) ? digest : "sha256:{sha256:" + path + "}"},
           {"browser_download_url", "{base}" + path}});
      routes[path] = ReleaseServer::text(name == std::string(kInstaller) ? kInstallerBytes
                                                                         : "a Linux package");
    }
    routes[kLatestPath] = ReleaseServer::json(
        {{"tag_name", "v9.0.0"}, {"html_url", "{base}/release"}, {"assets", assets}});
    server = std::make_unique<ReleaseServer>(tmp.path(), routes);
    ASSERT_TRUE(server->started()) << server->startError();
  }

  std::string saved;      // where the installer lands, on this machine's file system
  std::string savedShown; // the same as the program names it
  std::unique_ptr<ReleaseServer> server;
};

TEST_F(WindowsUpdate, SavesTheWindowsInstallerWithItsDigestChecked) {
  serveRelease("sha256:{sha256:/download/Ordelt-Tool-windows-amd64.exe}");
  startProgram();

  const json check = call(1, "CheckForUpdate");
  ASSERT_EQ(check.value("ok", false), true) << check.dump();
  EXPECT_EQ(check["result"].value("available", false), true) << check.dump();
  EXPECT_EQ(check["result"].value("assetName", ""), kInstaller) << check.dump();

  const json download = call(2, "DownloadUpdate");
  ASSERT_EQ(download.value("ok", false), true) << download.dump();
  EXPECT_EQ(download.value("result", ""), savedShown) << download.dump();
  EXPECT_EQ(testing::readFile(saved), kInstallerBytes);
}

TEST_F(WindowsUpdate, SavesNothingWhoseDigestDoesNotMatch) {
  serveRelease("sha256:" + std::string(64, '0'));
  startProgram();

  const json download = call(1, "DownloadUpdate");
  EXPECT_EQ(download.value("ok", true), false) << download.dump();
  EXPECT_EQ(download.value("error", ""), "SHA-256 обновления не совпал с digest GitHub Release")
      << download.dump();
  EXPECT_FALSE(fs::exists(saved));
  EXPECT_FALSE(fs::exists(saved + ".download"));
}

// The Windows program started as a technician starts it, without --cli: it serves its page and
// lives as long as the page does, which a client of the event stream stands in for here. No
// browser opens: Wine has no Edge, and the default browser's start finds none (BROWSER).
class WindowsWindow : public WindowsProgramTest {
 protected:
  // The page's event stream, open as the page holds it until close().
  class Page {
   public:
    Page(int port, const std::string& token) : client_("127.0.0.1", port) {
      client_.set_read_timeout(60, 0);
      reader_ = std::jthread([this, token] {
        client_.Get("/bridge/events?token=" + token, [this](const char*, std::size_t) {
          opened_ = true;
          return true;
        });
        opened_ = true; // refused or cut: the wait below ends either way
      });
      while (!opened_)
        std::this_thread::sleep_for(10ms);
    }
    ~Page() { close(); }
    void close() {
      client_.stop();
      if (reader_.joinable()) reader_.join();
    }

   private:
    httplib::Client client_;
    std::atomic<bool> opened_{false};
    std::jthread reader_;
  };

  void TearDown() override {
    WindowsProgramTest::TearDown();
    if (ended.valid()) ended.wait();
  }

  // No browser can open: Wine's default browser is the Linux one, and there is none.
  inline static const EnvironmentEntries kWindowEnvironment = {
      {"BROWSER", "/bin/false"}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};

  static std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
      ++count;
    return count;
  }

  // The program as a window, with `environment` added; `ended` tells its end.
  void startWindow(const EnvironmentEntries& environment = {}) {
    EnvironmentEntries all = kWindowEnvironment;
    all.insert(all.end(), environment.begin(), environment.end());
    startProgram(all);
    if (HasFatalFailure()) return;
    ended = std::async(std::launch::async, [this] { return program->wait(); });
  }

  bool runningAfter(std::chrono::milliseconds time) {
    return ended.wait_for(time) == std::future_status::timeout;
  }

  // The processes of this machine whose command line holds `path`, as a Linux path or as Wine's
  // Z: path of it, letters compared without case: Wine shows a Windows program's command line as
  // the program was started, under either name.
  static std::vector<pid_t> processesOf(const std::string& path) {
    const std::string linuxForm = lowered(path);
    const std::string windowsForm = lowered(windowsPath(path));
    std::vector<pid_t> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string command = lowered(testing::readFile(it->path() / "cmdline"));
      if (command.find(linuxForm) != std::string::npos ||
          command.find(windowsForm) != std::string::npos) {
        found.push_back(static_cast<pid_t>(std::stol(name)));
      }
    }
    return found;
  }

  std::future<Status> ended;
};

TEST_F(WindowsWindow, EndsOnceThePageHasGone) {
  startWindow();
  EXPECT_TRUE(runningAfter(2s)) << "ended before the page came: " << output;
  Page page(port, token);
  EXPECT_TRUE(runningAfter(1s)) << "ended with the page open";
  page.close();
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready) << "still running without the page";
  const Status status = ended.get();
  EXPECT_FALSE(status) << status->text();
}

TEST_F(WindowsWindow, ASecondStartOpensAPageOfTheRunningProgram) {
  startProgram(kWindowEnvironment);
  ASSERT_FALSE(HasFatalFailure());
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/?token=" + token;
  auto page = std::make_unique<Page>(port, token);

  EnvironmentEntries environment = kWindowEnvironment;
  environment.push_back({"WINEDEBUG", "-all"});
  const ToolRun second =
      testing::runTool(wine64Program(), {windowsBuild + "/ordelt-tool.exe"}, environment, 120s);
  EXPECT_FALSE(second.timedOut);
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(second.out, "") << "the second start served a page of its own";

  // The running program opened its page once more, which it tells by its address.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (countOf(output, url + "\n") < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no second page: " << output;
    ASSERT_TRUE(readMore()) << "the program ended: " << output;
  }

  // It still ends with its last page.
  page.reset();
  while (readMore()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "still running without the page";
  }
  const Status status = program->wait();
  EXPECT_FALSE(status) << status->text();
  program.reset();
}

TEST_F(WindowsWindow, AReloadKeepsItRunning) {
  startWindow();
  Page(port, token).close();  // the reload closes the page's stream...
  Page reloaded(port, token); // ...and opens the next
  EXPECT_TRUE(runningAfter(kPageGoneGrace + 2s)) << "ended although the page came back";
  reloaded.close();
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready) << "still running without the page";
  const Status status = ended.get();
  EXPECT_FALSE(status) << status->text();
}

// Windows ends a program regardless of what it is doing (its console closed, the session's end,
// the task manager): ended so in the middle of a flash started from its page, the esptool that
// writes runs on to the end of its write, and nothing of the program stays behind.
TEST_F(WindowsWindow, AWriteRunsToItsEndWhenTheProgramIsEnded) {
  const std::unique_ptr<ReleaseServer> server = serveFirmwareRelease(tmp.path());
  ASSERT_TRUE(server->started()) << server->startError();
  const ComBoard board(tmp.path(), prefix, "COM58", "ttyWINDOW");
  ASSERT_TRUE(board.ready()) << board.startError();
  const std::string standInDir = tmp / "esptool";
  fs::create_directories(standInDir);
  // Each of the write's seven progress steps waits, so that the write is met in its middle; a
  // write that fails ends the stand-in as it ends Python's esptool, so a progress line with
  // nowhere to go after the program's end would cut the write.
  const std::string esptool = placeStandIn(standInDir, windowsBuild,
                                           {{"PROGRESS_DELAY_MS", "500"},
                                            {"PROGRESS_DELAY_COMMAND", "write_flash"},
                                            {"STOP_ON_OUTPUT_ERROR", "1"}});
  // The ended program leaves its session's records and the mark of its cut flash for its next
  // start to complete; they go with this test, since the prefix's other tests compare the
  // records of their own runs only.
  const NewEntriesRemoved leftRecords(prefix + "/drive_c/users/" + user +
                                      "/AppData/Roaming/Ordelt Tool");
  startWindow(
      {{"ORDELT_ESPTOOL", esptool}, {"ORDELT_GITHUB_API_URL", server->base()}, {"no_proxy", "*"}});
  ASSERT_FALSE(HasFatalFailure());
  Page page(port, token);
  const json request = {
      {"kind", "flash"}, {"device", board.com()}, {"confirmation", "FLASH"}, {"dryRun", false}};
  // The reply never comes: the program's end cuts the connection.
  std::future<json> reply = std::async(std::launch::async, [this, request] {
    return call(1, "RunOperation", json::array({request}));
  });

  // The write has begun once the bootloader's first byte is on the board.
  const std::string flashFile = standInDir + "/flash.bin";
  const auto writing = [&flashFile] {
    std::ifstream in(flashFile, std::ios::binary);
    return in.get() == 0xE9;
  };
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!writing()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the write never began: " << output;
    ASSERT_EQ(reply.wait_for(20ms), std::future_status::timeout)
        << "the flash ended before its write: " << reply.get().dump();
  }
  const std::string writer = standInDir + "/esptool.exe";
  ASSERT_FALSE(processesOf(writer).empty()) << "no esptool writes";

  // As Windows ends it (TerminateProcess): SIGKILL to the program's Wine process alone, which
  // Wine's server takes as that process' end, closing every handle it held, its children's
  // jobs among them. Nothing of the program runs on to end its children.
  ASSERT_FALSE(program->kill());
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready) << "the program did not end";
  EXPECT_TRUE(ended.get());
  EXPECT_FALSE(reply.get().value("ok", false));
  page.close();

  const auto writeDeadline = std::chrono::steady_clock::now() + 60s;
  while (!processesOf(writer).empty() && std::chrono::steady_clock::now() < writeDeadline)
    std::this_thread::sleep_for(50ms);
  const std::vector<pid_t> left = processesOf(writer);
  for (const pid_t pid : left)
    ::kill(pid, SIGKILL);
  EXPECT_TRUE(left.empty()) << "esptool still runs after a minute";
  EXPECT_TRUE(processesOf(windowsBuild + "/ordelt-tool.exe").empty()) << "the program runs on";

  // Every image of the target whole at its offset, the bootloader's header set for the target,
  // as esptool leaves them once its write has ended.
  const Result<FirmwareManifest> manifest = loadBundledManifest();
  ASSERT_TRUE(manifest) << manifest.error().text();
  const auto target = std::find_if(manifest->targets.begin(), manifest->targets.end(),
                                   [](const FirmwareTarget& t) { return t.chip == "esp32s3"; });
  ASSERT_NE(target, manifest->targets.end());
  const std::string flash = testing::readFile(flashFile);
  for (const FirmwareImage& image : target->images) {
    const std::uint64_t offset = std::stoull(image.offset, nullptr, 0);
    const std::string written = imageAsWritten(releaseImages().at(image.asset), target->chip,
                                               offset, target->writeArguments, "16MB");
    EXPECT_TRUE(flash.substr(offset, written.size()) == written)
        << image.asset << " was not written whole";
  }
  // The write was the last of esptool's calls: the program ended in it.
  std::istringstream calls(testing::readFile(standInDir + "/calls.jsonl"));
  std::vector<std::string> commands;
  for (std::string line; std::getline(calls, line);) {
    if (!line.empty()) commands.push_back(json::parse(line).at("args").dump());
  }
  ASSERT_FALSE(commands.empty());
  EXPECT_NE(commands.back().find("\"write_flash\""), std::string::npos) << commands.back();
}

const std::vector<std::string> kErase = {"--cli",  "--operation", "erase", "--port",
                                         "{port}", "--confirm",   "ERASE"};
const std::vector<std::string> kFlash = {"--cli",  "--operation", "flash", "--port",
                                         "{port}", "--confirm",   "FLASH"};

INSTANTIATE_TEST_SUITE_P(
    Scenarios, WindowsEndToEnd,
    ::testing::Values(
        Scenario{"Erase", kErase, {}, 0},
        Scenario{
            "EraseAsJson",
            {"--cli", "--operation", "erase", "--port", "{port}", "--confirm", "ERASE", "--json"},
            {},
            0},
        Scenario{"Diagnose", {"--cli", "--operation", "diagnose", "--port", "{port}"}, {}, 0},
        Scenario{"Flash", kFlash, {}, 0},
        Scenario{
            "FlashWithoutAnswer", kFlash, {{"EXIT_CODE", "2"}, {"FAIL_COMMAND", "chip_id"}}, 1},
        Scenario{"Support", {"--cli", "--operation", "support"}, {}, 0}),
    scenarioName);

INSTANTIATE_TEST_SUITE_P(
    Scenarios, WindowsConsole,
    ::testing::Values(
        Scenario{"DryRun",
                 {"--cli", "--operation", "erase", "--port", "{port}", "--confirm", "ERASE",
                  "--dry-run"},
                 {},
                 0},
        Scenario{"UsageError", {"--cli", "--operation", "nonsense"}, {}, 2},
        Scenario{"FailingFlash", kFlash, {{"EXIT_CODE", "2"}, {"FAIL_COMMAND", "chip_id"}}, 1}),
    scenarioName);

} // namespace
} // namespace ordelt
