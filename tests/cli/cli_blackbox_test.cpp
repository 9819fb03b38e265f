// The built executable, run as a real child process: exit codes and the split of standard
// output and standard error as a script sees them.

#include "support/run_tool.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ordelt {
namespace {

class CliBlackBoxTest : public ::testing::Test {
protected:
  // The child gets its own home and configuration folders inside the temporary directory. A failed
  // start or a timeout is reported here, so that it is not mistaken for an answer of the program.
  testing::ToolRun run(const std::vector<std::string>& args) {
    testing::ToolRun r = testing::runTool(ORDELT_TOOL_BINARY, args,
                                          {{"HOME", dir_.path() + "/home"},
                                           {"XDG_CONFIG_HOME", dir_.path() + "/config"},
                                           {"ORDELT_ESPTOOL", ""}});
    EXPECT_EQ(r.startError, "");
    EXPECT_FALSE(r.timedOut);
    return r;
  }

  testing::TempDir dir_;
};

TEST_F(CliBlackBoxTest, VersionOnStandardOutput) {
  const testing::ToolRun r = run({"--version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "0.4.10\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(CliBlackBoxTest, HelpOnStandardError) {
  const testing::ToolRun r = run({"-h"});
  // Asking for help ends with code 2, the same as a usage error. Searching with rfind from
  // position 0 matches only at the start, so the check is for a prefix.
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Ordelt Tool — диагностика и восстановление мониторов Kestrel K3\n", 0), 0u)
      << r.err;
  EXPECT_NE(r.err.find("  -version\n    \tпоказать версию\n"), std::string::npos) << r.err;
}

TEST_F(CliBlackBoxTest, UnconfirmedEraseAsOneJsonLine) {
  const testing::ToolRun r =
      run({"--cli", "--operation", "erase", "--port", "/dev/null", "--json"});
  EXPECT_EQ(r.exitCode, 1);
  // In JSON mode a failure also goes to standard output and standard error stays empty, so a
  // script has one stream to parse.
  EXPECT_EQ(r.out, "{\"error\":\"операция стирания не подтверждена\",\"result\":{\"kind\":\"\","
                   "\"device\":\"\",\"success\":false,\"sessionDir\":\"\",\"operationDir\":\"\","
                   "\"summary\":\"\"},\"success\":false}\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(CliBlackBoxTest, UnconfirmedEraseInText) {
  const testing::ToolRun r = run({"--cli", "--operation", "erase", "--port", "/dev/null"});
  EXPECT_EQ(r.exitCode, 1);
  // In text mode the reason appears twice: as an event line on standard output and as the final
  // message on standard error.
  EXPECT_EQ(r.out, "[error] Операция завершилась ошибкой: операция стирания не подтверждена\n");
  EXPECT_EQ(r.err, "Ошибка: операция стирания не подтверждена\n");
}

} // namespace
} // namespace ordelt
