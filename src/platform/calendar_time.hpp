#pragma once
// A moment as the calendar and the clock on the wall show it, in the machine's time zone or in
// UTC. The zone is the process's (TZ, else the system's setting). Any thread.

#include <chrono>

namespace ordelt {

struct CalendarTime {
  int year = 0;              // e.g. 2026
  int month = 0;             // 1..12
  int day = 0;               // 1..31
  int hour = 0;              // 0..23
  int minute = 0;            // 0..59
  int second = 0;            // 0..60 (a leap second where the zone knows one)
  long utcOffsetSeconds = 0; // east of UTC positive; 0 for UTC
};

CalendarTime localCalendarTime(std::chrono::system_clock::time_point t);
CalendarTime utcCalendarTime(std::chrono::system_clock::time_point t);

} // namespace ordelt
