#pragma once
// Local time stamps in the program's three forms.

#include "core/clock.hpp"

#include <string>

namespace ordelt {

std::string dirTimeStamp(WallClock::time_point t); // 2026-12-15_09-05-03
std::string logTimeStamp(WallClock::time_point t); // 2026-12-15 09:05:03
std::string rfc3339(WallClock::time_point t);      // 2026-12-15T09:05:03+03:00, or ...Z at offset 0

} // namespace ordelt
