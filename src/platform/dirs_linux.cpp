/*
 * Finds the user's directories from environment variables and the program's own path from /proc.
 * Nothing is cached or created: each call reads the system again and returns only a path.
 */
#include "platform/dirs.hpp"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace ordelt {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

} // namespace

Result<std::string> userConfigDir() {
  std::string dir = env("XDG_CONFIG_HOME");
  // A relative value is ignored: with XDG_CONFIG_HOME=conf and HOME=/home/u the answer is
  // /home/u/.config.
  if (!dir.empty() && dir.front() == '/') return dir;
  std::string home = env("HOME");
  if (home.empty()) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return home + "/.config";
}

Result<std::string> downloadsDir() {
  std::string home = env("HOME");
  if (home.empty()) return fail("$HOME is not defined");
  return home + "/Downloads";
}

Result<std::string> executablePath() {
  std::vector<char> buf(4096);
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return fail(Error::fromErrno("readlink /proc/self/exe", errno));
  // readlink writes no terminating null, so the length has to come from n.
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::string tempDir() {
  std::string dir = env("TMPDIR");
  // A TMPDIR set to nothing counts as unset.
  return dir.empty() ? "/tmp" : dir;
}

} // namespace ordelt
