// The launcher that a build without an esptool of its own carries (resources/esptool-launcher.sh):
// esptool found on PATH and in the places where pip, pipx, ESP-IDF, PlatformIO and the Arduino
// ESP32 core keep it, each installed as a fake under a temporary HOME; and its message when
// there is none, as the self-test and an operation show it.

#include "engine/engine.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace ordelt {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::ScopedEnv;
using testing::TempDir;

const std::string kLauncher =
    std::string(ORDELT_TEST_SOURCE_DIR) + "/resources/esptool-launcher.sh";

const std::string kNotFound =
    "esptool не установлен: его нет ни в PATH, ни в ~/.local/bin (pip, pipx), "
    "~/.espressif/python_env/*/bin (ESP-IDF), ~/.platformio/packages/tool-esptoolpy "
    "(PlatformIO), ~/.arduino15/packages/esp32/tools/esptool_py/* (Arduino ESP32). Установите "
    "esptool командой «pipx install esptool» (сам pipx: sudo apt install pipx) и повторите";

void writeFile(const fs::path& path, const std::string& content, mode_t mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

// A stand-in for one installed esptool: it prints its label and its arguments, each in brackets.
std::string labelled(const std::string& label) {
  return "#!/bin/sh\nprintf '%s' '" + label + "'\nprintf ' [%s]' \"$@\"\necho\n";
}

// The launcher's world: a HOME and a PATH of the test's own. The PATH has only what the launcher
// needs besides the shell's built-ins: sort, and a python3 that sees no site packages (so an
// esptool installed on this machine stays out of sight).
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(bin);
    fs::create_symlink("/usr/bin/sort", bin / "sort");
    writeFile(bin / "python3", "#!/bin/sh\nexec /usr/bin/python3 -S \"$@\"\n", 0755);
  }

  CommandOutput launch(const std::vector<std::string>& args, bool withHome = true) {
    RunOptions options;
    options.environment.emplace_back("PATH", bin.string());
    if (withHome) options.environment.emplace_back("HOME", home.string());
    std::vector<std::string> all = {kLauncher};
    all.insert(all.end(), args.begin(), args.end());
    // HOME unset: the child inherits none when this process has none.
    ScopedEnv noHome("HOME", withHome ? home.c_str() : nullptr);
    return runCommandWithOptions(CancelToken(), "/bin/sh", all, nullptr, options);
  }

  TempDir tmp;
  const fs::path home = fs::path(tmp.path()) / "home";
  const fs::path bin = fs::path(tmp.path()) / "bin";
};

TEST_F(LauncherTest, FindsEsptoolInEachPlace) {
  const std::string idf = ".espressif/python_env/";
  const std::string arduino = ".arduino15/packages/esp32/tools/esptool_py/";
  const std::string pio = ".platformio/packages/tool-esptoolpy/esptool.py";
  const std::string pioScript = "import sys\nprint('platformio', sys.argv[1:])\n";
  struct File {
    std::string path; // under HOME, or under the PATH directory when it starts with "PATH/"
    std::string content;
    mode_t mode;
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    std::string output; // for the arguments "version" and "a b"
  } cases[] = {
      {"PATH comes first",
       {{"PATH/esptool", labelled("path"), 0755}, {".local/bin/esptool", labelled("pipx"), 0755}},
       "path [version] [a b]\n"},
      {"esptool.py on PATH",
       {{"PATH/esptool.py", labelled("path.py"), 0755}},
       "path.py [version] [a b]\n"},
      {"pipx", {{".local/bin/esptool", labelled("pipx"), 0755}}, "pipx [version] [a b]\n"},
      {"pip --user, esptool.py",
       {{".local/bin/esptool.py", labelled("pip"), 0755}},
       "pip [version] [a b]\n"},
      {"pip's place before ESP-IDF's",
       {{".local/bin/esptool", labelled("pipx"), 0755},
        {idf + "idf5.3_py3.11_env/bin/esptool.py", labelled("idf"), 0755}},
       "pipx [version] [a b]\n"},
      {"a file without the right to run is passed over",
       {{".local/bin/esptool", labelled("pipx"), 0644},
        {idf + "idf5.3_py3.11_env/bin/esptool.py", labelled("idf5.3"), 0755}},
       "idf5.3 [version] [a b]\n"},
      {"ESP-IDF, the newest environment",
       {{idf + "idf4.4_py3.8_env/bin/esptool.py", labelled("idf4.4"), 0755},
        {idf + "idf5.9_py3.11_env/bin/esptool.py", labelled("idf5.9"), 0755},
        {idf + "idf5.10_py3.9_env/bin/esptool.py", labelled("idf5.10 py3.9"), 0755},
        {idf + "idf5.10_py3.11_env/bin/esptool.py", labelled("idf5.10 py3.11"), 0755}},
       "idf5.10 py3.11 [version] [a b]\n"},
      {"ESP-IDF, an environment without esptool is passed over",
       {{idf + "idf5.3_py3.11_env/bin/python", labelled("python"), 0755},
        {idf + "idf5.1_py3.11_env/bin/esptool", labelled("idf5.1"), 0755}},
       "idf5.1 [version] [a b]\n"},
      {"ESP-IDF before PlatformIO",
       {{idf + "idf5.1_py3.11_env/bin/esptool.py", labelled("idf"), 0755}, {pio, pioScript, 0644}},
       "idf [version] [a b]\n"},
      {"PlatformIO, with its own Python",
       {{pio, pioScript, 0644}, {".platformio/penv/bin/python", labelled("penv"), 0755}},
       "penv [" + (home / pio).string() + "] [version] [a b]\n"},
      {"PlatformIO, with python3", {{pio, pioScript, 0644}}, "platformio ['version', 'a b']\n"},
      {"PlatformIO before Arduino",
       {{pio, pioScript, 0644}, {arduino + "4.5.1/esptool", labelled("arduino"), 0755}},
       "platformio ['version', 'a b']\n"},
      {"Arduino, the newest version, compared as numbers",
       {{arduino + "4.5.1/esptool", labelled("4.5.1"), 0755},
        {arduino + "4.9.1/esptool", labelled("4.9.1"), 0755},
        {arduino + "4.10.0/esptool", labelled("4.10.0"), 0755},
        {arduino + "3.0.0/esptool", labelled("3.0.0"), 0755}},
       "4.10.0 [version] [a b]\n"},
      {"Arduino, the esptool.py of an old core",
       {{arduino + "2.6.1/esptool.py", "import sys\nprint('arduino.py', sys.argv[1:])\n", 0644}},
       "arduino.py ['version', 'a b']\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    fs::create_directories(home);
    for (const char* name : {"esptool", "esptool.py"})
      fs::remove(bin / name);
    for (const File& f : c.files) {
      const fs::path path = f.path.starts_with("PATH/") ? bin / f.path.substr(5) : home / f.path;
      writeFile(path, f.content, f.mode);
    }
    const CommandOutput out = launch({"version", "a b"});
    EXPECT_FALSE(out.error) << out.error->text() << "\n" << out.output;
    EXPECT_EQ(out.output, c.output);
  }
}

TEST_F(LauncherTest, NamesThePlacesAndPipxWhenThereIsNone) {
  // Directories that only look like installs hold no esptool.
  fs::create_directories(home / ".local/bin");
  fs::create_directories(home / ".espressif/python_env/idf5.3_py3.11_env/bin");
  fs::create_directories(home / ".arduino15/packages/esp32/tools/esptool_py/4.5.1");
  for (bool withHome : {true, false}) {
    SCOPED_TRACE(withHome ? "HOME set" : "no HOME");
    const CommandOutput out = launch({"version"}, withHome);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->text(), "exit status 127");
    EXPECT_EQ(out.exitCode, 127);
    EXPECT_EQ(out.output, kNotFound + "\n");
  }
}

// The engine with the launcher as its esptool and nothing installed anywhere.
class MissingEsptoolTest : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    image = readFile(kLauncher);
    EngineOptions options;
    options.emit = [this](const std::string& level, const std::string& message, int, int) {
      if (level == "tool") toolLines.push_back(message);
    };
    options.resources.esptoolImage = image;
    options.sessionRoot = tmp / "records";
    auto made = operationEngine::create(std::move(options));
    ASSERT_TRUE(made) << made.error().text();
    engine = std::move(*made);
  }

  ScopedEnv tmpdir{"TMPDIR", tmp.path()};
  ScopedEnv esptoolEnv{"ORDELT_ESPTOOL", nullptr};
  ScopedEnv path{"PATH", bin.c_str()};
  ScopedEnv homeEnv{"HOME", home.c_str()};
  std::string image;
  std::unique_ptr<operationEngine> engine;
  std::vector<std::string> toolLines;
};

TEST_F(MissingEsptoolTest, TheSelfTestShowsTheLaunchersMessage) {
  const Status err = engine->selfTest(CancelToken());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "проверка esptool version: exit status 127: " + kNotFound);
  ASSERT_NE(err->cause(), nullptr);
}

TEST_F(MissingEsptoolTest, TheFirstOperationFailsWithTheLaunchersMessage) {
  const ExecuteOutcome out =
      engine->execute(CancelToken(), {"diagnose", "/dev/ttyUSB0", "", false});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "esptool завершился с ошибкой: exit status 127: " + kNotFound);
  EXPECT_EQ(toolLines, std::vector<std::string>{kNotFound});
}

} // namespace
} // namespace ordelt
