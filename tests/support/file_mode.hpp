#pragma once
// Permission bits of files the tests made, to check the exact modes the program promises.

#include <string>
#include <sys/stat.h>

namespace ordelt::testing {

// The permission bits (with set-id and sticky) of `path`, following a link; 0 when it cannot be
// read, which no expected mode equals.
inline unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

} // namespace ordelt::testing
