/*
 * Writes a file under one path and gives it its final name by a rename, hashing downloaded data on
 * the way. The order is create, write, close, renameTo; a created file that was not renamed is
 * deleted by the destructor. The receiver creates the file only on status 200, then feeds each
 * chunk to the file and the hash.
 */
#include "operations/partial_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace ordelt {

PartialFile::~PartialFile() {
  if (fd_ >= 0) ::close(fd_);
  if (created_ && !kept_) ::unlink(path_.c_str());
}

Status PartialFile::create() {
  // O_EXCL refuses an existing path. `created_` then stays false, so the destructor does not
  // delete a file made by someone else.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode_));
  if (fd_ < 0) return Error::fromErrno("open " + path_, errno);
  created_ = true;
  return std::nullopt;
}

Status PartialFile::write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("write " + path_, errno);
    }
    // A write may take fewer bytes than asked; the loop continues with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// The content reaches the disk before the file can be renamed into place, so a crash after the
// rename never leaves a short file under the final name.
Status PartialFile::close() {
  if (fd_ < 0) return std::nullopt;
  const int fd = fd_;
  // Cleared first, so neither a second close nor the destructor closes this descriptor number
  // again.
  fd_ = -1;
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return Error::fromErrno("sync " + path_, err);
  }
  if (::close(fd) != 0) return Error::fromErrno("close " + path_, errno);
  return std::nullopt;
}

Status PartialFile::renameTo(const std::string& destination) {
  if (::rename(path_.c_str(), destination.c_str()) != 0) {
    return Error::fromErrno("rename " + path_ + " " + destination, errno);
  }
  kept_ = true;
  return std::nullopt;
}

HttpReceiver HashedDownload::receiver(std::uint64_t maxBodyBytes, std::function<Status()> prepare) {
  HttpReceiver r;
  r.maxBodyBytes = maxBodyBytes;
  r.onStatus = [this, prepare = std::move(prepare)](long status) {
    if (status != 200) return false;
    if (prepare) openError = prepare();
    if (!openError) openError = file.create();
    return !openError;
  };
  r.onBody = [this](std::string_view chunk) -> Status {
    if (Status failed = file.write(chunk)) return failed;
    hash.update(chunk);
    return std::nullopt;
  };
  return r;
}

} // namespace ordelt
