// The launcher that a Windows build without an esptool of its own carries
// (resources/windows/esptool_launcher.cpp): esptool found on PATH, through Python's launcher and
// in the places where pip, pipx, ESP-IDF, PlatformIO and the Arduino ESP32 core keep it, each a
// copy of the stand-in ordelt-print-args under a PATH, profile and application-data folders of
// the test's own; the arguments and the exit code as esptool has them; the message when there is
// none; and esptool ended together with the launcher. The Linux launcher's cases are in
// esptool_launcher_test.cpp.

#include "platform/dirs.hpp"
#include "platform/process.hpp"
#include "support/child_run.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <windows.h>

namespace ordelt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildRun;
using testing::readChildToEnd;
using testing::TempDir;

// The tests compare the launcher's whole output with this text, so wording, order of places and
// the final newline all have to match the launcher's message exactly. The %NAME% parts are literal
// text, not expanded, which is why one constant serves both with and without profile folders.
const std::string kNotFound =
    "esptool не установлен: его нет ни в PATH, ни у Python (py -m esptool, python -m esptool), ни "
    "в %APPDATA%\\Python\\Python3*\\Scripts (pip --user), "
    "%LOCALAPPDATA%\\Programs\\Python\\Python3*\\Scripts (Python с python.org для пользователя), "
    "%LOCALAPPDATA%\\Packages\\PythonSoftwareFoundation.Python.3*\\LocalCache\\local-packages\\"
    "Python3*\\Scripts (Python из Microsoft Store), %USERPROFILE%\\.local\\bin (pipx), "
    "%IDF_TOOLS_PATH%\\python_env\\*\\Scripts, %USERPROFILE%\\.espressif\\python_env\\*\\Scripts "
    "(ESP-IDF), "
    "%USERPROFILE%\\.platformio\\packages\\tool-esptoolpy (PlatformIO), "
    "%LOCALAPPDATA%\\Arduino15\\packages\\esp32\\tools\\esptool_py\\* (Arduino ESP32). "
    "Установите Python (python.org) и esptool командой «pip install esptool» и повторите\n";

fs::path testsDir() {
  return fs::path(executablePath().value()).parent_path();
}

// The launcher's world: a PATH folder, a profile (USERPROFILE), APPDATA, LOCALAPPDATA and
// IDF_TOOLS_PATH of the test's own. Paths in cases name them as {PATH}, {PROFILE}, {APPDATA},
// {LOCAL} and {IDF}.
class WindowsLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const fs::path& dir : {bin, profile, appData, localAppData, idfTools})
      fs::create_directories(dir);
  }

  // Turns a case's path into a real one: {PATH}\esptool.exe becomes the test's bin folder followed
  // by \esptool.exe. It is used on the files to install and on the expected output alike, so both
  // sides of a comparison name the same temporary folder. Text without a token comes back
  // unchanged.
  std::string expand(std::string text) const {
    const std::pair<std::string, fs::path> roots[] = {{"{PATH}", bin},
                                                      {"{PROFILE}", profile},
                                                      {"{APPDATA}", appData},
                                                      {"{LOCAL}", localAppData},
                                                      {"{IDF}", idfTools}};
    for (const auto& [token, root] : roots) {
      // Each search starts again from the beginning and ends when the token is gone, so a root
      // path must not contain its own token.
      for (std::size_t at; (at = text.find(token)) != std::string::npos;)
        text.replace(at, token.size(), root.string());
    }
    return text;
  }

  // The stand-in copied to `path`, exiting with `exitCode`; or, given `text`, a text file there.
  void install(const std::string& path, int exitCode = 0, const char* text = nullptr) {
    const fs::path target = expand(path);
    fs::create_directories(target.parent_path());
    // A text file has no exit code of its own: when text is given, exitCode is ignored and no
    // sidecar is written.
    if (text != nullptr) {
      std::ofstream(target, std::ios::binary) << text;
      return;
    }
    // Overwriting matters to a test that installs to the same path repeatedly, as the exit code
    // test does; without it the second copy would fail because the target exists.
    fs::copy_file(testsDir() / ORDELT_PRINT_ARGS, target, fs::copy_options::overwrite_existing);
    if (exitCode != 0) {
      fs::path sidecar = target;
      std::ofstream(sidecar.replace_extension(".exit"), std::ios::binary) << exitCode;
    }
  }

  // Starts the launcher without waiting for it. PATH names only the test's bin folder, so a Python
  // or esptool installed on the machine is not picked up from there. With withProfile false the
  // four folder variables are passed as empty strings.
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args,
                                      bool withProfile = true) {
    const std::string none;
    EnvironmentEntries environment = {
        {"PATH", bin.string()},
        {"PATHEXT", ".COM;.EXE;.BAT;.CMD;.VBS;.JS;.WS;.MSC"},
        {"USERPROFILE", withProfile ? profile.string() : none},
        {"APPDATA", withProfile ? appData.string() : none},
        {"LOCALAPPDATA", withProfile ? localAppData.string() : none},
        {"IDF_TOOLS_PATH", withProfile ? idfTools.string() : none},
    };
    const fs::path launcher = (testsDir() / ORDELT_ESPTOOL_LAUNCHER).lexically_normal();
    auto child = ChildProcess::start(launcher.string(), args, environment);
    EXPECT_TRUE(child) << child.error().text();
    // A failed start is recorded as a non-fatal failure and gives null, so callers have to check
    // the pointer before using it.
    return child ? std::move(*child) : nullptr;
  }

  // Runs the launcher to its end and collects output and exit code. After a failed start the empty
  // ChildRun lets the caller's own checks run without touching a null process.
  ChildRun launch(const std::vector<std::string>& args, bool withProfile = true) {
    std::unique_ptr<ChildProcess> child = start(args, withProfile);
    return child ? readChildToEnd(*child, 256) : ChildRun{};
  }

  // Has to stay the first member: members are initialised in declaration order, and the five paths
  // below are built from it.
  TempDir tmp;
  const fs::path bin = fs::path(tmp.path()) / "bin";
  const fs::path profile = fs::path(tmp.path()) / "profile";
  const fs::path appData = fs::path(tmp.path()) / "appdata";
  const fs::path localAppData = fs::path(tmp.path()) / "local";
  const fs::path idfTools = fs::path(tmp.path()) / "idf-tools";
};

// Where a case fills two places, the expected path shows which one wins. Where it fills several
// versions, the numbers are chosen so that comparing them as text would pick wrongly: Python39
// sorts after Python312 as text, and 4.9.1 after 4.10.0, yet 312 and 4.10.0 are expected.
TEST_F(WindowsLauncherTest, FindsEsptoolInEachPlace) {
  // These prefixes keep their tokens unexpanded; install and the output check expand them later.
  const std::string idf = R"({PROFILE}\.espressif\python_env\)";
  const std::string arduino = R"({LOCAL}\Arduino15\packages\esp32\tools\esptool_py\)";
  const std::string pio = R"({PROFILE}\.platformio\packages\tool-esptoolpy\esptool.py)";
  const std::string penv = R"({PROFILE}\.platformio\penv\Scripts\python.exe)";
  const std::string store = R"({LOCAL}\Packages\PythonSoftwareFoundation.Python.)";
  struct File {
    std::string path;
    int exitCode = 0;
    const char* text = nullptr; // a text file instead of the stand-in
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    std::string output; // for the arguments "version" and "a b"; the stand-in prints its path
    int exitCode = 0;   // without ".exe"
  } cases[] = {
      {"PATH comes first",
       {{R"({PATH}\esptool.exe)"}, {R"({PROFILE}\.local\bin\esptool.exe)"}},
       R"({PATH}\esptool [version] [a b])"},
      {"esptool.py.exe on PATH, as pip installs esptool 4",
       {{R"({PATH}\esptool.py.exe)"}},
       R"({PATH}\esptool.py [version] [a b])"},
      {"a batch file on PATH is passed over",
       {{R"({PATH}\esptool.bat)", 0, "@echo batch %*\r\n"},
        {R"({PROFILE}\.local\bin\esptool.exe)"}},
       R"({PROFILE}\.local\bin\esptool [version] [a b])"},
      {"the Python launcher, with esptool",
       {{R"({PATH}\py.exe)"}},
       R"({PATH}\py [-m] [esptool] [version] [a b])"},
      {"py without esptool, python with it",
       {{R"({PATH}\py.exe)", 1}, {R"({PATH}\python.exe)"}},
       R"({PATH}\python [-m] [esptool] [version] [a b])"},
      {"esptool on PATH before Python's module",
       {{R"({PATH}\py.exe)"}, {R"({PATH}\esptool.exe)"}},
       R"({PATH}\esptool [version] [a b])"},
      {"pip --user, the newest Python",
       {{R"({APPDATA}\Python\Python39\Scripts\esptool.exe)"},
        {R"({APPDATA}\Python\Python312\Scripts\esptool.exe)"},
        {R"({APPDATA}\Python\Python311\Scripts\esptool.exe)"}},
       R"({APPDATA}\Python\Python312\Scripts\esptool [version] [a b])"},
      {"python.org's Python for the user, the newest",
       {{R"({LOCAL}\Programs\Python\Python311\Scripts\esptool.exe)"},
        {R"({LOCAL}\Programs\Python\Python313\Scripts\esptool.exe)"}},
       R"({LOCAL}\Programs\Python\Python313\Scripts\esptool [version] [a b])"},
      {"pip --user before python.org's Python for the user",
       {{R"({LOCAL}\Programs\Python\Python313\Scripts\esptool.exe)"},
        {R"({APPDATA}\Python\Python312\Scripts\esptool.exe)"}},
       R"({APPDATA}\Python\Python312\Scripts\esptool [version] [a b])"},
      {"the Microsoft Store's Python, the newest",
       {{store + R"(3.11_qbz5n2kfra8p0\LocalCache\local-packages\Python311\Scripts\esptool.exe)"},
        {store + R"(3.12_qbz5n2kfra8p0\LocalCache\local-packages\Python312\Scripts\esptool.exe)"}},
       store +
           R"(3.12_qbz5n2kfra8p0\LocalCache\local-packages\Python312\Scripts\esptool [version] [a b])"},
      {"the Microsoft Store's Python before pipx",
       {{R"({PROFILE}\.local\bin\esptool.exe)"},
        {store + R"(3.12_qbz5n2kfra8p0\LocalCache\local-packages\Python312\Scripts\esptool.exe)"}},
       store +
           R"(3.12_qbz5n2kfra8p0\LocalCache\local-packages\Python312\Scripts\esptool [version] [a b])"},
      {"pipx",
       {{R"({PROFILE}\.local\bin\esptool.exe)"}},
       R"({PROFILE}\.local\bin\esptool [version] [a b])"},
      {"pip's place before pipx's",
       {{R"({PROFILE}\.local\bin\esptool.exe)"},
        {R"({APPDATA}\Python\Python311\Scripts\esptool.py.exe)"}},
       R"({APPDATA}\Python\Python311\Scripts\esptool.py [version] [a b])"},
      {"pipx before ESP-IDF",
       {{R"({PROFILE}\.local\bin\esptool.exe)"},
        {idf + R"(idf5.3_py3.11_env\Scripts\esptool.exe)"}},
       R"({PROFILE}\.local\bin\esptool [version] [a b])"},
      {"ESP-IDF, the newest environment",
       {{idf + R"(idf4.4_py3.8_env\Scripts\esptool.py.exe)"},
        {idf + R"(idf5.9_py3.11_env\Scripts\esptool.py.exe)"},
        {idf + R"(idf5.10_py3.9_env\Scripts\esptool.py.exe)"},
        {idf + R"(idf5.10_py3.11_env\Scripts\esptool.py.exe)"}},
       idf + R"(idf5.10_py3.11_env\Scripts\esptool.py [version] [a b])"},
      {"ESP-IDF's tools where IDF_TOOLS_PATH says, before the profile's",
       {{idf + R"(idf5.3_py3.11_env\Scripts\esptool.exe)"},
        {R"({IDF}\python_env\idf5.1_py3.11_env\Scripts\esptool.exe)"}},
       R"({IDF}\python_env\idf5.1_py3.11_env\Scripts\esptool [version] [a b])"},
      {"ESP-IDF, an environment without esptool is passed over",
       {{idf + R"(idf5.3_py3.11_env\Scripts\python.exe)"},
        {idf + R"(idf5.1_py3.11_env\Scripts\esptool.exe)"}},
       idf + R"(idf5.1_py3.11_env\Scripts\esptool [version] [a b])"},
      {"ESP-IDF before PlatformIO",
       {{idf + R"(idf5.1_py3.11_env\Scripts\esptool.exe)"}, {pio, 0, "print('pio')\n"}, {penv}},
       idf + R"(idf5.1_py3.11_env\Scripts\esptool [version] [a b])"},
      {"PlatformIO, with its own Python",
       {{pio, 0, "print('pio')\n"}, {penv}},
       R"({PROFILE}\.platformio\penv\Scripts\python [)" + pio + "] [version] [a b]"},
      {"PlatformIO, with the Python launcher, whose exit code comes back",
       {{pio, 0, "print('pio')\n"}, {R"({PATH}\py.exe)", 2}},
       R"({PATH}\py [)" + pio + "] [version] [a b]",
       2},
      {"PlatformIO before Arduino",
       {{pio, 0, "print('pio')\n"}, {penv}, {arduino + R"(4.5.1\esptool.exe)"}},
       R"({PROFILE}\.platformio\penv\Scripts\python [)" + pio + "] [version] [a b]"},
      {"Arduino, the newest version, compared as numbers",
       {{arduino + R"(4.5.1\esptool.exe)"},
        {arduino + R"(4.9.1\esptool.exe)"},
        {arduino + R"(4.10.0\esptool.exe)"},
        {arduino + R"(3.0.0\esptool.exe)"}},
       arduino + R"(4.10.0\esptool [version] [a b])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from empty folders, because an esptool or sidecar left by the previous case
    // could be found first and change the result.
    for (const fs::path& dir : {bin, profile, appData, localAppData, idfTools}) {
      fs::remove_all(dir);
      fs::create_directories(dir);
    }
    for (const File& f : c.files)
      install(f.path, f.exitCode, f.text);
    // The second argument contains a space, so an argument split on the way would show as [a] [b]
    // instead of [a b].
    const ChildRun done = launch({"version", "a b"});
    EXPECT_EQ(done.output, expand(c.output) + "\n");
    EXPECT_EQ(done.exitCode, c.exitCode) << (done.status ? done.status->text() : "");
  }
}

TEST_F(WindowsLauncherTest, PassesArgumentsThroughUnchanged) {
  install(R"({PATH}\esptool.exe)");
  // A Windows process receives one command line string, so arguments survive only if quoting and
  // parsing agree. A path with a space needs quotes, and its trailing backslash must then be
  // doubled or it would escape the closing quote. The empty argument disappears unless it is
  // written as a pair of quotes.
  const std::vector<std::string> args = {
      "plain",
      "with space",
      R"(quote " inside)",
      R"(trailing backslash\)",
      R"(back\slash\\ and \"quoted\")",
      R"(C:\Program Files\dir\)",
      "",
      "tab\there",
      "порт COM3",
  };
  std::string expected = expand(R"({PATH}\esptool)");
  // The brackets make argument boundaries visible; the empty argument appears as [].
  for (const std::string& arg : args)
    expected += " [" + arg + "]";
  const ChildRun done = launch(args);
  EXPECT_EQ(done.output, expected + "\n");
  EXPECT_FALSE(done.status);
}

TEST_F(WindowsLauncherTest, ReturnsEsptoolsExitCode) {
  for (int code : {1, 2, 255, 127}) {
    SCOPED_TRACE(code);
    install(R"({PATH}\esptool.exe)", code);
    const ChildRun done = launch({"version"});
    EXPECT_EQ(done.output, expand(R"({PATH}\esptool [version])") + "\n");
    ASSERT_TRUE(done.status);
    EXPECT_EQ(done.status->text(), "exit status " + std::to_string(code));
    EXPECT_EQ(done.exitCode, code);
  }
}

TEST_F(WindowsLauncherTest, NamesThePlacesAndPipWhenThereIsNone) {
  // Folders that only look like installs hold no esptool; Python is there, but without esptool.
  install(R"({PATH}\py.exe)", 1);
  // PATHEXT lists .CMD, so an ordinary command search would accept this file; the launcher has to
  // pass it over and still report that there is no esptool.
  install(R"({PATH}\esptool.cmd)", 0, "@echo batch %*\r\n");
  for (const char* dir :
       {R"({PROFILE}\.local\bin)", R"({PROFILE}\.espressif\python_env\idf5.3_py3.11_env\Scripts)",
        R"({APPDATA}\Python\Python311\Scripts)",
        R"({LOCAL}\Arduino15\packages\esp32\tools\esptool_py\4.5.1)"}) {
    fs::create_directories(expand(dir));
  }
  // The message has to be the same whether the folder variables name real folders or are empty.
  for (bool withProfile : {true, false}) {
    SCOPED_TRACE(withProfile ? "profile folders set" : "profile folders empty");
    const ChildRun done = launch({"version"}, withProfile);
    ASSERT_TRUE(done.status);
    EXPECT_EQ(done.status->text(), "exit status 127");
    EXPECT_EQ(done.output, kNotFound);
  }
}

// Ending the launcher's job, as the program does when an operation is cancelled, ends esptool
// too: the stand-in sleeps for a minute unless it goes with the launcher.
TEST_F(WindowsLauncherTest, EsptoolEndsWithTheLaunchersJob) {
  install(R"({PATH}\esptool.exe)");
  std::unique_ptr<ChildProcess> child = start({"sleep"});
  ASSERT_TRUE(child);
  std::string seen;
  char buffer[256];
  // Output can arrive in pieces: after "pid 12" a later read may bring "34" and the newline, so
  // the number is parsed only once the text ends with a newline. The find comes first, which keeps
  // back() from being called on an empty string.
  while (seen.find("pid ") == std::string::npos || seen.back() != '\n') {
    Result<ProcessRead> read = child->read(buffer, sizeof buffer, 10000);
    ASSERT_TRUE(read);
    ASSERT_FALSE(read->ended) << seen;
    ASSERT_GT(read->bytes, 0u) << seen;
    seen.append(buffer, read->bytes);
  }
  const DWORD pid = std::stoul(seen.substr(seen.find("pid ") + 4));
  // The handle is opened while esptool is still running and stays tied to that process even if its
  // pid is reused later. SYNCHRONIZE is the right that waiting on it requires.
  const HANDLE esptool = OpenProcess(SYNCHRONIZE, FALSE, pid);
  ASSERT_NE(esptool, nullptr);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(child->terminate());
  // WAIT_OBJECT_0 means that the process itself ended; a timeout would return a different value.
  EXPECT_EQ(WaitForSingleObject(esptool, 10000), WAIT_OBJECT_0);
  CloseHandle(esptool);
  const ChildRun done = readChildToEnd(*child, 256);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  ASSERT_TRUE(done.status);
  EXPECT_EQ(done.status->text(), "signal: killed");
}

} // namespace
} // namespace ordelt
