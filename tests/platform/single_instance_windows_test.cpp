// One window program per session: a later start asks the running one for a page and ends, and
// takes the name over when the running one ends first. Each test claims a name of its own, and
// each start runs on a thread of its own, as each is a program's main thread: a mutex is held by
// a thread, and the thread that holds it would take it again.

#include "platform/process.hpp"
#include "platform/single_instance_windows.hpp"
#include "support/child_run.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <windows.h>

namespace ordelt {
namespace {

using namespace std::chrono_literals;

std::string uniqueName() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return "Local\\Ordelt Tool test " + std::to_string(GetCurrentProcessId()) + " " + test->name();
}

// What a start found, and what its request got.
struct Start {
  bool first = false;
  std::optional<Result<bool>> asked; // none when it did not ask
  bool firstAfterwards = false;
};

// A start that claims `name` and, when it does not hold it, asks for a page.
std::future<Start> start(const std::string& name, std::chrono::milliseconds wait = 30s) {
  return std::async(std::launch::async, [name, wait] {
    Start out;
    Result<std::unique_ptr<WindowInstance>> instance = WindowInstance::claim(name);
    EXPECT_TRUE(instance) << instance.error().text();
    if (!instance) return out;
    out.first = (*instance)->first();
    if (!out.first) out.asked = (*instance)->askToOpenPage(wait);
    out.firstAfterwards = (*instance)->first();
    return out;
  });
}

// The running program: holds the name on a thread of its own and counts the pages it opens once
// it serves, until it ends.
class Running {
 public:
  explicit Running(const std::string& name) {
    std::promise<bool> claimed;
    std::future<bool> first = claimed.get_future();
    thread_ = std::thread([this, name, claimed = std::move(claimed)]() mutable {
      Result<std::unique_ptr<WindowInstance>> instance = WindowInstance::claim(name);
      claimed.set_value(instance && (*instance)->first());
      if (!instance) return;
      std::unique_lock lock(mu_);
      for (;;) {
        changed_.wait(lock, [this] { return serving_ || ending_; });
        if (ending_) break;
        if (!served_) {
          served_ = true;
          (*instance)->serve([this] { ++opened; });
        }
        changed_.wait(lock, [this] { return ending_; });
      }
      instance->reset(); // on the thread that holds the name
    });
    first_ = first.get();
  }
  ~Running() { end(); }

  bool first() const { return first_; }
  void serve() {
    std::lock_guard lock(mu_);
    serving_ = true;
    changed_.notify_all();
  }
  void end() {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<int> opened = 0;

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool serving_ = false;
  bool served_ = false;
  bool ending_ = false;
  bool first_ = false;
  std::thread thread_;
};

TEST(WindowInstance, OnlyTheFirstStartHoldsTheName) {
  const std::string name = uniqueName();
  Running running(name);
  EXPECT_TRUE(running.first());
  const Start later = start(name, 100ms).get();
  EXPECT_FALSE(later.first);
}

TEST(WindowInstance, EveryLaterStartGetsAPageOfTheRunningOne) {
  const std::string name = uniqueName();
  Running running(name);
  ASSERT_TRUE(running.first());
  // Asked before it serves: the request waits for it.
  std::future<Start> early = start(name);
  std::this_thread::sleep_for(100ms);
  running.serve();

  // Started at the same moment, each gets its own page and its own answer.
  std::vector<std::future<Start>> starts;
  for (int i = 0; i < 3; ++i)
    starts.push_back(start(name));
  starts.push_back(std::move(early));
  for (auto& later : starts) {
    const Start got = later.get();
    EXPECT_FALSE(got.first);
    ASSERT_TRUE(got.asked && *got.asked) << (got.asked ? got.asked->error().text() : "no request");
    EXPECT_TRUE(**got.asked);
  }
  EXPECT_EQ(running.opened, 4);
}

TEST(WindowInstance, ALaterStartHoldsTheNameOnceTheRunningOneHasEnded) {
  const std::string name = uniqueName();
  auto running = std::make_unique<Running>(name);
  ASSERT_TRUE(running->first());
  std::future<Start> later = start(name);
  std::this_thread::sleep_for(100ms);
  running.reset(); // ended without serving

  const Start got = later.get();
  ASSERT_TRUE(got.asked && *got.asked) << (got.asked ? got.asked->error().text() : "no request");
  EXPECT_FALSE(**got.asked);
  EXPECT_TRUE(got.firstAfterwards);

  // It has ended too: the name is free for the next.
  Running next(name);
  EXPECT_TRUE(next.first());
}

TEST(WindowInstance, AStartTakingOverLeavesNoRequestOfItsOwn) {
  const std::string name = uniqueName();
  auto running = std::make_unique<Running>(name);
  // The start that takes over, and then serves: its own withdrawn request opens nothing.
  std::atomic<int> opened = 0;
  std::future<bool> tookOver = std::async(std::launch::async, [&] {
    Result<std::unique_ptr<WindowInstance>> instance = WindowInstance::claim(name);
    if (!instance || (*instance)->first()) return false;
    Result<bool> answered = (*instance)->askToOpenPage(30s);
    if (!answered || *answered) return false;
    (*instance)->serve([&opened] { ++opened; });
    // A later start is served by it: its one page is the only one.
    const Start next = start(name).get();
    const bool served = next.asked && *next.asked && **next.asked;
    // Time for a request left behind to be served as well, which the count below would show.
    std::this_thread::sleep_for(300ms);
    instance->reset();
    return served;
  });
  std::this_thread::sleep_for(100ms);
  running.reset();
  EXPECT_TRUE(tookOver.get());
  EXPECT_EQ(opened, 1);
}

TEST(WindowInstance, ARunningOneThatDoesNotAnswerIsReported) {
  const std::string name = uniqueName();
  Running running(name); // never serves
  const Start later = start(name, 100ms).get();
  ASSERT_TRUE(later.asked);
  ASSERT_FALSE(*later.asked);
  EXPECT_EQ(later.asked->error().text(), "программа уже запущена, но не отвечает");
  EXPECT_FALSE(later.firstAfterwards);
}

// The program itself, started while a running one holds the window's name and never answers:
// the start says so and fails, rather than ending as if a page had opened. Its wait is set
// short; no browser could open anyway.
TEST(WindowInstance, AProgramStartNobodyAnswersFails) {
  Running running(kWindowInstanceName); // never serves
  ASSERT_TRUE(running.first()) << "another window program runs in this prefix";
  // Wine once failed a start of this large program with "Internal error", the new process gone
  // before it ran a line of its own (seen in one run of the whole suite on a fresh prefix). Such
  // a start did nothing, so it is made again.
  Result<std::unique_ptr<ChildProcess>> program = fail("not started");
  for (int attempt = 0; attempt < 3 && !program; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    program = ChildProcess::start(ORDELT_TOOL_EXE, {},
                                  {{"ORDELT_INSTANCE_ANSWER_MS", "300"},
                                   {"BROWSER", "/bin/false"},
                                   {"DISPLAY", ""},
                                   {"WAYLAND_DISPLAY", ""}});
  }
  ASSERT_TRUE(program) << program.error().text();
  const testing::ChildRun done = testing::readChildToEnd(**program);
  EXPECT_EQ(done.exitCode, 1) << done.output;
  EXPECT_NE(done.output.find("Ordelt Tool: программа уже запущена, но не отвечает"),
            std::string::npos)
      << done.output;
  EXPECT_EQ(done.output.find("http://"), std::string::npos) << "it served a page of its own";
}

// Run by the installer's test: holds the window program's name, as the running window program
// does, until it is ended.
TEST(WindowInstanceHelper, HoldsTheNameUntilEnded) {
  if (std::getenv("ORDELT_TEST_HOLD_INSTANCE") == nullptr) GTEST_SKIP() << "run by another test";
  Running running(kWindowInstanceName);
  ASSERT_TRUE(running.first()) << "another window program runs in this prefix";
  std::cout << "holding" << std::endl;
  std::this_thread::sleep_for(std::chrono::seconds(120));
}

} // namespace
} // namespace ordelt
