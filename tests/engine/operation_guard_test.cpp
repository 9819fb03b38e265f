#include "engine/operation_guard.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ordelt {
namespace {

using Work = OperationGuard::Work;

// What a stop request gets from whoever holds the slot, in the phase it has reached.
struct CancelCase {
  const char* name;
  Work work;
  bool withCancel;
  std::optional<OperationState> phase; // followed after taking, when set
  const char* refusal;                 // nullptr: the cancel function runs
};

class OperationGuardCancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(OperationGuardCancel, AnswersByHolderAndPhase) {
  const CancelCase& c = GetParam();
  OperationGuard guard;
  int cancelled = 0;
  CancelFn cancel;
  if (c.withCancel) cancel = [&cancelled] { ++cancelled; };
  Result<OperationGuard::Slot> slot = guard.take(c.work, cancel);
  ASSERT_TRUE(slot);
  if (c.phase) (void)guard.follow(*c.phase);

  Status answer = guard.cancel();
  if (c.refusal == nullptr) {
    EXPECT_FALSE(answer) << answer->text();
    EXPECT_EQ(cancelled, 1);
    // Once asked, a second request is told the operation is already being stopped, whatever
    // phase the engine moves on to.
    for (bool cancelable : {false, true}) {
      (void)guard.follow({true, cancelable, "verify", "Сверяю записанные области flash"});
      Status again = guard.cancel();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->text(), OperationGuard::kAlreadyStopping);
    }
    EXPECT_EQ(cancelled, 1);
  } else {
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->text(), c.refusal);
    EXPECT_EQ(cancelled, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OperationGuardCancel,
    ::testing::Values(
        CancelCase{"PrepareIsCancelable", Work::kDeviceOperation, true, std::nullopt, nullptr},
        CancelCase{"CancelablePhase", Work::kDeviceOperation, true,
                   OperationState{true, true, "probe", "Определяю контроллер"}, nullptr},
        CancelCase{"EraseRefusesWithItsMessage", Work::kDeviceOperation, true,
                   OperationState{true, false, "erase", "Стираю flash"},
                   "отмена недоступна: Стираю flash"},
        CancelCase{"APhaseWithoutMessageIsNamed", Work::kDeviceOperation, true,
                   OperationState{true, false, "finish", ""}, "отмена недоступна: finish"},
        // The packing of a session cannot be stopped by the user: there is nothing to cancel,
        // and the engine's phases of it do not make it cancelable.
        CancelCase{"SupportArchiveHasNothingToCancel", Work::kSupportArchive, false, std::nullopt,
                   "активная операция не найдена"},
        CancelCase{"SupportArchiveIgnoresPhases", Work::kSupportArchive, false,
                   OperationState{true, true, "probe", "Определяю контроллер"},
                   "активная операция не найдена"}),
    [](const ::testing::TestParamInfo<CancelCase>& param) {
      return std::string(param.param.name);
    });

TEST(OperationGuard, OneHolderAtATimeUntilItsSlotEnds) {
  OperationGuard guard;
  EXPECT_EQ(guard.holder(), Work::kNone);
  {
    Result<OperationGuard::Slot> archive = guard.take(Work::kSupportArchive, nullptr);
    ASSERT_TRUE(archive);
    EXPECT_TRUE(archive->heldOn(guard));
    for (Work other : {Work::kDeviceOperation, Work::kSupportArchive}) {
      Result<OperationGuard::Slot> refused = guard.take(other, [] {});
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().text(), "другая операция уже выполняется");
    }
    EXPECT_EQ(guard.holder(), Work::kSupportArchive);
    // A moved slot is held once: its old place frees nothing.
    OperationGuard::Slot moved = std::move(*archive);
    archive->release();
    EXPECT_EQ(guard.holder(), Work::kSupportArchive);
    EXPECT_TRUE(moved.heldOn(guard));
  }
  EXPECT_EQ(guard.holder(), Work::kNone);

  int cancelled = 0;
  Result<OperationGuard::Slot> operation =
      guard.take(Work::kDeviceOperation, [&cancelled] { ++cancelled; });
  ASSERT_TRUE(operation);
  operation->release();
  // Freed early: the operation's cancel function is no longer reached.
  Status none = guard.cancel();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->text(), "активная операция не найдена");
  EXPECT_EQ(cancelled, 0);
  EXPECT_FALSE(guard.follow({true, true, "probe", "Определяю контроллер"}));
  OperationGuard other;
  EXPECT_FALSE(operation->heldOn(other));
}

const OperationState kWrite{true, false, "write",
                            "Записываю firmware — отмена временно недоступна"};
const OperationState kVerify{true, true, "verify", "Сверяю записанные области flash"};
const OperationState kFinish{true, false, "finish", "Завершаю операцию"};
const std::string kWriteRefused = "Операцию сейчас нельзя прервать, дождитесь её завершения "
                                  "(отмена недоступна: Записываю firmware — отмена временно "
                                  "недоступна)";

// A guard whose device operations count how often they were cancelled.
struct CountingGuard {
  OperationGuard guard;
  int cancelled = 0;
  Result<OperationGuard::Slot> take() {
    return guard.take(Work::kDeviceOperation, [this] { ++cancelled; });
  }
};

// A request to end the program: a phase that refuses runs to its end, and the request is
// carried out at the first phase after it that may be cancelled.
TEST(OperationGuardStop, WaitsForTheWriteAndCancelsWhatFollows) {
  struct Case {
    const char* name;
    std::vector<OperationState> before; // phases followed before the request
    std::vector<OperationState> after;  // and after it
    std::string said;
    int cancelledAtRequest;
    int cancelledAtEnd;
  } cases[] = {
      {"a cancelable phase stops at once", {}, {kFinish}, OperationGuard::kCancelling, 1, 1},
      {"the write runs on, its read-back is cancelled",
       {kWrite},
       {kVerify, kFinish},
       kWriteRefused,
       0,
       1},
      {"an erase with nothing cancelable after it ends", {kWrite}, {kFinish}, kWriteRefused, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingGuard g;
    Result<OperationGuard::Slot> slot = g.take();
    ASSERT_TRUE(slot);
    for (const OperationState& state : c.before)
      (void)g.guard.follow(state);
    const Result<std::string> said = g.guard.stopWhenCancelable();
    ASSERT_TRUE(said) << said.error().text();
    EXPECT_EQ(*said, c.said);
    EXPECT_EQ(g.cancelled, c.cancelledAtRequest);
    for (const OperationState& state : c.after)
      (void)g.guard.follow(state);
    EXPECT_EQ(g.cancelled, c.cancelledAtEnd);
    if (g.cancelled == 1) {
      // Asked again, by a signal or the stop button: it is already being stopped.
      EXPECT_EQ(*g.guard.stopWhenCancelable(), OperationGuard::kAlreadyStopping);
      EXPECT_EQ(g.guard.cancel()->text(), OperationGuard::kAlreadyStopping);
      EXPECT_EQ(g.cancelled, 1);
    }
  }
}

TEST(OperationGuardStop, RepeatedRequestsInTheWriteCancelOnce) {
  CountingGuard g;
  Result<OperationGuard::Slot> slot = g.take();
  ASSERT_TRUE(slot);
  (void)g.guard.follow(kWrite);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(*g.guard.stopWhenCancelable(), kWriteRefused);
  // The page's stop button is still refused as before: only a stop of the program waits.
  EXPECT_EQ(g.guard.cancel()->text(),
            "отмена недоступна: Записываю firmware — отмена временно недоступна");
  (void)g.guard.follow(kVerify);
  EXPECT_EQ(g.cancelled, 1);
}

TEST(OperationGuardStop, AWaitingRequestEndsWithItsOperation) {
  CountingGuard g;
  OperationGuard& guard = g.guard;
  {
    Result<OperationGuard::Slot> slot = g.take();
    ASSERT_TRUE(slot);
    (void)guard.follow(kWrite);
    (void)guard.stopWhenCancelable();
  }
  // The next operation starts with no stop waiting for it.
  Result<OperationGuard::Slot> next = g.take();
  ASSERT_TRUE(next);
  (void)guard.follow(kVerify);
  EXPECT_EQ(g.cancelled, 0);
  next->release();

  // Nothing that may be stopped: the packing of a session, or no work at all.
  for (bool archive : {true, false}) {
    Result<OperationGuard::Slot> held;
    if (archive) held = guard.take(Work::kSupportArchive, nullptr);
    const Result<std::string> none = guard.stopWhenCancelable();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "активная операция не найдена");
  }
}

} // namespace
} // namespace ordelt
