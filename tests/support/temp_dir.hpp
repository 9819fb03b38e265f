/*
 * Makes a randomly named directory under the system's temporary folder that lives as long as its
 * object, plus helpers that write, read and list files by path. Paths are plain strings, so `tmp /
 * "a.txt"` can go straight to writeText and then readFile.
 */
#pragma once
// A fresh directory per test, removed with everything in it afterwards.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace ordelt::testing {

class TempDir {
 public:
  // A new directory the owner alone may use, as mkdtemp makes one, on every platform.
  TempDir() {
    namespace fs = std::filesystem;
    static constexpr char kLetters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      std::string name = "ordelt-test-";
      // sizeof counts the closing null, so the index covers 62 characters, 0 to 61.
      for (int i = 0; i < 6; ++i)
        name += kLetters[random() % (sizeof kLetters - 1)];
      const fs::path candidate = fs::temp_directory_path() / name;
      std::error_code failed;
      // A name already taken by a directory returns false with no error, so the loop tries
      // another.
      if (fs::create_directory(candidate, failed)) {
        fs::permissions(candidate, fs::perms::owner_all, failed);
        if (failed) std::abort();
        path_ = candidate.string();
      } else if (failed) {
        std::abort();
      }
    }
    if (path_.empty()) std::abort();
  }
  // A copy would remove the directory while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // Taking an error code keeps remove_all from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeText(const std::string& path, const std::string& text) {
  // The temporary stream closes at the semicolon, so the text is written out before returning.
  std::ofstream(path, std::ios::binary) << text;
}

// The names in a directory, sorted.
inline std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  // Directory iteration order is unspecified; sorting makes results comparable.
  std::sort(names.begin(), names.end());
  return names;
}

} // namespace ordelt::testing
