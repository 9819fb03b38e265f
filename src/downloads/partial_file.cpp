#include "downloads/partial_file.hpp"

namespace ordelt {

PartialFile::~PartialFile() {
  (void)file_.close();
  if (created_ && !kept_) removeFileQuietly(path_);
}

Status PartialFile::create() {
  Result<File> file = File::createExclusive(path_, mode_);
  if (!file) return file.error();
  file_ = std::move(*file);
  created_ = true;
  return std::nullopt;
}

Status PartialFile::write(std::string_view data) {
  return file_.writeAll(data);
}

// The content reaches the disk before the file can be renamed into place, so a crash after the
// rename never leaves a short file under the final name.
Status PartialFile::close() {
  if (!file_.isOpen()) return std::nullopt;
  if (Status failed = file_.sync()) {
    (void)file_.close();
    return failed;
  }
  return file_.close();
}

Status PartialFile::renameTo(const std::string& destination) {
  if (Status failed = replaceFile(path_, destination)) return failed;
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
