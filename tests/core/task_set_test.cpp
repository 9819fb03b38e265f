/*
 * Runs real threads through a task set to pin down its lifetime rules: a start does not block,
 * wait() joins without asking tasks to stop, and destruction asks and then joins. Tasks report
 * through atomics, which the tests read once the joins are due.
 */
#include "core/task_set.hpp"
#include "support/eventually.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <latch>
#include <memory>
#include <thread>

namespace ordelt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

TEST(TaskSet, StartingNeitherWaitsForRunningTasksNorKeepsFinishedOnes) {
  TaskSet set;
  // The latch keeps one task running throughout, so a count of 1 below means that the short task
  // has been dropped.
  std::latch release(1);
  ASSERT_FALSE(set.start([&] { release.wait(); }));
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(set.start([&] { ++ran; }));
    // The count is polled, since it may fall a moment after the task body ends. A set that kept
    // finished tasks would climb to 21.
    ASSERT_TRUE(eventually([&] { return set.running() == 1; })) << "after task " << i;
  }
  EXPECT_EQ(ran, 20);
  release.count_down();
  set.wait();
  EXPECT_EQ(set.running(), 0u);
}

TEST(TaskSet, DestructionJoinsWorkThatIgnoresTheStopAndStopsWorkThatListens) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> started{false};
  {
    TaskSet set;
    // This task takes no stop token, so destruction can only wait out its 50 ms.
    ASSERT_FALSE(set.start([finished] {
      std::this_thread::sleep_for(50ms);
      *finished = true;
    }));
    ASSERT_FALSE(set.startStoppable([stopped, &started](std::stop_token stop) {
      started = true;
      while (!stop.stop_requested())
        std::this_thread::sleep_for(1ms);
      *stopped = true;
    }));
    // Without this wait the set could be destroyed before the listening loop is reached.
    ASSERT_TRUE(eventually([&] { return started.load(); }));
  }
  EXPECT_TRUE(*finished);
  EXPECT_TRUE(*stopped);
}

TEST(TaskSet, WaitDoesNotAskToStop) {
  TaskSet set;
  std::atomic<bool> askedToStop{false};
  ASSERT_FALSE(set.startStoppable([&](std::stop_token stop) {
    std::this_thread::sleep_for(20ms);
    askedToStop = stop.stop_requested();
  }));
  set.wait();
  EXPECT_FALSE(askedToStop);
}

// A monitor's reader hands its close to another task; both must be joined before the set goes.
TEST(TaskSet, TasksStartedByTasksAreJoinedToo) {
  for (const bool byDestruction : {false, true}) {
    SCOPED_TRACE(byDestruction ? "destruction" : "wait");
    std::atomic<int> depth{0};
    std::function<void()> chain; // outlives the set, whose tasks call it
    {
      TaskSet set;
      chain = [&] {
        std::this_thread::sleep_for(10ms);
        // Runs one and two start a successor and run three does not, so a depth of 3 means that no
        // link was lost.
        if (++depth < 3) {
          ASSERT_FALSE(set.start(chain));
        }
      };
      ASSERT_FALSE(set.start(chain));
      if (!byDestruction) {
        set.wait();
        EXPECT_EQ(depth, 3);
        EXPECT_EQ(set.running(), 0u);
      }
    }
    EXPECT_EQ(depth, 3);
  }
}

TEST(TaskSet, EmptySetWaitsForNothing) {
  TaskSet set;
  set.wait();
  EXPECT_EQ(set.running(), 0u);
}

} // namespace
} // namespace ordelt
