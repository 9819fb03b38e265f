#pragma once
// The wall clock the records are stamped with, and the seam through which tests set it.

#include <chrono>
#include <functional>

namespace ordelt {

using WallClock = std::chrono::system_clock;
using NowFn = std::function<WallClock::time_point()>;

} // namespace ordelt
