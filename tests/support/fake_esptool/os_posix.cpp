#include "os.hpp"

#include <climits>
#include <csignal>
#include <cstdlib>
#include <unistd.h>

namespace ordelt::fake_esptool {

long processId() {
  return static_cast<long>(::getpid());
}

std::vector<std::string> arguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

const char* environment(const char* name) {
  return std::getenv(name);
}

std::string executablePath(const char* argv0) {
  // The kernel's record of the path executed, which for a hard link is the link's own name.
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buffer) return std::string(buffer, n);
  return argv0 != nullptr ? argv0 : "";
}

void useBinaryOutput() {}

void ignoreBrokenPipeSignal() {
  ::signal(SIGPIPE, SIG_IGN);
}

long startSleeper(int seconds) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A copy of a single-threaded process: it only sleeps and leaves without running any of
    // the parent's exit handlers.
    unsigned left = static_cast<unsigned>(seconds);
    while (left > 0)
      left = ::sleep(left);
    ::_exit(0);
  }
  return static_cast<long>(pid);
}

bool runAsSleeper(const std::vector<std::string>&) {
  return false;
}

} // namespace ordelt::fake_esptool
