#pragma once
// Whether a process the test started, directly or through the code under test, has ended.
// POSIX only: it reads /proc.

#include <chrono>
#include <fstream>
#include <iterator>
#include <signal.h>
#include <string>
#include <thread>

namespace ordelt::testing {

// True once `pid` no longer runs (gone, or a zombie waiting for its new parent to collect it).
inline bool processGone(int pid, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), {});
    const auto close = content.rfind(')');
    if (close != std::string::npos && content.size() > close + 2 && content[close + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

} // namespace ordelt::testing
