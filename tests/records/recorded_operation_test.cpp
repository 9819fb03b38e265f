// One recorded operation on real files: its folder and current log, its record written once,
// a whole record on a way out without one, and the records that could not be written named.

#include "records/interrupted_operations.hpp"
#include "records/operation_json.hpp"
#include "records/recorded_operation.hpp"
#include "records/session_records.hpp"
#include "records/time_stamp.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ordelt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFile;

const WallClock::time_point kStart = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 6h;

class RecordedOperationTest : public ::testing::Test {
 protected:
  RecordedOperationTest()
      : records_(RecordsOptions{(tmp_ / "diagnostics").string(), [] { return kStart + 42s; },
                                "2026.3.4"}) {}

  // Where the running mark of the operation in `operationDir` is.
  fs::path markOf(const std::string& operationDir) {
    const fs::path dir(operationDir);
    return fs::path(records_.runningDir().value()) / dir.parent_path().filename() / dir.filename();
  }
  static nlohmann::json recordIn(const std::string& operationDir) {
    return nlohmann::json::parse(readFile(fs::path(operationDir) / "operation.json"));
  }
  EmitFn collect() {
    return [this](const std::string& level, const std::string& message, int, int) {
      events_.push_back(level + ": " + message);
    };
  }
  static OperationResult resultOf(const RecordedOperation& operation, const std::string& kind) {
    OperationResult result;
    result.kind = kind;
    result.device = "/dev/ttyUSB0";
    result.sessionDir = operation.sessionDir();
    result.operationDir = operation.operationDir();
    return result;
  }

  testing::TempDir dir_;
  fs::path tmp_ = dir_.path();
  SessionRecords records_;
  std::vector<std::string> events_;
};

TEST_F(RecordedOperationTest, MakesItsFolderAndLogUntilClosed) {
  std::string operationDir;
  {
    RecordedOperation operation(records_, "erase", "/dev/ttyUSB0", kStart);
    ASSERT_FALSE(operation.error()) << operation.error()->text();
    operationDir = operation.operationDir();
    EXPECT_EQ(fs::path(operationDir).parent_path(), fs::path(operation.sessionDir()));
    EXPECT_TRUE(fs::is_directory(operationDir));
    EXPECT_TRUE(operationDir.ends_with("_erase")) << operationDir;
    EXPECT_TRUE(fs::exists(markOf(operationDir)));

    records_.logExternal("info", "during");
    EXPECT_TRUE(records_.holdsLogFiles());
    OperationResult result = resultOf(operation, "erase");
    result.success = true;
    operation.finish(true, std::nullopt, result);
    EXPECT_FALSE(fs::exists(markOf(operationDir))); // the mark goes with the record
    records_.logExternal("info", "closing");
    operation.close(collect(), result);
    EXPECT_FALSE(records_.holdsLogFiles());
    EXPECT_EQ(result.recordError, "");
    records_.logExternal("info", "after");
  }
  const std::string log = readFile(fs::path(operationDir) / "operation.log");
  EXPECT_NE(log.find("[info] during\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[info] closing\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("after"), std::string::npos) << log;
  EXPECT_EQ(recordIn(operationDir)["success"], true);
  EXPECT_EQ(events_, std::vector<std::string>{});
}

// The first finish is the record; a record so far lets the mark go and is replaced; neither a
// second finish nor the end of the scope writes over it.
TEST_F(RecordedOperationTest, OnlyTheFirstFinishWrites) {
  struct Case {
    const char* name;
    bool prepared; // finish with operation.json made beforehand
  };
  for (const Case& c : {Case{"made now", false}, Case{"made beforehand", true}}) {
    SCOPED_TRACE(c.name);
    std::string operationDir;
    std::string expected;
    {
      RecordedOperation operation(records_, "support", "", kStart);
      ASSERT_FALSE(operation.error());
      operationDir = operation.operationDir();
      OperationResult result = resultOf(operation, "support");
      operation.recordSoFar(Error("сборка архива сессии не завершилась"), result);
      EXPECT_EQ(recordIn(operationDir)["error"], "сборка архива сессии не завершилась");
      EXPECT_FALSE(fs::exists(markOf(operationDir)));

      result.success = true;
      result.summary = "готово";
      expected = operationJson(kStart, kStart + 42s, true, std::nullopt, result);
      if (c.prepared) {
        operation.finish(expected);
      } else {
        operation.finish(true, std::nullopt, result);
      }
      operation.finish(false, Error("позже"), result);
      operation.recordSoFar(Error("позже"), result);
      operation.close(collect(), result);
    }
    EXPECT_EQ(readFile(fs::path(operationDir) / "operation.json"), expected);
  }
  EXPECT_EQ(events_, std::vector<std::string>{});
}

// An operation left on a way that finished nothing (closed or not) still has a whole record,
// the one a later start would have written, and its log is no longer current.
TEST_F(RecordedOperationTest, AWayOutWithoutFinishLeavesAWholeRecord) {
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed" : "not closed");
    std::string operationDir;
    {
      std::optional<RecordedOperation> operation;
      operation.emplace(records_, "flash", "/dev/ttyUSB0", kStart);
      ASSERT_FALSE(operation->error());
      operationDir = operation->operationDir();
      OperationResult result = resultOf(*operation, "flash");
      if (closed) operation->close(collect(), result);
    }
    EXPECT_FALSE(records_.holdsLogFiles());
    EXPECT_FALSE(fs::exists(markOf(operationDir)));
    const nlohmann::json record = recordIn(operationDir);
    EXPECT_EQ(record["success"], false);
    EXPECT_EQ(record["kind"], "flash");
    EXPECT_EQ(record["device"], "/dev/ttyUSB0");
    EXPECT_EQ(record["error"], interruptedOperationError("flash"));
    EXPECT_EQ(record["startedAt"], rfc3339(kStart));
    EXPECT_EQ(record["finishedAt"], rfc3339(kStart + 42s));
  }
}

// A record that cannot be written does not fail the operation: the close names it in the
// result's words and warns once, and the mark goes all the same.
TEST_F(RecordedOperationTest, ARecordThatCannotBeWrittenIsNamed) {
  RecordedOperation operation(records_, "erase", "/dev/ttyUSB0", kStart);
  ASSERT_FALSE(operation.error());
  fs::create_directory(fs::path(operation.operationDir()) / "operation.json");
  OperationResult result = resultOf(operation, "erase");
  operation.finish(false, Error("esptool завершился с ошибкой: exit status 2"), result);
  EXPECT_FALSE(fs::exists(markOf(operation.operationDir())));
  operation.close(collect(), result);

  const std::string prefix = "не удалось сохранить записи операции: operation.json (rename ";
  EXPECT_EQ(result.recordError.rfind(prefix, 0), 0u) << result.recordError;
  EXPECT_TRUE(result.recordError.ends_with(")")) << result.recordError;
  EXPECT_EQ(events_, std::vector<std::string>{"warning: " + result.recordError});
  operation.close(collect(), result); // told once
  EXPECT_EQ(events_.size(), 1u);
}

// Without its folder the operation records nothing, on any way out.
TEST_F(RecordedOperationTest, AFolderThatCannotBeMadeRecordsNothing) {
  std::ofstream(tmp_ / "file") << "not a folder";
  SessionRecords records(
      RecordsOptions{(tmp_ / "file" / "diagnostics").string(), [] { return kStart; }, "2026.3.4"});
  {
    RecordedOperation operation(records, "erase", "/dev/ttyUSB0", kStart);
    ASSERT_TRUE(operation.error());
    EXPECT_EQ(operation.operationDir(), "");
    OperationResult result;
    operation.finish(true, std::nullopt, result);
    operation.close(collect(), result);
    EXPECT_EQ(result.recordError, "");
  }
  EXPECT_EQ(events_, std::vector<std::string>{});
  EXPECT_EQ(readFile(tmp_ / "file"), "not a folder");
  EXPECT_FALSE(fs::exists(tmp_ / "running"));
}

} // namespace
} // namespace ordelt
