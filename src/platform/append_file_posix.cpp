// AppendFile on a POSIX descriptor opened with O_APPEND.
#include "platform/append_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace ordelt {

namespace {

int fdOf(std::intptr_t handle) {
  return static_cast<int>(handle);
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
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  handle_ = fd;
  return true;
}

bool AppendFile::append(std::string_view text) {
  if (!isOpen()) return false;
  const int fd = fdOf(handle_);
  ssize_t written;
  do {
    written = ::write(fd, text.data(), text.size());
  } while (written < 0 && errno == EINTR);
  // A full disk or a file-size limit can take just the first part of the write: that part is
  // cut off again, or the next append would continue half a line. Nobody else appended since
  // (the caller's lock), so the file's size ends with what we wrote.
  if (written > 0 && static_cast<std::size_t>(written) < text.size()) {
    struct stat after {};
    if (::fstat(fd, &after) == 0 && after.st_size >= written) {
      (void)!::ftruncate(fd, after.st_size - written);
    }
    return false;
  }
  return written > 0 || text.empty();
}

void AppendFile::close() {
  if (!isOpen()) return;
  // The data is the kernel's once write() returned; a close error cannot lose it, and closing
  // again after EINTR could close a descriptor another thread has just been given.
  (void)::close(fdOf(std::exchange(handle_, kClosed)));
}

bool appendOnce(const std::string& path, std::string_view text) {
  AppendFile file;
  return file.open(path) && file.append(text);
}

} // namespace ordelt
