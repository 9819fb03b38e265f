#pragma once
// A lock file: one holder at a time among every process of the user, released by the system
// whenever the holder ends, however it ends, so a crash never leaves a port claimed. The file
// carries a short note of who holds it, which a refused taker reads to say so. The file itself
// stays behind after the release; it is the lock, not its content, that counts.
//
// POSIX: flock on the open file (another open of the same file in this process counts as
// another holder). Windows: LockFileEx on a byte far past the note, so the note stays readable.
//
// Threads: a FileLock belongs to one thread at a time; readLockNote may be called from any.

#include "core/error.hpp"

#include <memory>
#include <string>

namespace ordelt {

class FileLock {
 public:
  // Creates `path` (private to the user) when missing and takes its lock without waiting. No
  // lock (a null pointer) when another holder has it; "open <path>: ..." or "lock <path>: ..."
  // when the system refuses. A symbolic link at `path` is refused, not followed.
  static Result<std::unique_ptr<FileLock>> tryTake(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Replaces the note in the file; "write <path>: ..." when it cannot.
  Status setNote(const std::string& note);

 private:
  struct Native;
  explicit FileLock(std::unique_ptr<Native> native);
  std::unique_ptr<Native> native_;
};

// The note in the lock file at `path` (at most 4 KiB of it); empty when there is none or it
// cannot be read.
std::string readLockNote(const std::string& path);

// The name that stands for a serial port whatever way it is written: on Linux the device a link
// leads to (/dev/serial/by-id/... and /dev/ttyUSB0 are one port), on Windows the port's name in
// capitals without the "\\.\" prefix.
std::string portIdentity(const std::string& device);

// This process's id, as a note names its holder.
int currentProcessId();

} // namespace ordelt
