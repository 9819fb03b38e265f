// Two runs of the built program on one port: while one erases, another is refused before it
// touches the port, with the words that name the run holding it; a run that is killed lets the
// port go with it. esptool is the stand-in; the first run's erase hangs until it is killed.

#include "platform/process.hpp"
#include "support/fake_esptool.hpp"
#include "support/run_tool.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <signal.h>
#include <thread>

namespace ordelt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeEsptool;
using testing::TempDir;

class PortClaimEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "home");
    fs::create_directories(tmp / "tmp");
  }

  EnvironmentEntries environment(const std::string& launcher) const {
    return {{"HOME", tmp / "home"},
            {"XDG_CONFIG_HOME", tmp / "config"},
            {"TMPDIR", tmp / "tmp"},
            {"ORDELT_ESPTOOL", launcher}};
  }

  // The process id of the stand-in's run of `command`; 0 before it has started.
  int standInPid(const std::string& command) const {
    for (const auto& record : fake.callRecords()) {
      const auto args = record.at("args").get<std::vector<std::string>>();
      if (std::find(args.begin(), args.end(), command) != args.end()) {
        return record.at("pid").get<int>();
      }
    }
    return 0;
  }

  TempDir tmp;
  FakeEsptool fake{tmp.path()};
  const std::string port = "/dev/ttyORDELT-claim";
};

TEST_F(PortClaimEndToEnd, ASecondRunIsRefusedUntilTheFirstHasEnded) {
  fake.set("HANG", "erase_flash");
  const std::string launcher = fake.writeLauncher();
  Result<std::unique_ptr<ChildProcess>> first = ChildProcess::start(
      ORDELT_TOOL_BINARY, {"--cli", "--operation", "erase", "--port", port, "--confirm", "ERASE"},
      environment(launcher));
  ASSERT_TRUE(first) << first.error().text();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int hung = 0;
  while ((hung = standInPid("erase_flash")) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the first run never erased";
    std::this_thread::sleep_for(20ms);
  }
  const std::size_t callsBefore = fake.calls().size();

  const testing::ToolRun second =
      testing::runTool(ORDELT_TOOL_BINARY, {"--cli", "--operation", "diagnose", "--port", port},
                       environment(launcher), 60s);
  ASSERT_FALSE(second.timedOut);
  EXPECT_EQ(second.exitCode, 1) << second.out << second.err;
  const std::string holder = "порт " + port + " занят другим запуском Ordelt Tool (процесс " +
                             std::to_string((*first)->pid()) + ": стирание flash, с ";
  EXPECT_NE(second.err.find(holder), std::string::npos) << second.err;
  EXPECT_EQ(fake.calls().size(), callsBefore) << "the refused run started esptool";

  // Killed outright, the first run ends nothing of its own; the system lets its claim go.
  EXPECT_FALSE((*first)->kill());
  (void)(*first)->wait();
  ::kill(hung, SIGKILL);

  fake.set("HANG", "none");
  (void)fake.writeLauncher();
  const testing::ToolRun third = testing::runTool(
      ORDELT_TOOL_BINARY, {"--cli", "--operation", "erase", "--port", port, "--confirm", "ERASE"},
      environment(launcher), 60s);
  ASSERT_FALSE(third.timedOut);
  EXPECT_EQ(third.exitCode, 0) << third.out << third.err;
}

} // namespace
} // namespace ordelt
