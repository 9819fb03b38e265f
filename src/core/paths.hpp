#pragma once
// Plain string handling of "/"-separated paths; nothing here looks at the file system.

#include <string>

namespace ordelt {

// The part after the last "/" ("a/b.bin" -> "b.bin"); the whole text when it has no "/".
inline std::string baseName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// `dir` and `name` with exactly one "/" between them; `name` alone when `dir` is empty.
inline std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

} // namespace ordelt
