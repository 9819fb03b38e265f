#include "core/cancel_token.hpp"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace ordelt {
namespace {

using namespace std::chrono_literals;
using Clock = CancelToken::Clock;

// Long enough that a waiter still blocked on it means the wake-up was lost.
constexpr auto kLongWait = 20s;

TEST(CancelToken, RootTokenIsLiveForever) {
  CancelToken root;
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(root.cancelled());
  EXPECT_FALSE(root.expired());
  EXPECT_FALSE(root.err().has_value());
  EXPECT_FALSE(root.deadline().has_value());
  EXPECT_FALSE(root.waitFor(1ms));
}

TEST(CancelToken, CancelWakesEveryWaiterAtOnce) {
  auto [token, cancel] = CancelToken::withCancel(CancelToken());
  constexpr int kWaiters = 6;
  std::atomic<int> started{0};
  std::atomic<int> woken{0};
  const auto begin = Clock::now();
  {
    std::vector<std::jthread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([&, i] {
        ++started;
        // Half wait with a time-out, half without: both must wake.
        if (i % 2 == 0) {
          if (token.waitFor(kLongWait)) ++woken;
        } else {
          token.waitUntilDone();
          ++woken;
        }
      });
    }
    while (started.load() < kWaiters)
      std::this_thread::yield();
    std::this_thread::sleep_for(20ms); // let them block
    cancel();
  } // joins
  EXPECT_EQ(woken.load(), kWaiters);
  EXPECT_LT(Clock::now() - begin, 5s);
}

TEST(CancelToken, CancelledParentEndsChildrenMadeBeforeAndAfter) {
  auto [parent, cancelParent] = CancelToken::withCancel(CancelToken());
  auto [before, cancelBefore] = CancelToken::withCancel(parent);
  auto [grandchild, cancelGrandchild] = CancelToken::withTimeout(before, kLongWait);
  cancelParent();
  auto [after, cancelAfter] = CancelToken::withCancel(parent);
  for (const CancelToken* t : {&parent, &before, &grandchild, &after}) {
    EXPECT_TRUE(t->done());
    EXPECT_TRUE(t->cancelled());
    EXPECT_FALSE(t->expired());
    ASSERT_TRUE(t->err().has_value());
    EXPECT_TRUE(t->err()->is(ErrorKind::kCancelled));
  }
  EXPECT_TRUE(grandchild.waitFor(kLongWait));
}

TEST(CancelToken, CancellingAChildLeavesTheParentLive) {
  auto [parent, cancelParent] = CancelToken::withCancel(CancelToken());
  auto [child, cancelChild] = CancelToken::withCancel(parent);
  auto [sibling, cancelSibling] = CancelToken::withCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.cancelled());
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(sibling.done());
}

TEST(CancelToken, CancelTwiceIsHarmless) {
  auto [token, cancel] = CancelToken::withCancel(CancelToken());
  cancel();
  cancel();
  EXPECT_TRUE(token.cancelled());
}

TEST(CancelToken, ErrorTextsAndKinds) {
  auto [cancelled, cancel] = CancelToken::withCancel(CancelToken());
  cancel();
  ASSERT_TRUE(cancelled.err().has_value());
  EXPECT_EQ(cancelled.err()->text(), "context canceled");
  EXPECT_EQ(cancelled.err()->kind(), ErrorKind::kCancelled);

  auto [expired, unused] = CancelToken::withTimeout(CancelToken(), 0ns);
  ASSERT_TRUE(expired.err().has_value());
  EXPECT_EQ(expired.err()->text(), "context deadline exceeded");
  EXPECT_EQ(expired.err()->kind(), ErrorKind::kExpired);
}

TEST(CancelToken, DeadlineExpiryIsToldFromCancellation) {
  auto [token, cancel] = CancelToken::withTimeout(CancelToken(), 10ms);
  EXPECT_FALSE(token.done());
  EXPECT_TRUE(token.waitFor(kLongWait));
  EXPECT_TRUE(token.expired());
  EXPECT_FALSE(token.cancelled());
  EXPECT_TRUE(token.err()->is(ErrorKind::kExpired));
}

TEST(CancelToken, CancelAfterTheDeadlinePassedStaysExpired) {
  auto [token, cancel] = CancelToken::withTimeout(CancelToken(), 5ms);
  std::this_thread::sleep_for(20ms); // nobody looks at the token before the cancel
  cancel();
  EXPECT_TRUE(token.expired());
  EXPECT_FALSE(token.cancelled());
  EXPECT_EQ(token.err()->kind(), ErrorKind::kExpired);
}

TEST(CancelToken, ChildDeadlineIsNeverLaterThanTheParents) {
  auto [parent, cancelParent] = CancelToken::withTimeout(CancelToken(), 50ms);
  auto [longer, cancelLonger] = CancelToken::withTimeout(parent, kLongWait);
  auto [shorter, cancelShorter] = CancelToken::withTimeout(parent, 1ms);
  auto [plain, cancelPlain] = CancelToken::withCancel(parent);
  ASSERT_TRUE(parent.deadline().has_value());
  EXPECT_EQ(longer.deadline(), parent.deadline());
  EXPECT_EQ(plain.deadline(), parent.deadline());
  ASSERT_TRUE(shorter.deadline().has_value());
  EXPECT_LT(*shorter.deadline(), *parent.deadline());

  // The parent's expiry ends the child that asked for more time, as an expiry.
  EXPECT_TRUE(longer.waitFor(kLongWait));
  EXPECT_TRUE(longer.expired());
  EXPECT_TRUE(parent.expired());
}

TEST(CancelToken, ChildOfAnExpiredParentIsExpired) {
  auto [parent, cancelParent] = CancelToken::withTimeout(CancelToken(), 0ns);
  auto [child, cancelChild] = CancelToken::withCancel(parent);
  EXPECT_TRUE(child.expired());
  cancelChild();
  EXPECT_TRUE(child.expired());
}

TEST(CancelToken, CopiesShareOneState) {
  auto [token, cancel] = CancelToken::withCancel(CancelToken());
  const CancelToken copy = token;
  cancel();
  EXPECT_TRUE(copy.cancelled());
}

// A wait that must also end for a reason of its own waits on a derived token, as the command
// runner's watcher does: ending the derived token wakes it and leaves the parent live.
TEST(CancelToken, WaitOnADerivedTokenEndsWithEitherOfThem) {
  auto [token, cancel] = CancelToken::withCancel(CancelToken());
  auto [watch, stopWatching] = CancelToken::withCancel(token);
  std::jthread waiter([&watch = watch] { watch.waitUntilDone(); });
  std::this_thread::sleep_for(10ms);
  stopWatching();
  waiter.join();
  EXPECT_FALSE(token.done());

  auto [second, stopSecond] = CancelToken::withCancel(token);
  waiter = std::jthread([&second = second] { second.waitUntilDone(); });
  std::this_thread::sleep_for(10ms);
  cancel();
  waiter.join();
  EXPECT_TRUE(second.cancelled());
}

TEST(CancelToken, WaitUntilDoneReturnsAtTheDeadline) {
  auto [token, cancel] = CancelToken::withTimeout(CancelToken(), 20ms);
  token.waitUntilDone();
  EXPECT_TRUE(token.expired());
}

TEST(CancelToken, WaitForTimesOutOnALiveToken) {
  auto [token, cancel] = CancelToken::withCancel(CancelToken());
  const auto begin = Clock::now();
  EXPECT_FALSE(token.waitFor(20ms));
  EXPECT_GE(Clock::now() - begin, 20ms);
}

// A token derived on one thread while another ends its parent: the parent may reach the new
// child as soon as it lists it, so the child must be whole by then (ThreadSanitizer checks it).
TEST(CancelToken, DerivingWhileTheParentEndsElsewhere) {
  for (int round = 0; round < 20; ++round) {
    auto [parent, cancelParent] = CancelToken::withCancel(CancelToken());
    // Relaxed: the count must not order the children's set-up before the cancel.
    std::atomic<int> derived{0};
    std::vector<CancelToken> children;
    std::thread deriving([&, parentToken = parent] {
      while (!parentToken.done()) {
        children.push_back(CancelToken::withTimeout(parentToken, std::chrono::hours(1)).first);
        derived.fetch_add(1, std::memory_order_relaxed);
      }
    });
    while (derived.load(std::memory_order_relaxed) < 10)
      std::this_thread::yield();
    cancelParent();
    deriving.join();
    for (const CancelToken& child : children)
      EXPECT_TRUE(child.cancelled());
  }
}

} // namespace

} // namespace ordelt
