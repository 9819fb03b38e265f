/*
 * Locks one byte of a file with LockFileEx and keeps the lock for as long as the handle in Native
 * stays open. tryTake opens the file and asks for the lock without waiting, and setNote replaces
 * the text at the start of the file through the locked handle. readLockNote opens a second handle
 * and takes no lock, which works because both sides open with read and write sharing. The port and
 * process helpers at the end stand apart from the lock.
 */
#include "platform/file_lock.hpp"
#include "platform/utf16.hpp"
#include "platform/win32.hpp"

#include <windows.h>

namespace ordelt {

namespace {

// The lock sits on one byte far past any note: Windows keeps a locked range from other readers,
// and the note must stay readable for a refused taker.
constexpr DWORD kLockedByteHigh = 0x7FFFFFFF;

HANDLE openLockFile(const std::string& path, DWORD access, DWORD disposition) {
  // FILE_FLAG_OPEN_REPARSE_POINT: a link placed at the path is opened itself, never followed.
  return CreateFileW(toWide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

} // namespace

struct FileLock::Native {
  HANDLE file = INVALID_HANDLE_VALUE;
  std::string path;
  ~Native() {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file); // the lock goes with the handle
  }
};

FileLock::FileLock(std::unique_ptr<Native> native) : native_(std::move(native)) {}
FileLock::~FileLock() = default;

Result<std::unique_ptr<FileLock>> FileLock::tryTake(const std::string& path) {
  auto native = std::make_unique<Native>();
  native->path = path;
  // OPEN_ALWAYS creates a missing file but keeps the content of an existing one, so a refused
  // attempt leaves the holder's note intact.
  native->file = openLockFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (native->file == INVALID_HANDLE_VALUE)
    return fail(windowsError("open " + path, GetLastError()));
  if (GetFileType(native->file) != FILE_TYPE_DISK) {
    return fail(Error("open " + path + ": not a regular file"));
  }
  OVERLAPPED at{};
  // Windows allows a lock beyond the end of the file, and the file does not grow to reach it.
  at.OffsetHigh = kLockedByteHigh;
  if (!LockFileEx(native->file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                  &at)) {
    const DWORD refused = GetLastError();
    if (refused == ERROR_LOCK_VIOLATION || refused == ERROR_IO_PENDING) {
      return std::unique_ptr<FileLock>();
    }
    return fail(windowsError("lock " + path, refused));
  }
  return std::unique_ptr<FileLock>(new FileLock(std::move(native)));
}

Status FileLock::setNote(const std::string& note) {
  LARGE_INTEGER start{};
  // Both later steps depend on this position: SetEndOfFile cuts the file there and WriteFile
  // starts there.
  if (!SetFilePointerEx(native_->file, start, nullptr, FILE_BEGIN) ||
      !SetEndOfFile(native_->file)) {
    return windowsError("write " + native_->path, GetLastError());
  }
  DWORD written = 0;
  if (!WriteFile(native_->file, note.data(), static_cast<DWORD>(note.size()), &written, nullptr) ||
      written != note.size()) {
    return windowsError("write " + native_->path, GetLastError());
  }
  return std::nullopt;
}

std::string readLockNote(const std::string& path) {
  HANDLE file = openLockFile(path, GENERIC_READ, OPEN_EXISTING);
  if (file == INVALID_HANDLE_VALUE) return "";
  char buffer[4096];
  DWORD got = 0;
  const BOOL read = ReadFile(file, buffer, sizeof buffer, &got, nullptr);
  CloseHandle(file);
  return read ? std::string(buffer, got) : std::string();
}

std::string portIdentity(const std::string& device) {
  std::string name = device;
  // With the prefix gone and ASCII letters raised, \\.\com3 and com3 both become COM3 and compare
  // equal.
  if (name.starts_with("\\\\.\\")) name.erase(0, 4);
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

int currentProcessId() {
  return static_cast<int>(GetCurrentProcessId());
}

} // namespace ordelt
