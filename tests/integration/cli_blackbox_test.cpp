// The built executable, run as a real child process: exit codes and the split of standard
// output and standard error as a script sees them.

#include "support/run_tool.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ordelt {
namespace {

// Each test gets its own fixture object and so its own temporary folder, which means no settings
// carry over from one run of the tool to another test.
class CliBlackBoxTest : public ::testing::Test {
 protected:
  testing::ToolRun run(const std::vector<std::string>& args) {
    // Home and configuration folders point into the temporary folder, so the developer's own
    // settings don't affect the results, and ORDELT_ESPTOOL is blanked for the same reason.
    testing::ToolRun r = testing::runTool(ORDELT_TOOL_BINARY, args,
                                          {{"HOME", dir_.path() + "/home"},
                                           {"XDG_CONFIG_HOME", dir_.path() + "/config"},
                                           {"ORDELT_ESPTOOL", ""}});
    // A failed start or a timeout is reported here, apart from the exit code the tests compare.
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

// Help exits with 2 and leaves standard output empty, so a script reading that stream never takes
// the help text for a result.
TEST_F(CliBlackBoxTest, HelpOnStandardError) {
  const testing::ToolRun r = run({"-h"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Ordelt Tool — диагностика и восстановление мониторов Kestrel K3\n", 0), 0u)
      << r.err;
  EXPECT_NE(r.err.find("  -version\n    \tпоказать версию\n"), std::string::npos) << r.err;
}

// With --json the refusal goes to standard output as a complete object, and standard error stays
// empty; the exit code still signals failure.
TEST_F(CliBlackBoxTest, UnconfirmedEraseAsOneJsonLine) {
  const testing::ToolRun r =
      run({"--cli", "--operation", "erase", "--port", "/dev/null", "--json"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "{\"error\":\"операция стирания не подтверждена\",\"result\":{\"kind\":\"\","
                   "\"device\":\"\",\"success\":false,\"sessionDir\":\"\",\"operationDir\":\"\","
                   "\"summary\":\"\"},\"success\":false}\n");
  EXPECT_EQ(r.err, "");
}

// In text form the same refusal appears on both streams: as a log line on standard output and as
// the final error on standard error.
TEST_F(CliBlackBoxTest, UnconfirmedEraseInText) {
  const testing::ToolRun r = run({"--cli", "--operation", "erase", "--port", "/dev/null"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "[error] Операция завершилась ошибкой: операция стирания не подтверждена\n");
  EXPECT_EQ(r.err, "Ошибка: операция стирания не подтверждена\n");
}

// Whatever ports the machine has (often none), the listing succeeds in both forms.
TEST_F(CliBlackBoxTest, PortsListedInTextAndJson) {
  const testing::ToolRun text = run({"--cli", "--operation", "ports"});
  EXPECT_EQ(text.exitCode, 0);
  EXPECT_EQ(text.err, "");
  ASSERT_FALSE(text.out.empty());
  EXPECT_EQ(text.out.back(), '\n');
  if (text.out != "Последовательные порты не найдены\n") {
    std::size_t start = 0;
    while (start < text.out.size()) {
      const std::size_t end = text.out.find('\n', start);
      const std::string line = text.out.substr(start, end - start);
      SCOPED_TRACE(line);
      EXPECT_TRUE(line.rfind("* ", 0) == 0 || line.rfind("+ ", 0) == 0 || line.rfind("! ", 0) == 0);
      // Three tabs make four columns, the marker being part of the first.
      EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 3);
      start = end + 1;
    }
  }

  const testing::ToolRun json = run({"--cli", "--operation", "ports", "--json"});
  EXPECT_EQ(json.exitCode, 0);
  EXPECT_EQ(json.err, "");
  // The shortest valid answer is "[]\n", three bytes; the substr below relies on that length.
  ASSERT_GE(json.out.size(), 3u);
  EXPECT_EQ(json.out.front(), '[');
  EXPECT_EQ(json.out.substr(json.out.size() - 2), "]\n");
  EXPECT_EQ(json.out.find('\n'), json.out.size() - 1); // one line
  // Compares only whether both listings are empty, not their entries.
  EXPECT_EQ(json.out == "[]\n", text.out == "Последовательные порты не найдены\n");
}

} // namespace
} // namespace ordelt
