/*
 * Drives the App's page methods with an engine whose esptool commands get scripted replies, and
 * checks both what a call returns and which events reach the shell. A test registers replies on
 * the runner, calls start() so that events have somewhere to go, runs operations, then reads the
 * RecordingShell. A finished operation leaves operation:state events, then operation:done, then an
 * idle state. Tests that need a second call during an operation hold the first one inside a
 * scripted command on another thread, and let it go through cancellation, shutdown or a flag.
 */
#include "app/app.hpp"
#include "platform/file_system.hpp"
#include "records/analysis.hpp"
#include "support/app_fixture.hpp"
#include "support/engine_fixture.hpp"
#include "support/recording_shell.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace ordelt {
namespace {

using testing::TempDir;
using Reply = testing::ScriptedRunner::Reply;

using testing::Emitted;
using testing::RecordingShell;

class AppTest : public ::testing::Test {
 protected:
  // Registers replies that let an erase succeed from start to finish, so a test overrides just the
  // command that should behave differently. Startup is left to start(), because some tests need an
  // App that has no shell yet.
  void SetUp() override {
    tempDir.emplace(testing::kTempDirVariable, tmp.path());
    runner.on("chip_id", {"Chip is ESP32-S3 (QFN56) (revision v0.2)", std::nullopt, nullptr});
    runner.on("flash_id", {"Detected flash size: 16MB", std::nullopt, nullptr});
    runner.on("erase_flash", {"ok", std::nullopt, nullptr});
    app = testing::appWithScriptedEngine(tmp / "root", runner);
    ASSERT_NE(app->engine(), nullptr);
  }
  void TearDown() override { tempDir.reset(); }

  void start() { app->startup(shell); }

  // Members are destroyed in reverse order: the App goes before the runner that answers its
  // commands, and the temporary folder goes last.
  TempDir tmp;
  std::optional<testing::ScopedEnv> tempDir; // the program's temporary files go into tmp
  // The App keeps using this same object, so a reply registered after SetUp still takes effect and
  // replaces the earlier one for that command.
  testing::ScriptedRunner runner;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::unique_ptr<App> app;
};

// Payloads are compared as text, so key order and spacing matter here as much as the values.
constexpr const char* kIdle = R"({"active":false,"cancelable":false,"phase":"","message":""})";

// A factory that fails still yields an App. Its engine() is null, and the methods called here
// answer with one fixed text instead of the factory's own reason. The refused run sends no event
// although a shell is connected.
TEST(AppWithoutEngine, AnswersResourcesNotLoaded) {
  auto app = App::NewApp([](EmitFn) -> Result<std::unique_ptr<operationEngine>> {
    return fail("манифест поврежден: syntax error");
  });
  auto shell = std::make_shared<RecordingShell>();
  app->startup(shell);
  EXPECT_EQ(app->engine(), nullptr);
  ASSERT_FALSE(app->GetToolInfo());
  EXPECT_EQ(app->GetToolInfo().error().text(), "ресурсы Ordelt Tool не загружены");
  ExecuteOutcome out = app->RunOperation({"erase", "/dev/ttyUSB0", "ERASE", false});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "ресурсы Ordelt Tool не загружены");
  EXPECT_TRUE(shell->events().empty());
}

// The diagnostics folder lies in the user's profile, often named in Cyrillic letters: the
// archive built there is still one the page may show again.
TEST(AppInACyrillicFolder, ShowsTheArchiveItBuilt) {
  TempDir tmp;
  testing::ScopedEnv tempDir(testing::kTempDirVariable, tmp.path());
  testing::ScriptedRunner runner;
  auto app = testing::appWithScriptedEngine(joinPath(tmp.path(), "Диагностика Иванова"), runner);
  ASSERT_NE(app->engine(), nullptr);
  std::vector<std::string> revealed;
  testing::startRecordingReveals(*app, revealed);
  Result<SupportArchive> archive = app->CreateSupportArchive();
  ASSERT_TRUE(archive) << archive.error().text();
  // Forgets anything revealed while the archive was being built, so the list checked below holds
  // just the explicit request.
  revealed.clear();
  const Status shown = app->RevealArchive(archive->path);
  // The streamed text is evaluated only when the comparison fails, which is when there is an error
  // to read.
  EXPECT_EQ(shown, std::nullopt) << shown->text();
  EXPECT_EQ(revealed, std::vector<std::string>{archive->path});
}

TEST_F(AppTest, StartupCreatesTheSessionDirectory) {
  start();
  // Checked first because an empty directory would turn the path below into "/session.json" at the
  // filesystem root.
  EXPECT_FALSE(app->engine()->records().currentSessionDir().empty());
  EXPECT_TRUE(
      std::filesystem::exists(app->engine()->records().currentSessionDir() + "/session.json"));
}

TEST_F(AppTest, StartupReportsASessionThatCannotBeCreated) {
  // A file where the session root's parent should be makes every attempt fail.
  std::ofstream(tmp / "root") << "in the way";
  start();
  const auto errors = shell->errors();
  ASSERT_EQ(errors.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test; the reason after
  // the prefix is left open.
  EXPECT_EQ(errors[0].rfind("failed to create application session: ", 0), 0u);
}

TEST_F(AppTest, EventsBeforeStartupAreDropped) {
  // The last field asks for a dry run. It succeeds without a shell, so missing events do not make
  // an operation fail.
  ExecuteOutcome out = app->RunOperation({"erase", "/dev/ttyUSB0", "ERASE", true});
  EXPECT_FALSE(out.error);
  EXPECT_TRUE(shell->events().empty());
  start();
  app->RunOperation({"erase", "/dev/ttyUSB0", "ERASE", true});
  EXPECT_FALSE(shell->events().empty());
}

TEST_F(AppTest, SuccessfulOperationEventsInOrder) {
  start();
  ExecuteOutcome out = app->RunOperation({"erase", "/dev/ttyUSB0", "ERASE", false});
  ASSERT_FALSE(out.error) << out.error->text();
  const auto events = shell->events();
  // Keeps the indexing below in range and the checked events distinct: with four events, the first
  // is index 0, done is index 2 and idle is index 3.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front().name, "operation:state");
  EXPECT_EQ(
      events.front().payload,
      R"({"active":true,"cancelable":true,"phase":"prepare","message":"Подготавливаю операцию"})");
  EXPECT_EQ(events.back().name, "operation:state");
  EXPECT_EQ(events.back().payload, kIdle);
  const Emitted& done = events[events.size() - 2];
  EXPECT_EQ(done.name, "operation:done");
  // The page gets the same result as the caller, serialized from the returned outcome.
  EXPECT_EQ(done.payload, writeJson(toJson(out.result), JsonStyle::kCompact));
  EXPECT_TRUE(shell->named("operation:failed").empty());

  const auto states = shell->named("operation:state");
  // Looks for the state anywhere in the list: what matters is that the erase phase was announced
  // as not cancelable.
  EXPECT_NE(
      std::find(
          states.begin(), states.end(),
          R"({"active":true,"cancelable":false,"phase":"erase","message":"Стираю flash — отмена временно недоступна"})"),
      states.end());
  const auto logs = shell->named("operation:log");
  EXPECT_NE(
      std::find(logs.begin(), logs.end(),
                R"({"level":"success","message":"Flash полностью очищена","step":5,"total":5})"),
      logs.end());
}

TEST_F(AppTest, FailureWithoutDirectoriesOffersNoArchive) {
  start();
  // A port of blanks counts as no port. The refusal comes before any directory exists, so the
  // payload below has no sessionDir or operationDir and offers no archive.
  ExecuteOutcome out = app->RunOperation({"diagnose", "  ", "", false});
  ASSERT_TRUE(out.error);
  const auto failed = shell->named("operation:failed");
  ASSERT_EQ(failed.size(), 1u);
  // The analysis is pasted in without escaping, so the match relies on that text having no
  // character that JSON would escape.
  EXPECT_EQ(failed[0], R"({"message":"выберите последовательный порт","analysis":")" +
                           analyzeOperationError(Error("выберите последовательный порт")) +
                           R"(","canArchive":false})");
  const auto done = shell->named("operation:done");
  // A failure is reported in two events: operation:failed carries the analysis and archive offer,
  // operation:done the plain outcome.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], R"({"message":"выберите последовательный порт","success":false})");
  EXPECT_EQ(shell->events().back().payload, kIdle);
}

TEST_F(AppTest, DeviceFailureOffersAnArchive) {
  start();
  // Replaces the reply from SetUp. The failure now comes after the operation has its directories,
  // so there are records worth archiving.
  runner.on("chip_id", {"", Error("exit status 2"), nullptr});
  ExecuteOutcome out = app->RunOperation({"erase", "/dev/ttyUSB0", "ERASE", false});
  ASSERT_TRUE(out.error);
  const auto failed = shell->named("operation:failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find(R"("sessionDir":")"), std::string::npos);
  EXPECT_NE(failed[0].find(R"("operationDir":")"), std::string::npos);
  EXPECT_NE(failed[0].find(R"("canArchive":true)"), std::string::npos);
}

// Whether a failure is the user's stop is read from the error's kind; its words decide nothing.
TEST_F(AppTest, ArchiveOfferFollowsTheErrorsKindNotItsText) {
  struct Case {
    const char* name;
    Error error;
    bool canArchive;
  };
  // The first case has the cancellation's exact words but the default kind, the second has the
  // kind but other words. Matching on text would get both wrong.
  const Case cases[] = {
      {"a fault that quotes the cancellation's words", Error("операция отменена пользователем"),
       true},
      {"a cancellation in other words", Error("context canceled", ErrorKind::kCancelled), false},
      {"an ended deadline", Error("context deadline exceeded", ErrorKind::kExpired), true},
  };
  start();
  // The shell keeps events from earlier cases, so the count grows by one per run: the third case
  // expects three failures and reads the last.
  std::size_t runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner.on("chip_id", {"", c.error, nullptr});
    ExecuteOutcome out = app->RunOperation({"erase", "/dev/ttyUSB0", "ERASE", false});
    ASSERT_TRUE(out.error);
    const auto failed = shell->named("operation:failed");
    ASSERT_EQ(failed.size(), ++runs);
    EXPECT_NE(failed.back().find(c.canArchive ? R"("canArchive":true)" : R"("canArchive":false)"),
              std::string::npos)
        << failed.back();
  }
}

// Runs an erase whose chip identification blocks until the operation's token ends.
class BlockedOperation {
 public:
  // Returns once the operation is inside chip_id, so the slot is taken and the token can still be
  // cancelled. The reply's error is what a killed command would give. The hook and the thread both
  // keep this object's address, so it must stay in place until the run ends.
  BlockedOperation(App& app, testing::ScriptedRunner& runner) {
    runner.on("chip_id", {"", Error("signal: killed"), [this](const CancelToken& t) {
                            started_ = true;
                            testing::blockUntilDone(t);
                          }});
    thread_ = std::jthread([&app, this] {
      outcome_ = app.RunOperation({"erase", "/dev/ttyUSB0", "ERASE", false});
    });
    EXPECT_TRUE(testing::waitForFlag(started_));
  }
  // Joining first makes outcome_ readable without a lock. Call it once, and only after something
  // has ended the token, such as CancelOperation or shutdown; otherwise the join keeps waiting.
  ExecuteOutcome finish() {
    thread_.join();
    return outcome_;
  }

 private:
  std::atomic<bool> started_{false};
  ExecuteOutcome outcome_;
  // Declared last so that it is destroyed first: a jthread joins in its destructor, while the flag
  // and the outcome its thread writes still exist.
  std::jthread thread_;
};

TEST_F(AppTest, CancelDuringProbeIsAcceptedOnceAndOffersNoArchive) {
  start();
  BlockedOperation running(*app, runner);
  // An empty Status means success, so this first request was accepted; the second one below gets a
  // refusal.
  EXPECT_FALSE(app->CancelOperation());
  Status second = app->CancelOperation();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text(), "Операция уже отменяется, дождитесь её завершения");
  ExecuteOutcome out = running.finish();
  ASSERT_TRUE(out.error);
  // The scripted command failed with "signal: killed", yet the caller sees the cancellation, not
  // the command's error.
  EXPECT_EQ(out.error->text(), "операция отменена пользователем");
  const auto states = shell->named("operation:state");
  EXPECT_NE(
      std::find(
          states.begin(), states.end(),
          R"({"active":true,"cancelable":false,"phase":"cancel","message":"Отменяю операцию безопасным способом"})"),
      states.end());
  const auto failed = shell->named("operation:failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find(R"("canArchive":false)"), std::string::npos);
  EXPECT_NE(failed[0].find(analyzeOperationError(Error("операция отменена пользователем"))),
            std::string::npos);
  EXPECT_EQ(shell->events().back().payload, kIdle);
}

TEST_F(AppTest, CancelDuringEraseIsRefusedAndTheEraseGoesOn) {
  start();
  // Two flags form a handshake: the command reports that erasing has begun, then stays in progress
  // until the refusal has been received. Both are declared before the thread that uses them, so
  // they outlive it.
  std::atomic<bool> erasing{false};
  std::atomic<bool> refusalSeen{false};
  runner.on("erase_flash", {"ok", std::nullopt, [&](const CancelToken&) {
                              erasing = true;
                              while (!refusalSeen)
                                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                            }});
  std::jthread op([&] {
    ExecuteOutcome out = app->RunOperation({"erase", "/dev/ttyUSB0", "ERASE", false});
    EXPECT_FALSE(out.error);
  });
  ASSERT_TRUE(testing::waitForFlag(erasing));
  Status refused = app->CancelOperation();
  // Set before the assertions, since a failed ASSERT leaves the test and the jthread's destructor
  // would then wait for a command still looping on this flag.
  refusalSeen = true;
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text(), "отмена недоступна: Стираю flash — отмена временно недоступна");
}

TEST_F(AppTest, SecondRunWhileOneRunsIsRefusedSilently) {
  start();
  BlockedOperation running(*app, runner);
  // The first operation is parked inside chip_id and sends nothing meanwhile, so an unchanged
  // count shows that the refused run was silent.
  const std::size_t before = shell->events().size();
  // A different port is refused too: the slot belongs to the engine, not to a device.
  ExecuteOutcome second = app->RunOperation({"erase", "/dev/ttyUSB1", "ERASE", false});
  ASSERT_TRUE(second.error);
  EXPECT_EQ(second.error->text(), "другая операция уже выполняется");
  EXPECT_EQ(shell->events().size(), before);
  // Ends the token the first operation is blocked on; without this, finish() would not return.
  EXPECT_FALSE(app->CancelOperation());
  running.finish();
  EXPECT_FALSE(app->RunOperation({"erase", "/dev/ttyUSB0", "ERASE", true}).error);
}

// The packing holds the engine's one slot: an operation is refused before it has told the page
// anything, a second archive is refused by the engine, and there is nothing the user can stop.
TEST_F(AppTest, WhileTheSessionIsPackedOperationsWaitAndNothingIsCancelable) {
  start();
  // Takes the slot directly under the archive's kind of work, which holds the packing state for as
  // long as the test needs without a second thread.
  Result<OperationGuard::Slot> packing =
      app->engine()->guard().take(OperationGuard::Work::kSupportArchive, nullptr);
  ASSERT_TRUE(packing);
  const std::size_t before = shell->events().size();

  ExecuteOutcome run = app->RunOperation({"erase", "/dev/ttyUSB0", "ERASE", false});
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->text(), "другая операция уже выполняется");
  Status cancel = app->CancelOperation();
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->text(), "активная операция не найдена");
  Result<SupportArchive> archive = app->CreateSupportArchive();
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().text(),
            "не удалось собрать архив сессии: другая операция уже выполняется");
  EXPECT_EQ(shell->events().size(), before);
  // No command was started either, so the refused erase did not reach the device.
  EXPECT_TRUE(runner.calls().empty());

  packing->release();
  EXPECT_FALSE(app->RunOperation({"erase", "/dev/ttyUSB0", "ERASE", false}).error);
}

TEST_F(AppTest, CancelWithoutOperationAndStrayStatesChangeNothing) {
  start();
  Status none = app->CancelOperation();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->text(), "активная операция не найдена");
  // A state that arrives while no operation is active is dropped, so a late report cannot make an
  // idle page look busy.
  app->setOperationState({true, true, "probe", "Определяю контроллер"});
  EXPECT_TRUE(shell->events().empty());
}

TEST_F(AppTest, ShutdownCancelsTheRunningOperation) {
  start();
  BlockedOperation running(*app, runner);
  // Shutdown ends the blocked operation's token as a user's cancel does, and the outcome carries
  // the same text.
  app->shutdown();
  ExecuteOutcome out = running.finish();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "операция отменена пользователем");
  app->shutdown(); // nothing left to cancel: the refusal is dropped
}

TEST_F(AppTest, GetToolInfoReturnsTheManifest) {
  // Works without start(): the manifest comes with the engine, not with the session.
  auto info = app->GetToolInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->toolVersion, "0.4.10");
  EXPECT_EQ(info->targets.size(), 2u);
}

} // namespace
} // namespace ordelt
