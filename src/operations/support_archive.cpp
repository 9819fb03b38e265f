// The support archive: the whole session directory in one ZIP beside it, built as an operation
// of its own so that the archive also documents its making.
#include "core/context_io.hpp"
#include "operations/engine.hpp"
#include "platform/fd_reader.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zip.h>

namespace ordelt {

namespace {

constexpr std::size_t kSinkBufferBytes = 256 * 1024;
constexpr const char* kArchiveUnfinished = "сборка архива сессии не завершилась";

// Writes everything libzip produces to the archive's own descriptor (created exclusively by
// us, so libzip's rename of a temporary file never happens), buffered, at explicit offsets.
struct ArchiveSink {
  int fd = -1;
  std::string path;
  zip_error_t error{};
  Status failure;
  std::string pending;
  std::int64_t pendingAt = 0; // file offset of pending's first byte
  bool removed = false;

  bool flush() {
    std::size_t done = 0;
    while (done < pending.size()) {
      const ssize_t n = ::pwrite(fd, pending.data() + done, pending.size() - done,
                                 static_cast<off_t>(pendingAt + static_cast<std::int64_t>(done)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        fail(Error::fromErrno("write " + path, errno), ZIP_ER_WRITE);
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    pendingAt += static_cast<std::int64_t>(pending.size());
    pending.clear();
    return true;
  }

  void fail(Error e, int zipCode) {
    if (!failure) failure = std::move(e);
    zip_error_set(&error, zipCode, 0);
  }
};

zip_int64_t sinkCallback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* sink = static_cast<ArchiveSink*>(userdata);
  switch (cmd) {
  case ZIP_SOURCE_SUPPORTS:
    return ZIP_SOURCE_SUPPORTS_WRITABLE;
  case ZIP_SOURCE_STAT: {
    auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &sink->error);
    if (st == nullptr) return -1;
    zip_stat_init(st);
    st->size = 0;
    st->valid |= ZIP_STAT_SIZE;
    return sizeof(*st);
  }
  case ZIP_SOURCE_OPEN:
  case ZIP_SOURCE_READ:
  case ZIP_SOURCE_CLOSE:
  case ZIP_SOURCE_SEEK:
  case ZIP_SOURCE_TELL:
  case ZIP_SOURCE_FREE:
    return 0;
  case ZIP_SOURCE_BEGIN_WRITE:
    if (::ftruncate(sink->fd, 0) != 0) {
      sink->fail(Error::fromErrno("truncate " + sink->path, errno), ZIP_ER_WRITE);
      return -1;
    }
    sink->pending.clear();
    sink->pendingAt = 0;
    return 0;
  case ZIP_SOURCE_WRITE:
    sink->pending.append(static_cast<const char*>(data), len);
    if (sink->pending.size() >= kSinkBufferBytes && !sink->flush()) return -1;
    return static_cast<zip_int64_t>(len);
  case ZIP_SOURCE_SEEK_WRITE: {
    auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &sink->error);
    if (args == nullptr || !sink->flush()) return -1;
    std::int64_t base = 0;
    if (args->whence == SEEK_CUR) base = sink->pendingAt;
    if (args->whence == SEEK_END) {
      struct stat st {};
      if (::fstat(sink->fd, &st) != 0) {
        sink->fail(Error::fromErrno("stat " + sink->path, errno), ZIP_ER_SEEK);
        return -1;
      }
      base = st.st_size;
    }
    if (base + args->offset < 0) {
      zip_error_set(&sink->error, ZIP_ER_INVAL, 0);
      return -1;
    }
    sink->pendingAt = base + args->offset;
    return 0;
  }
  case ZIP_SOURCE_TELL_WRITE:
    return sink->pendingAt + static_cast<std::int64_t>(sink->pending.size());
  case ZIP_SOURCE_COMMIT_WRITE:
    return sink->flush() ? 0 : -1;
  case ZIP_SOURCE_ROLLBACK_WRITE:
    sink->pending.clear();
    return 0;
  case ZIP_SOURCE_REMOVE:
    sink->removed = true;
    return 0;
  case ZIP_SOURCE_ERROR:
    return zip_error_to_data(&sink->error, data, len);
  default:
    zip_error_set(&sink->error, ZIP_ER_OPNOTSUPP, 0);
    return -1;
  }
}

// One session file, opened only when libzip reads it, read through the cancellation-aware
// reader so that a cancel stops the packing between two reads.
struct FileSource {
  std::string path;
  CancelToken token;
  std::int64_t size = 0;
  int fd = -1;
  std::unique_ptr<FdReader> file;
  std::unique_ptr<contextReader> reader;
  zip_error_t error{};
  Status failure;

  void fail(Error e, int zipCode, int systemCode = 0) {
    if (!failure) failure = std::move(e);
    zip_error_set(&error, zipCode, systemCode);
  }
  void closeQuietly() {
    reader.reset();
    file.reset();
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

zip_int64_t fileCallback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* source = static_cast<FileSource*>(userdata);
  switch (cmd) {
  case ZIP_SOURCE_SUPPORTS:
    return ZIP_SOURCE_SUPPORTS_READABLE;
  case ZIP_SOURCE_STAT: {
    auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &source->error);
    if (st == nullptr) return -1;
    zip_stat_init(st);
    // A known size keeps libzip from reserving Zip64 fields for every entry.
    st->size = static_cast<zip_uint64_t>(source->size);
    st->valid |= ZIP_STAT_SIZE;
    return sizeof(*st);
  }
  case ZIP_SOURCE_OPEN:
    source->fd = ::open(source->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (source->fd < 0) {
      const int err = errno;
      source->fail(Error::fromErrno("open " + source->path, err), ZIP_ER_OPEN, err);
      return -1;
    }
    source->file = std::make_unique<FdReader>(source->fd, source->path);
    source->reader = std::make_unique<contextReader>(source->token, *source->file);
    return 0;
  case ZIP_SOURCE_READ: {
    auto [count, failed] = source->reader->Read(static_cast<char*>(data), len);
    if (failed) {
      const bool ended = failed->is(ErrorKind::kCancelled) || failed->is(ErrorKind::kExpired);
      source->fail(*failed, ended ? ZIP_ER_CANCELLED : ZIP_ER_READ);
      return -1;
    }
    return static_cast<zip_int64_t>(count);
  }
  case ZIP_SOURCE_CLOSE: {
    source->reader.reset();
    source->file.reset();
    const int fd = std::exchange(source->fd, -1);
    if (fd >= 0 && ::close(fd) != 0) {
      const int err = errno;
      source->fail(Error::fromErrno("close " + source->path, err), ZIP_ER_CLOSE, err);
      return -1;
    }
    return 0;
  }
  case ZIP_SOURCE_ERROR:
    return zip_error_to_data(&source->error, data, len);
  case ZIP_SOURCE_FREE:
    source->closeQuietly();
    return 0;
  default:
    zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
    return -1;
  }
}

struct WalkEntry {
  std::string path;
  std::string name; // relative, "/"-separated
  bool directory = false;
  std::int64_t size = 0;
};

// Depth-first, each directory's entries in ascending byte order of their names. Symbolic links
// are not followed into directories.
Status walkDirectory(const std::string& root, const std::string& prefix,
                     std::vector<WalkEntry>& out) {
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return Error::fromErrno("open " + root, errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return Error::fromErrno("read " + root, err);
      break;
    }
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    WalkEntry entry;
    entry.path = root + "/" + name;
    entry.name = prefix.empty() ? name : prefix + "/" + name;
    struct stat st {};
    if (::lstat(entry.path.c_str(), &st) != 0) return Error::fromErrno("stat " + entry.path, errno);
    entry.directory = S_ISDIR(st.st_mode);
    entry.size = static_cast<std::int64_t>(st.st_size);
    out.push_back(entry);
    if (entry.directory) {
      if (Status failed = walkDirectory(entry.path, entry.name, out)) return failed;
    }
  }
  return std::nullopt;
}

std::uint32_t read32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t read16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

Status readAt(int fd, unsigned char* buffer, std::size_t size, std::int64_t at,
              const std::string& path) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::pread(fd, buffer + done, size - done, static_cast<off_t>(at) + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno("read " + path, errno);
    if (n == 0) return Error("read " + path + ": unexpected end of archive");
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

Status writeAt(int fd, const void* data, std::size_t size, std::int64_t at,
               const std::string& path) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, static_cast<const char*>(data) + done, size - done,
                               static_cast<off_t>(at) + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno("write " + path, errno);
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// libzip cannot store a zero DOS date (it writes 1980-01-01 at the earliest), so the date and
// time fields of every local and central header are cleared once the archive is complete.
// Only what this program writes is handled: no archive comment and no Zip64 records.
Status clearEntryTimes(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::fromErrno("stat " + path, errno);
  constexpr std::size_t kEndRecordBytes = 22;
  if (static_cast<std::size_t>(st.st_size) < kEndRecordBytes) {
    return Error("archive " + path + " is too short");
  }
  std::array<unsigned char, kEndRecordBytes> end{};
  const std::int64_t endAt = st.st_size - static_cast<std::int64_t>(kEndRecordBytes);
  if (Status failed = readAt(fd, end.data(), end.size(), endAt, path)) return failed;
  if (read32(end.data()) != 0x06054b50) return Error("archive " + path + " has no end record");
  const std::uint16_t entries = read16(end.data() + 10);
  const std::uint32_t directorySize = read32(end.data() + 12);
  const std::uint32_t directoryAt = read32(end.data() + 16);
  if (entries == 0xFFFF || directoryAt == 0xFFFFFFFF ||
      static_cast<std::int64_t>(directoryAt) + directorySize > endAt) {
    return Error("archive " + path + " is too large for this writer");
  }
  std::vector<unsigned char> directory(directorySize);
  if (Status failed = readAt(fd, directory.data(), directory.size(), directoryAt, path)) {
    return failed;
  }
  static constexpr unsigned char kZero[4] = {0, 0, 0, 0};
  std::size_t at = 0;
  for (std::uint16_t i = 0; i < entries; ++i) {
    if (directory.size() - at < 46 || read32(&directory[at]) != 0x02014b50) {
      return Error("archive " + path + " has a damaged central directory");
    }
    const std::uint32_t localAt = read32(&directory[at + 42]);
    if (localAt == 0xFFFFFFFF) return Error("archive " + path + " is too large for this writer");
    std::fill_n(&directory[at + 12], 4, 0);
    std::array<unsigned char, 4> signature{};
    if (Status failed = readAt(fd, signature.data(), 4, localAt, path)) return failed;
    if (read32(signature.data()) != 0x04034b50) {
      return Error("archive " + path + " has a damaged local header");
    }
    if (Status failed = writeAt(fd, kZero, 4, static_cast<std::int64_t>(localAt) + 10, path)) {
      return failed;
    }
    at += 46 + read16(&directory[at + 28]) + read16(&directory[at + 30]) +
          read16(&directory[at + 32]);
  }
  return writeAt(fd, directory.data(), directory.size(), directoryAt, path);
}

// The end record of an archive without entries, which libzip declines to write.
constexpr unsigned char kEmptyArchive[22] = {0x50, 0x4b, 0x05, 0x06};

std::string zipErrorText(zip_error_t* error) {
  return zip_error_strerror(error);
}

} // namespace

Result<std::string> uniqueArchivePath(const std::string& directory) {
  for (int i = 0; i < 1000; ++i) {
    std::string candidate = directory + ".zip";
    if (i > 0) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, "-%03d.zip", i);
      candidate = directory + suffix;
    }
    // A name whose temporary file is left over from a killed packing counts as taken: that
    // file is not ours to replace, and must not block the archive either.
    bool taken = false;
    for (const std::string& name : {candidate, candidate + ".partial"}) {
      struct stat st {};
      if (::lstat(name.c_str(), &st) == 0) {
        taken = true;
      } else if (errno != ENOENT) {
        return fail(Error::fromErrno("stat " + name, errno));
      }
    }
    if (!taken) return candidate;
  }
  return fail("не удалось подобрать уникальное имя архива");
}

Result<std::string> zipDirectory(const CancelToken& token, const std::string& directory,
                                 const std::map<std::string, std::string>& replaced) {
  Result<std::string> finalPath = uniqueArchivePath(directory);
  if (!finalPath) return finalPath;
  // Packed under a name of its own and renamed at the end: a process killed while packing
  // (or a machine that loses power) must not leave a damaged archive under the archive's name.
  const std::string path = *finalPath + ".partial";

  ArchiveSink sink;
  sink.path = path;
  sink.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (sink.fd < 0) return fail(Error::fromErrno("open " + path, errno));
  zip_error_init(&sink.error);

  // Whatever happens below, a failed build leaves no file.
  const auto abandon = [&sink](Error error) -> Result<std::string> {
    ::close(sink.fd);
    ::unlink(sink.path.c_str());
    zip_error_fini(&sink.error);
    return fail(std::move(error));
  };

  zip_error_t openError;
  zip_error_init(&openError);
  zip_source_t* target = zip_source_function_create(sinkCallback, &sink, &openError);
  zip_t* archive = target ? zip_open_from_source(target, ZIP_TRUNCATE, &openError) : nullptr;
  if (archive == nullptr) {
    if (target) zip_source_free(target);
    Error error("zip " + path + ": " + zipErrorText(&openError));
    zip_error_fini(&openError);
    return abandon(std::move(error));
  }
  zip_error_fini(&openError);

  std::vector<std::unique_ptr<FileSource>> sources;
  const auto firstFailure = [&]() -> Status {
    for (const auto& source : sources) {
      if (source->failure) return source->failure;
    }
    return sink.failure;
  };

  std::vector<WalkEntry> entries;
  Status walkFailed = walkDirectory(directory, "", entries);
  for (const WalkEntry& entry : entries) {
    if (walkFailed) break;
    if (entry.directory) continue;
    if (Status ended = token.err()) {
      walkFailed = ended;
      break;
    }
    std::unique_ptr<FileSource> source;
    zip_source_t* data = nullptr;
    if (const auto given = replaced.find(entry.name); given != replaced.end()) {
      // libzip reads the buffer in zip_close, while the caller's map still lives.
      data = zip_source_buffer(archive, given->second.data(), given->second.size(), 0);
    } else {
      source = std::make_unique<FileSource>();
      source->path = entry.path;
      source->token = token;
      source->size = entry.size;
      zip_error_init(&source->error);
      data = zip_source_function(archive, fileCallback, source.get());
    }
    if (data == nullptr) {
      walkFailed = Error("zip " + entry.name + ": " + zip_strerror(archive));
      break;
    }
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(data);
      walkFailed = Error("zip " + entry.name + ": " + zip_strerror(archive));
      break;
    }
    if (source) sources.push_back(std::move(source));
    const auto at = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_DOS, 0) != 0) {
      walkFailed = Error("zip " + entry.name + ": " + zip_strerror(archive));
      break;
    }
  }

  const auto releaseSources = [&sources] {
    for (const auto& source : sources) {
      source->closeQuietly();
      zip_error_fini(&source->error);
    }
  };
  if (walkFailed) {
    zip_discard(archive);
    releaseSources();
    return abandon(*walkFailed);
  }
  if (zip_close(archive) != 0) {
    Status failed = firstFailure();
    Error error = failed ? *failed : Error("zip " + path + ": " + zip_strerror(archive));
    zip_discard(archive);
    releaseSources();
    return abandon(std::move(error));
  }
  releaseSources();

  Status finished = sink.removed ? writeAt(sink.fd, kEmptyArchive, sizeof kEmptyArchive, 0, path)
                                 : clearEntryTimes(sink.fd, path);
  if (!finished && ::fsync(sink.fd) != 0) finished = Error::fromErrno("sync " + path, errno);
  if (finished) return abandon(*finished);
  if (::close(sink.fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    zip_error_fini(&sink.error);
    return fail(Error::fromErrno("close " + path, err));
  }
  zip_error_fini(&sink.error);
  if (::rename(path.c_str(), finalPath->c_str()) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return fail(Error::fromErrno("rename " + path + " " + *finalPath, err));
  }
  return finalPath;
}

Result<std::string>
operationEngine::archiveSession(const CancelToken& token,
                                const std::map<std::string, std::string>& replaced) {
  Result<std::string> session = ensureSessionDir();
  if (!session) return session;
  // No log line reaches any session file while it is being packed; writers wait.
  std::lock_guard lock(logMu_);
  return zipDirectory(token, *session, replaced);
}

ExecuteOutcome operationEngine::createSupportArchive(const CancelToken& token) {
  OperationResult result;
  result.kind = "support";
  if (Status busy = acquireRunning()) return {result, busy};
  struct ReleaseOnExit {
    operationEngine* engine;
    ~ReleaseOnExit() { engine->releaseRunning(); }
  } releaseOnExit{this};

  const WallClock::time_point startedAt = now ? now() : WallClock::now();
  OperationDirs dirs = newOperationDir("support");
  result.sessionDir = dirs.sessionDir;
  result.operationDir = dirs.operationDir;
  if (dirs.error) return {result, dirs.error};

  setOperationLog(dirs.operationDir + "/operation.log");
  event("info", "Подготавливаю данные текущей сессии", 1, kOperationSteps);
  event("info", "Добавляю журналы приложения и устройства", 2, kOperationSteps);
  event("info", "Добавляю данные всех операций, включая повторные", 3, kOperationSteps);
  event("info", "Упаковываю сессию в ZIP", 4, kOperationSteps);

  // On disk the record says "unfinished" while the packing runs, so that a packing that never
  // ends (the program killed, the power gone) is not taken for a success later; the archive
  // gets the finished record of its own making in its place, and the disk gets it once the
  // archive is there.
  writeOperationMetadata(startedAt, false, Error(kArchiveUnfinished), result);
  result.success = true;
  result.summary = "Архив текущей сессии собран";
  const std::string finished = operationMetadata(startedAt, true, std::nullopt, result);
  const std::string recordName =
      result.operationDir.substr(result.operationDir.find_last_of('/') + 1) + "/operation.json";

  Result<std::string> archive = archiveSession(token, {{recordName, finished}});
  if (!archive) {
    result.success = false;
    result.summary.clear();
    event("error", "Не удалось собрать архив сессии: " + archive.error().text(), 0, 0);
    writeOperationMetadata(startedAt, false, archive.error(), result);
    setOperationLog("");
    return {result, archive.error()};
  }
  // Not worth failing a built archive over, as any record; the "unfinished" one then stays.
  (void)writePrivateFileAtomically(result.operationDir, "operation.json", finished);
  result.archive = *archive;
  event("success", "Архив сессии готов: " + *archive, kOperationSteps, kOperationSteps);
  setOperationLog("");
  return {result, std::nullopt};
}

} // namespace ordelt
