// AppendFile on a Win32 handle opened for appending only: every write goes to the end.
#include "platform/append_file.hpp"
#include "platform/utf16.hpp"

#include <utility>
#include <windows.h>

namespace ordelt {

namespace {

HANDLE handleOf(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

} // namespace

AppendFile::~AppendFile() {
  close();
}

AppendFile::AppendFile(AppendFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kClosed);
  }
  return *this;
}

bool AppendFile::open(const std::string& path) {
  close();
  // FILE_APPEND_DATA without FILE_WRITE_DATA: the system puts every write at the end. Readers
  // (the packing of the session, a technician's editor) and a rename of the folder are let in;
  // the handle is not inherited by child processes.
  HANDLE h =
      CreateFileW(toWide(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  handle_ = reinterpret_cast<std::intptr_t>(h);
  return true;
}

bool AppendFile::append(std::string_view text) {
  if (!isOpen()) return false;
  if (text.empty()) return true;
  HANDLE h = handleOf(handle_);
  DWORD written = 0;
  const BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  // A full disk can take just the first part of the write: that part is cut off again, or the
  // next append would continue half a line. Nobody else appended since (the caller's lock).
  if (written > 0 && written < text.size()) {
    // Cutting needs write access, which the appending handle lacks on purpose.
    HANDLE writer =
        ReOpenFile(h, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    LARGE_INTEGER size{};
    if (writer != INVALID_HANDLE_VALUE && GetFileSizeEx(writer, &size) &&
        size.QuadPart >= static_cast<LONGLONG>(written)) {
      FILE_END_OF_FILE_INFO end{};
      end.EndOfFile.QuadPart = size.QuadPart - written;
      SetFileInformationByHandle(writer, FileEndOfFileInfo, &end, sizeof end);
    }
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    return false;
  }
  return ok && written == text.size();
}

void AppendFile::close() {
  if (!isOpen()) return;
  CloseHandle(handleOf(std::exchange(handle_, kClosed)));
}

bool appendOnce(const std::string& path, std::string_view text) {
  AppendFile file;
  return file.open(path) && file.append(text);
}

} // namespace ordelt
