/*
 * Breaks a time into local calendar fields and prints them through one shared helper; only the RFC
 * 3339 form adds the UTC offset.
 */
#include "records/time_stamp.hpp"

#include "platform/calendar_time.hpp"

#include <cstdio>

namespace ordelt {

namespace {

// `pattern` must take six ints, in order from year to second.
std::string format(WallClock::time_point t, const char* pattern) {
  const CalendarTime p = localCalendarTime(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, pattern, p.year, p.month, p.day, p.hour, p.minute, p.second);
  return buf;
}

} // namespace

std::string dirTimeStamp(WallClock::time_point t) {
  return format(t, "%04d-%02d-%02d_%02d-%02d-%02d");
}

std::string logTimeStamp(WallClock::time_point t) {
  return format(t, "%04d-%02d-%02d %02d:%02d:%02d");
}

std::string rfc3339(WallClock::time_point t) {
  std::string out = format(t, "%04d-%02d-%02dT%02d:%02d:%02d");
  const long offset = localCalendarTime(t).utcOffsetSeconds;
  if (offset == 0) return out + "Z";
  // The sign is dropped before dividing and printed separately: -12600 gives 210 minutes, hence
  // "-03:30".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return out + buf;
}

} // namespace ordelt
