/*
 * Checks the conversion of a moment in whole seconds into calendar fields, once for UTC and once
 * for the machine's own zone. The UTC results are compared with a table of known dates. The local
 * ones depend on the machine, so they are turned back into a moment using the reported offset and
 * compared with the input.
 */
#include "platform/calendar_time.hpp"

#include <gtest/gtest.h>

namespace ordelt {
namespace {

using namespace std::chrono;

TEST(UtcCalendarTime, Table) {
  struct Case {
    sys_seconds at;
    CalendarTime expected;
  };
  const Case cases[] = {
      {sys_days{1970y / January / 1}, {1970, 1, 1, 0, 0, 0, 0}},
      {sys_days{2024y / February / 29} + 23h + 59min + 59s, {2024, 2, 29, 23, 59, 59, 0}},
      {sys_days{2026y / December / 31} + 12h + 5min + 7s, {2026, 12, 31, 12, 5, 7, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at.time_since_epoch().count());
    const CalendarTime t = utcCalendarTime(c.at);
    EXPECT_EQ(t.year, c.expected.year);
    EXPECT_EQ(t.month, c.expected.month);
    EXPECT_EQ(t.day, c.expected.day);
    EXPECT_EQ(t.hour, c.expected.hour);
    EXPECT_EQ(t.minute, c.expected.minute);
    EXPECT_EQ(t.second, c.expected.second);
    EXPECT_EQ(t.utcOffsetSeconds, 0);
  }
}

// Whatever the machine's zone, the wall clock less its offset is the moment itself.
TEST(LocalCalendarTime, WallClockLessOffsetIsTheMoment) {
  // One moment in winter and one in summer, so a zone with daylight saving is tried with both of
  // its offsets.
  for (const sys_seconds at : {sys_seconds{sys_days{2026y / January / 15} + 10h},
                               sys_seconds{sys_days{2026y / July / 15} + 10h}}) {
    SCOPED_TRACE(at.time_since_epoch().count());
    const CalendarTime t = localCalendarTime(at);
    // The fields are put together as if they were UTC, which leaves the result ahead by the zone's
    // offset. At UTC+2, 10:00 UTC reads 12:00, and 12:00 less 7200 seconds is 10:00 again.
    const sys_seconds wall = sys_days{year{t.year} / t.month / t.day} + hours{t.hour} +
                             minutes{t.minute} + seconds{t.second};
    EXPECT_EQ(wall - seconds{t.utcOffsetSeconds}, at);
    EXPECT_LE(std::abs(t.utcOffsetSeconds), 14 * 3600);
  }
}

} // namespace
} // namespace ordelt
