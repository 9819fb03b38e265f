/*
 * Checks three text forms of one instant against a table of zones: a name usable for a directory,
 * a log line and an RFC 3339 string. Each row switches the zone of the whole process, so the
 * fixture saves TZ before a test and puts it back after it.
 */
#include "records/time_stamp.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace ordelt {
namespace {

using namespace std::chrono;

// Sets TZ for one test and restores the previous zone afterwards.
class TimeStampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    // An empty optional means TZ was not set at all, which is a different state from TZ set to an
    // empty string.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void useZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// 2026-12-15 06:05:03.999 UTC: the fraction must never round the seconds up.
const WallClock::time_point kMorning =
    sys_days{year{2026} / December / 15} + 6h + 5min + 3s + 999ms;

struct ZoneCase {
  const char* tz;
  WallClock::time_point t;
  const char* dir;
  const char* log;
  const char* rfc;
};

// POSIX zone strings count offsets westwards: XXX-3 is ahead of UTC, so 06:05 becomes 09:05 and
// +03:00, while YYY+5:30 is behind it, so 06:05 becomes 00:35 and -05:30.
const ZoneCase kZoneCases[] = {
    {"UTC", kMorning, "2026-12-15_06-05-03", "2026-12-15 06:05:03", "2026-12-15T06:05:03Z"},
    {"UTC0", kMorning, "2026-12-15_06-05-03", "2026-12-15 06:05:03", "2026-12-15T06:05:03Z"},
    {"XXX-3", kMorning, "2026-12-15_09-05-03", "2026-12-15 09:05:03", "2026-12-15T09:05:03+03:00"},
    {"YYY+5:30", kMorning, "2026-12-15_00-35-03", "2026-12-15 00:35:03",
     "2026-12-15T00:35:03-05:30"},
    // Crossing the year backwards, and a positive offset with minutes.
    {"YYY+5:30", sys_days{year{2026} / January / 1} + 3h, "2025-12-31_21-30-00",
     "2025-12-31 21:30:00", "2025-12-31T21:30:00-05:30"},
    {"ZZZ-5:45", sys_days{year{2026} / March / 9} + 20h, "2026-03-10_01-45-00",
     "2026-03-10 01:45:00", "2026-03-10T01:45:00+05:45"},
};

TEST_F(TimeStampTest, ThreeFormsInFixedZones) {
  for (const ZoneCase& c : kZoneCases) {
    SCOPED_TRACE(c.tz);
    useZone(c.tz);
    EXPECT_EQ(dirTimeStamp(c.t), c.dir);
    EXPECT_EQ(logTimeStamp(c.t), c.log);
    EXPECT_EQ(rfc3339(c.t), c.rfc);
  }
}

} // namespace
} // namespace ordelt
