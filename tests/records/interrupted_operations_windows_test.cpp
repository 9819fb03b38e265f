// A Windows program ended from outside (TerminateProcess: the task manager, a closed console
// after its grace) in the middle of an operation: the system lets its session lock go, and the
// next start completes the operation's record.

#include "platform/dirs.hpp"
#include "platform/process.hpp"
#include "records/session_records.hpp"
#include "support/child_run.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

namespace ordelt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

RecordsOptions under(const std::string& root) {
  RecordsOptions options;
  options.root = root;
  return options;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Run by TheNextStartCompletesTheRecord as a child of its own: begins a flash in the records
// under ORDELT_TEST_RECORDS, tells its folder and waits to be ended.
TEST(InterruptedOperationHelper, BeginsAFlashAndWaits) {
  const char* root = std::getenv("ORDELT_TEST_RECORDS");
  if (root == nullptr) GTEST_SKIP() << "run by another test only";
  SessionRecords records(under(root));
  const OperationDirs op = records.newOperationDir("flash", "COM7");
  ASSERT_FALSE(op.error) << op.error->text();
  std::cout << "operation " << op.operationDir << std::endl;
  std::this_thread::sleep_for(120s);
}

TEST(InterruptedOperationWindows, TheNextStartCompletesTheRecord) {
  Result<std::string> self = executablePath();
  ASSERT_TRUE(self) << self.error().text();
  testing::TempDir dir;
  const std::string root = (fs::path(dir.path()) / "diagnostics").string();
  auto program = ChildProcess::start(*self, {"--gtest_filter=InterruptedOperationHelper.*"},
                                     {{"ORDELT_TEST_RECORDS", root}, {"WINEDEBUG", "-all"}});
  ASSERT_TRUE(program) << program.error().text();
  std::string seen;
  const std::optional<std::string> told =
      testing::readLineStartingWith(**program, "operation ", seen);
  ASSERT_TRUE(told) << seen;
  const std::string operationDir = *told;

  // While it runs, another start leaves its operation alone.
  {
    SessionRecords other(under(root));
    ASSERT_TRUE(other.ensureSessionDir());
    EXPECT_FALSE(fs::exists(fs::path(operationDir) / "operation.json"));
  }

  EXPECT_FALSE((*program)->kill()); // TerminateProcess: nothing of its own runs any more
  (void)(*program)->wait();

  SessionRecords next(under(root));
  Result<std::string> started = next.ensureSessionDir();
  ASSERT_TRUE(started) << started.error().text();
  const std::string text = readAll(fs::path(operationDir) / "operation.json");
  ASSERT_FALSE(text.empty()) << operationDir;
  const nlohmann::json record = nlohmann::json::parse(text);
  EXPECT_EQ(record.at("kind"), "flash");
  EXPECT_EQ(record.at("device"), "COM7");
  EXPECT_EQ(record.at("success"), false);
  EXPECT_NE(record.at("error").get<std::string>().find("установите firmware на устройство заново"),
            std::string::npos);
  EXPECT_NE(readAll(fs::path(operationDir).parent_path() / "session.log")
                .find("не завершена: Ordelt Tool завершился до окончания операции"),
            std::string::npos);
}

} // namespace
} // namespace ordelt
