/*
 * Checks that a timed wait and a wrapped Read both give the token's own error once the token has
 * ended. The wait is measured on the steady clock with live, cancelled and expiring tokens, while
 * the reader test counts the calls that reach the inner reader.
 */
#include "core/context_io.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace ordelt {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

TEST(WaitForContextTest, WaitsTheWholeDurationOnALiveToken) {
  const auto started = SteadyClock::now();
  EXPECT_FALSE(waitForContext(CancelToken(), 50ms));
  EXPECT_GE(SteadyClock::now() - started, 50ms);
}

TEST(WaitForContextTest, ReturnsTheTokensErrorAsSoonAsItEnds) {
  auto [token, cancel] = CancelToken::withCancel(CancelToken());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  const auto started = SteadyClock::now();
  Status ended = waitForContext(token, 10s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->is(ErrorKind::kCancelled));
  // The cancel comes after about 50 ms. Two seconds allows for a slow machine yet stays far below
  // the 10 s wait, so a missed wake-up fails here.
  EXPECT_LT(SteadyClock::now() - started, 2s);

  auto [expiring, release] = CancelToken::withTimeout(CancelToken(), 20ms);
  Status expired = waitForContext(expiring, 10s);
  ASSERT_TRUE(expired);
  EXPECT_TRUE(expired->is(ErrorKind::kExpired));
  release();
}

// Never fails or runs dry, so an error seen through the wrapper can only come from the token.
class CountingReader : public Reader {
 public:
  std::pair<std::size_t, Status> Read(char* buffer, std::size_t size) override {
    ++reads;
    const std::string data = "abc";
    const std::size_t n = std::min(size, data.size());
    data.copy(buffer, n);
    return {n, std::nullopt};
  }
  int reads = 0;
};

TEST(ContextReaderTest, ReadsUntilTheTokenEndsThenGivesItsError) {
  CountingReader inner;
  auto [token, cancel] = CancelToken::withCancel(CancelToken());
  contextReader reader(token, inner);
  char buffer[8];
  auto [n, error] = reader.Read(buffer, sizeof buffer);
  EXPECT_EQ(n, 3u);
  EXPECT_FALSE(error);
  EXPECT_EQ(std::string(buffer, n), "abc");

  cancel();
  auto [after, ended] = reader.Read(buffer, sizeof buffer);
  EXPECT_EQ(after, 0u);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->is(ErrorKind::kCancelled));
  // Still one: the second Read was refused before it reached the inner reader.
  EXPECT_EQ(inner.reads, 1);
}

} // namespace
} // namespace ordelt
