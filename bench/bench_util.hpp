#pragma once
// Small pieces the benchmark drivers share.

#include <cstdlib>
#include <fstream>
#include <string>

namespace bench {

// A field of /proc/self/status in KiB (VmRSS, VmHWM), or -1.
inline long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

// Starts a new peak: from here VmHWM counts only what the measured step adds.
inline void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

} // namespace bench
