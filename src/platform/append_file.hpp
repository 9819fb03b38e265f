#pragma once
// A log file held open for appending: every append goes to the file's end in one write, and
// an append the file takes only in part (a full disk, a file-size limit) is cut off again, so
// the file only ever ends after a whole append. The file stays readable by others while held.
//
// Threads: one user at a time (the caller's lock); the file is closed by the destructor.

#include <cstdint>
#include <string>
#include <string_view>

namespace ordelt {

class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens `path` for appending, creating it owner read and write only (0600) when missing;
  // child processes never inherit it. A file already open here is closed first. False, with
  // the file closed, when it cannot be opened.
  bool open(const std::string& path);
  bool isOpen() const { return handle_ != kClosed; }
  // Appends `text` at the end of the file in one write. False when the file is not open or
  // kept nothing of the text; the file then ends where it did before. The cut-back after a
  // partial write assumes nobody else appended meanwhile.
  bool append(std::string_view text);
  void close();

 private:
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t handle_ = kClosed; // the platform's handle of the open file
};

// Opens `path` as AppendFile::open does, appends `text` once and closes the file again. False
// when the file kept nothing of it.
bool appendOnce(const std::string& path, std::string_view text);

} // namespace ordelt
