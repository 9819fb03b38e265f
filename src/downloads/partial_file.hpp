#pragma once
// A download's temporary file: the final name plus ".download", created exclusively and owner
// only, removed on every way out unless it was renamed into place. Only a process killed while
// downloading leaves it behind; it is never taken over, so a later download to the same name
// stops at it ("File exists") unless its caller removes it first, as the update's download into
// the user's folder does. Firmware folders are made per operation, so that never stands in a
// later flash's way.
//
// And the HTTP receiver that streams a response body into such a file and a SHA-256 at the same
// time, so that a download of any size is checked without being held in memory.
//
// Threads: one object belongs to one download on one thread.

#include "core/error.hpp"
#include "downloads/sha256.hpp"
#include "platform/file_system.hpp"
#include "platform/http_client.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ordelt {

class PartialFile {
 public:
  explicit PartialFile(std::string path, unsigned mode = 0600)
      : path_(std::move(path)), mode_(mode) {}
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  // Closes the file and deletes it unless renameTo succeeded.
  ~PartialFile();

  const std::string& path() const { return path_; }

  // Creates the file with its mode (0600 unless given); a file already there is an error ("open
  // <path>: File exists") and is left untouched.
  Status create();
  Status write(std::string_view data);
  // Flushes the content to the disk and closes the file; safe to call when it is not open.
  Status close();
  // Moves the closed file over `destination`, replacing a file of that name.
  Status renameTo(const std::string& destination);

 private:
  std::string path_;
  unsigned mode_;
  File file_;
  bool created_ = false;
  bool kept_ = false;
};

// What one download needs while its response arrives. A response other than 200 is not read
// and nothing is created; a 200 runs `prepare` (when set), creates `file`, then streams at most
// `maxBodyBytes` of the body into `file` and `hash`. A failure of `prepare` or of the creation
// stops the transfer and is kept in `openError` (the request itself then reports no error).
struct HashedDownload {
  PartialFile file;
  Sha256 hash;
  Status openError;

  explicit HashedDownload(std::string temporaryPath, unsigned mode = 0600)
      : file(std::move(temporaryPath), mode) {}
  // The receiver refers to this object, which must outlive the request.
  HttpReceiver receiver(std::uint64_t maxBodyBytes, std::function<Status()> prepare = {});
};

} // namespace ordelt
