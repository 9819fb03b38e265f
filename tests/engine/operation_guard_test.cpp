#include "engine/operation_guard.hpp"

#include <gtest/gtest.h>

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
    // Once asked, the phase refuses a second request until the engine moves on.
    Status again = guard.cancel();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->text().rfind("отмена недоступна: ", 0), 0u) << again->text();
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

} // namespace
} // namespace ordelt
