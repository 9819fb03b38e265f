/*
 * Takes an exclusive flock on a file and keeps it for as long as the descriptor in Native stays
 * open. tryTake opens and locks, setNote then rewrites the file's text through that same
 * descriptor, and readLockNote reads it through a descriptor of its own without asking for the
 * lock. A taker that was refused can therefore still read what the holder wrote.
 */
#include "platform/file_lock.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace ordelt {

struct FileLock::Native {
  int fd = -1;
  std::string path;
  ~Native() {
    if (fd >= 0) ::close(fd); // the lock goes with the last descriptor of the open file
  }
};

FileLock::FileLock(std::unique_ptr<Native> native) : native_(std::move(native)) {}
FileLock::~FileLock() = default;

Result<std::unique_ptr<FileLock>> FileLock::tryTake(const std::string& path) {
  auto native = std::make_unique<Native>();
  native->path = path;
  // No O_TRUNC here: the lock is not ours yet, and emptying the file would wipe the holder's note.
  native->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (native->fd < 0) return fail(Error::fromErrno("open " + path, errno));
  int locked;
  do {
    locked = ::flock(native->fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    // Held elsewhere is a success carrying a null pointer, so callers must test the pointer as
    // well as the result.
    if (errno == EWOULDBLOCK) return std::unique_ptr<FileLock>();
    return fail(Error::fromErrno("lock " + path, errno));
  }
  return std::unique_ptr<FileLock>(new FileLock(std::move(native)));
}

Status FileLock::setNote(const std::string& note) {
  // Emptied first, or the tail of a longer old note would remain behind a shorter new one.
  if (::ftruncate(native_->fd, 0) != 0) return Error::fromErrno("write " + native_->path, errno);
  std::size_t done = 0;
  while (done < note.size()) {
    const ssize_t n =
        ::pwrite(native_->fd, note.data() + done, note.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::fromErrno("write " + native_->path, n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

std::string readLockNote(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return "";
  char buffer[4096];
  ssize_t n;
  do {
    n = ::pread(fd, buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string portIdentity(const std::string& device) {
  char resolved[PATH_MAX];
  if (::realpath(device.c_str(), resolved) != nullptr) return resolved;
  return device;
}

int currentProcessId() {
  return static_cast<int>(::getpid());
}

} // namespace ordelt
