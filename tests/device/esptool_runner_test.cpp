/*
 * Drives the esptool runner through a whole engine, with the real command runner behind a hook
 * that counts runs and another hook that records events. The fixture can rebuild the engine with a
 * test's own settings; the test then invokes a command, looks up the tool, prepares a resource
 * root or runs the self-test. Fake tools are used either by path or from the engine's resource
 * bundle. The temporary directory is redirected into the fixture's own folder, so a resource root
 * left behind shows up there.
 */
#include "device/esptool_resources.hpp"
#include "device/esptool_runner.hpp"
#include "engine/engine.hpp"
#include "support/fake_esptool.hpp"
#include "support/file_mode.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ordelt {
namespace {

using ::ordelt::testing::FakeEsptool;
using ::ordelt::testing::modeOf;
using ::ordelt::testing::readFile;
using ::ordelt::testing::ScopedEnv;
using ::ordelt::testing::TempDir;

// --- the engine's side -----------------------------------------------------------------------

struct Event {
  std::string level;
  std::string message;
  int step;
  int total;
  // Compares all the fields, so a list of expected events also pins the 0 of 0 carried by messages
  // that belong to no numbered step.
  bool operator==(const Event&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages; without it
// an Event would be printed as raw bytes.
void PrintTo(const Event& e, std::ostream* os) {
  *os << "{" << e.level << ", " << ::testing::PrintToString(e.message) << ", " << e.step << "/"
      << e.total << "}";
}

class EsptoolEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TMPDIR already points here, so the directory has to exist before a resource root is made in
    // it.
    std::filesystem::create_directories(tempRoot);
    rebuild();
  }

  // Makes the engine anew: the shipped manifest but no compiled-in files, records under
  // tmp/records, every event and run counted, and then `change`'s own settings.
  void rebuild(const std::function<void(EngineOptions&)>& change = nullptr) {
    auto shipped = loadBundledManifest();
    ASSERT_TRUE(shipped) << shipped.error().text();
    EngineOptions options;
    // With an empty bundle there is no esptool image, so preparing a resource root fails until a
    // test supplies one.
    options.resources = ResourceBundle{};
    options.manifest = *shipped;
    options.sessionRoot = tmp / "records";
    options.emit = [this](const std::string& level, const std::string& message, int step,
                          int total) {
      events.push_back({level, message, step, total});
      // events serves comparisons of whole events, while trail records their order relative to the
      // caller's own callback.
      trail.push_back("event " + level + ": " + message);
    };
    options.run = [this](const CancelToken& token, const std::string& program,
                         const std::vector<std::string>& args,
                         const EnvironmentEntries& environment, const LineFn& onLine) {
      // Counted before the command is tried, so a run that cannot start or is already cancelled
      // counts too.
      ++runs;
      return runCommand(token, program, args, environment, onLine);
    };
    if (change) change(options);
    // Taken after the change and before the options are moved away, so a test can hand the same
    // bundle to prepareResourceRoot itself.
    resources = options.resources;
    engine = std::make_unique<operationEngine>(std::move(options));
  }

  // The esptool of one operation of the engine, at `tool`.
  EsptoolRunner esptool(const std::string& tool, bool dryRun) {
    return engine->deviceOperation(tool, dryRun, "", "").esptool;
  }

  // Resource roots left in the temporary directory.
  std::vector<std::string> leftRoots() const {
    // An empty list after a call shows that its resource root has been removed.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tempRoot)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // The order of these members matters. tempRoot is built from tmp, and tmpdir sets TMPDIR from
  // tempRoot. Destruction runs backwards, so the engine goes first, then the environment is put
  // back, and the directory is removed last.
  TempDir tmp;
  const std::string tempRoot = tmp / "tmp";
  ScopedEnv tmpdir{"TMPDIR", tempRoot.c_str()};
  // Unset for the test, so a tool named in the surrounding environment cannot change the outcome.
  ScopedEnv esptoolEnv{"ORDELT_ESPTOOL", nullptr};
  std::unique_ptr<operationEngine> engine;
  ResourceBundle resources; // the engine's
  std::vector<Event> events;
  std::vector<std::string> trail; // events and caller callbacks, in order
  int runs = 0;
};

const std::vector<std::string> kChipID = {"--chip", "auto", "--port", "COM5", "chip_id"};

TEST_F(EsptoolEngineTest, DryRunAnnouncesTheCommandAndRunsNothing) {
  CommandOutput out = esptool("esptool", true).invoke(CancelToken(), kChipID);
  EXPECT_FALSE(out.error);
  // A dry run returns a ready-made answer, so code that reads the chip and the flash size from the
  // output still finds both.
  EXPECT_EQ(out.output, "Chip is ESP32-S3\nDetected flash size: 16MB");
  EXPECT_EQ(events,
            (std::vector<Event>{{"command", "esptool --chip auto --port COM5 chip_id", 0, 0},
                                {"warning", "DRY RUN: команда пропущена", 0, 0}}));
  EXPECT_EQ(runs, 0);
}

TEST_F(EsptoolEngineTest, DryRunWithEndedTokenOnlyAnnounces) {
  auto [token, cancel] = CancelToken::withCancel(CancelToken());
  cancel();
  bool called = false;
  CommandOutput out =
      esptool("esptool", true).invoke(token, kChipID, [&](const std::string&) { called = true; });
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->is(ErrorKind::kCancelled));
  EXPECT_EQ(out.output, "");
  // The command is announced, but the warning and the ready-made output are absent, so the token
  // is checked between the two.
  EXPECT_EQ(events,
            (std::vector<Event>{{"command", "esptool --chip auto --port COM5 chip_id", 0, 0}}));
  EXPECT_FALSE(called);
  EXPECT_EQ(runs, 0);
}

TEST_F(EsptoolEngineTest, InvokeReportsEveryLineBeforeTheCallerSeesIt) {
  FakeEsptool fake(tmp.path());
  fake.set("STYLE", "v4");
  const std::vector<std::string> args = {"--chip", "auto", "--port", "/dev/ttyUSB0", "flash_id"};
  CommandOutput out = esptool(fake.writeLauncher(), false)
                          .invoke(CancelToken(), args, [&](const std::string& line) {
                            trail.push_back("line " + line);
                          });
  EXPECT_FALSE(out.error) << out.error->text();
  EXPECT_EQ(fake.calls(), std::vector<std::vector<std::string>>{args});

  // The path of the tool never shows; each output line is a "tool" event, then the callback.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0],
            (Event{"command", "esptool --chip auto --port /dev/ttyUSB0 flash_id", 0, 0}));
  std::string expectedOutput;
  // After the command event the trail must alternate strictly: the event for a line, then the
  // callback with the same line. A runner that sent out all events first and called back later
  // would pass on the events alone but fail here.
  std::vector<std::string> expectedTrail = {"event command: " + events[0].message};
  // Starts at 1 because event 0 is the command itself and not a line of output.
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i].level, "tool");
    EXPECT_EQ(events[i].step, 0);
    expectedOutput += events[i].message + "\n";
    expectedTrail.push_back("event tool: " + events[i].message);
    expectedTrail.push_back("line " + events[i].message);
  }
  EXPECT_EQ(trail, expectedTrail);
  EXPECT_EQ(out.output, expectedOutput);
  EXPECT_NE(out.output.find("Chip is ESP32-S3 (QFN56) (revision v0.2)\n"), std::string::npos);
  EXPECT_NE(out.output.find("Detected flash size: 16MB\n"), std::string::npos);
  EXPECT_EQ(events.back().message, "Hard resetting via RTS pin...");
}

TEST_F(EsptoolEngineTest, InvokeWrapsEveryFailure) {
  FakeEsptool fake(tmp.path());
  fake.set("EXIT_CODE", "2");
  const std::string failing = fake.writeLauncher("failing-esptool");
  const std::string missing = tmp / "missing/esptool";
  auto [cancelled, cancel] = CancelToken::withCancel(CancelToken());
  cancel();

  // The failures come from three stages: after the tool has run, while it is started, and before
  // it starts. The message is one fixed prefix followed by the runner's own text, and the cause
  // stays attached so that callers can look beneath the prefix.
  struct Case {
    std::string name;
    CancelToken token;
    std::string tool;
    std::string error;
  } cases[] = {
      {"exit code", CancelToken(), failing, "esptool завершился с ошибкой: exit status 2"},
      {"start", CancelToken(), missing,
       "esptool завершился с ошибкой: start " + missing + ": No such file or directory"},
      {"cancelled", cancelled, failing, "esptool завершился с ошибкой: context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandOutput out = esptool(c.tool, false).invoke(c.token, kChipID);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->text(), c.error);
    ASSERT_NE(out.error->cause(), nullptr);
  }
  // The cancelled case counts as well, so outside a dry run invoke leaves the check of the token
  // to the runner.
  EXPECT_EQ(runs, 3);
}

TEST_F(EsptoolEngineTest, CancelledInvokeKeepsItsKind) {
  auto [token, cancel] = CancelToken::withCancel(CancelToken());
  cancel();
  // This tool succeeds when it runs, so an error here can only come from the token.
  CommandOutput out = esptool("/bin/true", false).invoke(token, kChipID);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->is(ErrorKind::kCancelled));
}

TEST_F(EsptoolEngineTest, ResolveToolOrder) {
  const std::string rootDir = tmp / "root";
  const std::string tools = rootDir + "/resources/tools";
  std::filesystem::create_directories(tools);
  const std::string other = tmp / "other-esptool";
  std::ofstream(other) << "x";
  const std::string aDirectory = tmp.path();
  const std::string missing = tmp / "missing";

  // The order is: a dry run gives the bare name, then the fixed tool, then ORDELT_ESPTOOL if it
  // names an existing file, then esptool and last esptool.py in the root's tools directory. A
  // variable that is empty, or names a directory or nothing, is passed over without an error.
  struct Case {
    std::string name;
    bool dryRun;
    // Handed back as it stands: "/fixed/../tool" is neither normalized nor required to exist.
    std::string fixedTool;
    const char* env;
    std::vector<std::string> files; // created in the resource root's tools directory
    std::string expected;           // empty: the not-found error
  } cases[] = {
      {"dry run looks at nothing", true, "/fixed/tool", other.c_str(), {"esptool"}, "esptool"},
      {"fixed tool unchanged",
       false,
       "/fixed/../tool",
       other.c_str(),
       {"esptool"},
       "/fixed/../tool"},
      {"environment names a file", false, "", other.c_str(), {"esptool"}, other},
      {"environment names a directory",
       false,
       "",
       aDirectory.c_str(),
       {"esptool"},
       tools + "/esptool"},
      {"environment names nothing", false, "", missing.c_str(), {"esptool"}, tools + "/esptool"},
      {"empty environment", false, "", "", {"esptool.py"}, tools + "/esptool.py"},
      {"esptool before esptool.py",
       false,
       "",
       nullptr,
       {"esptool", "esptool.py"},
       tools + "/esptool"},
      {"a directory named esptool is skipped",
       false,
       "",
       nullptr,
       {"esptool/", "esptool.py"},
       tools + "/esptool.py"},
      {"nothing found", false, "", nullptr, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, or a file of an earlier case would be found where a later one expects
    // another file or none.
    std::filesystem::remove_all(tools);
    std::filesystem::create_directories(tools);
    for (const std::string& f : c.files) {
      // A trailing slash in the list asks for a directory of that name in place of a file.
      if (f.back() == '/') {
        std::filesystem::create_directories(tools + "/" + f);
      } else {
        std::ofstream(tools + "/" + f) << "#!/bin/sh\n";
      }
    }
    // Lives for one pass of the loop, so the variable is put back before the next case sets its
    // own.
    ScopedEnv env("ORDELT_ESPTOOL", c.env);
    rebuild([&c](EngineOptions& options) { options.esptoolPath = c.fixedTool; });
    // The root ends in "/./" here while the expected paths do not, so the result has to be
    // normalized.
    auto resolved = findEsptool(c.dryRun, c.fixedTool, rootDir + "/./");
    if (c.expected.empty()) {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().text(),
                "комплектный esptool не найден; переустановите Ordelt Tool");
    } else {
      ASSERT_TRUE(resolved) << resolved.error().text();
      EXPECT_EQ(*resolved, c.expected);
    }
  }
}

TEST_F(EsptoolEngineTest, ResourceRootHoldsTheTreeAndTheTool) {
  rebuild([](EngineOptions& options) {
    // Files under resources/ are unpacked and others are left out, with directories made from the
    // paths. The content of b.bin begins with a NUL byte, so its view needs the explicit length 2;
    // as a C string it would be empty.
    options.resources.files = {{"resources/a.txt", "alpha"},
                               {"resources/manifest.json", "{}"},
                               {"resources/sub/deeper/b.bin", std::string_view("\0\1", 2)},
                               {"other/ignored.txt", "not copied"}};
    options.resources.esptoolImage = "#!/bin/sh\necho hi\n";
  });
  auto made = prepareResourceRoot(resources);
  ASSERT_TRUE(made) << made.error().text();
  const std::string rootPath = *made;
  EXPECT_EQ(std::filesystem::path(rootPath).parent_path(), tempRoot);
  // rfind with position 0 matches at the start alone, which makes this a check of the prefix; the
  // rest of the name is left open.
  EXPECT_EQ(std::filesystem::path(rootPath).filename().string().rfind("ordelt-tool-resources-", 0),
            0u);
  // Owner-only access matters because the root holds a program that is run later, which no other
  // user should be able to replace.
  EXPECT_EQ(modeOf(rootPath), 0700u);

  for (const char* dir :
       {"/resources", "/resources/sub", "/resources/sub/deeper", "/resources/tools"}) {
    SCOPED_TRACE(dir);
    EXPECT_TRUE(std::filesystem::is_directory(rootPath + dir));
    EXPECT_EQ(modeOf(rootPath + dir), 0700u);
  }
  struct File {
    const char* path;
    std::string content;
    // The tool alone gets the execute bit, without which it could not be started.
    mode_t mode;
  } files[] = {
      {"/resources/a.txt", "alpha", 0600},
      {"/resources/manifest.json", "{}", 0600},
      {"/resources/sub/deeper/b.bin", std::string("\0\1", 2), 0600},
      {"/resources/tools/esptool", "#!/bin/sh\necho hi\n", 0700},
  };
  for (const File& f : files) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(readFile(rootPath + f.path), f.content);
    EXPECT_EQ(modeOf(rootPath + f.path), f.mode);
  }
  EXPECT_FALSE(std::filesystem::exists(rootPath + "/other"));
  auto resolved = findEsptool(false, "", rootPath);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, rootPath + "/resources/tools/esptool");
}

TEST_F(EsptoolEngineTest, ResourceRootFailuresLeaveNoDirectory) {
  // In the second case x is wanted both as a file and as the directory of x/y, and in the third a
  // file takes the place of the tools directory. Both can leave a partly filled root, which has to
  // be removed along with the error.
  struct Case {
    std::string name;
    std::vector<EmbeddedFile> files;
    std::string_view image;
    std::string error;
  } cases[] = {
      {"no esptool image",
       {{"resources/manifest.json", "{}"}},
       "",
       "комплектный esptool недоступен для linux/amd64"},
      {"a file where a directory belongs",
       {{"resources/x", "file"}, {"resources/x/y", "below a file"}},
       "#!/bin/sh\n",
       "не удалось подготовить ресурсы: invalid resource path \"resources/x/y\""},
      {"tools is a file",
       {{"resources/tools", "not a directory"}},
       "#!/bin/sh\n",
       "не удалось подготовить каталог esptool: mkdir "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rebuild([&c](EngineOptions& options) {
      options.resources.files = c.files;
      options.resources.esptoolImage = c.image;
    });
    auto made = prepareResourceRoot(resources);
    ASSERT_FALSE(made);
    // Compared as a prefix, since the mkdir message goes on beyond the expected text.
    EXPECT_EQ(made.error().text().substr(0, c.error.size()), c.error);
    EXPECT_TRUE(leftRoots().empty());
  }
}

// The stand-in as the bundle's esptool (resources/tools/esptool) with its settings beside it;
// the bundle only views both strings.
void bundleStandIn(EngineOptions& options, const std::string& image, const std::string& settings) {
  // The settings go into the bundle too, as the copy unpacked from it has no launcher written by
  // the fake to carry them.
  options.resources.files = {{"resources/tools/esptool.json", settings}};
  options.resources.esptoolImage = image;
}

TEST_F(EsptoolEngineTest, SelfTestRunsEveryCheckAndCleansUp) {
  FakeEsptool fake(tmp.path());
  const std::string image = FakeEsptool::launcherImage(); // the bundle only views it
  const std::string settings = fake.settingsJson();
  rebuild([&](EngineOptions& options) { bundleStandIn(options, image, settings); });
  EXPECT_FALSE(engine->selfTest(CancelToken()));
  EXPECT_EQ(fake.calls(), (std::vector<std::vector<std::string>>{
                              {"version"},
                              {"chip_id", "--help"},
                              {"flash_id", "--help"},
                              {"read_flash", "--help"},
                              {"write_flash", "--help"},
                              {"erase_flash", "--help"},
                              {"write_flash", "--flash_mode", "dio", "--flash_freq", "40m",
                               "--flash_size", "4MB", "--help"},
                              {"write_flash", "--flash_mode", "qio", "--flash_freq", "80m",
                               "--flash_size", "16MB", "--help"},
                          }));
  for (const auto& record : fake.callRecords()) {
    EXPECT_EQ(record.at("term"), "dumb");
    EXPECT_EQ(record.at("no_color"), "1");
  }
  EXPECT_TRUE(events.empty()); // the self-test reports nothing through events
  EXPECT_TRUE(leftRoots().empty());
}

TEST_F(EsptoolEngineTest, SelfTestNamesTheFailingCommand) {
  FakeEsptool fake(tmp.path());
  // The version check comes first and passes; chip_id --help comes second and fails, which gives
  // the 2 calls expected below.
  fake.set("EXIT_CODE", "2").set("FAIL_COMMAND", "chip_id");
  const std::string image = FakeEsptool::launcherImage(); // the bundle only views it
  const std::string settings = fake.settingsJson();
  rebuild([&](EngineOptions& options) { bundleStandIn(options, image, settings); });
  Status err = engine->selfTest(CancelToken());
  ASSERT_TRUE(err);
  // The self-test puts the command in front of the runner's text; the prefix that invoke adds does
  // not appear.
  EXPECT_EQ(err->text(), "проверка esptool chip_id --help: exit status 2");
  EXPECT_EQ(fake.calls().size(), 2u); // stopped at the first failure
  EXPECT_TRUE(leftRoots().empty());
}

TEST_F(EsptoolEngineTest, SelfTestRejectsABrokenManifestBeforeRunningAnything) {
  FakeEsptool fake(tmp.path());
  const std::string image = FakeEsptool::launcherImage(); // the bundle only views it
  const std::string settings = fake.settingsJson();
  rebuild([&](EngineOptions& options) {
    bundleStandIn(options, image, settings);
    // The bundle is complete by now, so the manifest is the one thing that can stop the self-test.
    options.manifest->firmwareRepository = "not a repository";
  });
  Status err = engine->selfTest(CancelToken());
  ASSERT_TRUE(err);
  // Compared with the validator's own text, so the self-test has to pass that error on unchanged.
  EXPECT_EQ(err->text(), validateFirmwareManifest(engine->manifest())->text());
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(leftRoots().empty());
}

TEST_F(EsptoolEngineTest, SelfTestWithoutAnImageReturnsThatError) {
  // Uses the fixture's empty bundle, so the self-test ends while preparing the root, and that
  // error comes through without a prefix.
  Status err = engine->selfTest(CancelToken());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "комплектный esptool недоступен для linux/amd64");
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(leftRoots().empty());
}

} // namespace
} // namespace ordelt
