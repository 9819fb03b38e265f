/*
 * Runs a table of nanosecond durations through formatShortDuration and compares the exact text,
 * with the expected text as the trace label.
 */
#include "core/duration.hpp"

#include <chrono>
#include <gtest/gtest.h>

namespace ordelt {
namespace {

using namespace std::chrono_literals;

struct DurationCase {
  std::chrono::nanoseconds duration;
  const char* text;
};

// Below one second the largest fitting unit takes the fraction; from one minute up, zero lower
// units stay, as in 1m0s. The minimum cannot be negated in 64 bits.
const DurationCase kCases[] = {
    {0ns, "0s"},
    {5ns, "5ns"},
    {999ns, "999ns"},
    {1500ns, "1.5µs"},
    {1us, "1µs"},
    {250ms, "250ms"},
    {1500us + 1ns, "1.500001ms"},
    {1s, "1s"},
    {1500ms, "1.5s"},
    {59s, "59s"},
    {60s, "1m0s"},
    {90s + 500ms, "1m30.5s"},
    {15min, "15m0s"},
    {1h, "1h0m0s"},
    {2h + 3min + 4s + 5ns, "2h3m4.000000005s"},
    {-1500ms, "-1.5s"},
    {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
};

TEST(FormatShortDuration, Table) {
  for (const DurationCase& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatShortDuration(c.duration), c.text);
  }
}

} // namespace
} // namespace ordelt
