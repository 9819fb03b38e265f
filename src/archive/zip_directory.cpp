// A directory packed into one ZIP through libzip: our own file as libzip's output, our own
// reader for every input file, and the entries' times cleared afterwards.
#include "archive/zip_directory.hpp"

#include "core/context_io.hpp"
#include "platform/fd_reader.hpp"
#include "platform/file_system.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>
#include <zip.h>

namespace ordelt {

namespace {

constexpr std::size_t kSinkBufferBytes = 256 * 1024;

// Writes everything libzip produces to the archive's own file (created exclusively by us, so
// libzip's rename of a temporary file never happens), buffered, at explicit offsets.
struct ArchiveSink {
  File file;
  std::string path;
  zip_error_t error{};
  Status failure;
  std::string pending;
  std::int64_t pendingAt = 0; // file offset of pending's first byte
  bool removed = false;

  bool flush() {
    if (Status failed = file.writeAt(pendingAt, pending.data(), pending.size())) {
      fail(*failed, ZIP_ER_WRITE);
      return false;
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
    if (Status failed = sink->file.truncate(0)) {
      sink->fail(*failed, ZIP_ER_WRITE);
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
      Result<std::int64_t> size = sink->file.size();
      if (!size) {
        sink->fail(size.error(), ZIP_ER_SEEK);
        return -1;
      }
      base = *size;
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
  std::int64_t size = 0;      // as the walk found it
  std::int64_t remaining = 0; // of `size`: a file that grew since gives no more
  File opened;
  std::unique_ptr<FileReader> file;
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
    (void)opened.close();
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
  case ZIP_SOURCE_OPEN: {
    // Replaced by a link or a FIFO since the walk: refused all the same.
    Result<File> opened = File::openRegularForReading(source->path);
    if (!opened) {
      source->fail(opened.error(), ZIP_ER_OPEN);
      return -1;
    }
    source->opened = std::move(*opened);
    source->file = std::make_unique<FileReader>(source->opened);
    source->reader = std::make_unique<contextReader>(source->token, *source->file);
    source->remaining = source->size;
    return 0;
  }
  case ZIP_SOURCE_READ: {
    const auto wanted = static_cast<std::size_t>(
        std::min<zip_uint64_t>(len, static_cast<zip_uint64_t>(source->remaining)));
    if (wanted == 0) return 0;
    auto [count, failed] = source->reader->Read(static_cast<char*>(data), wanted);
    if (failed) {
      const bool ended = failed->is(ErrorKind::kCancelled) || failed->is(ErrorKind::kExpired);
      source->fail(*failed, ended ? ZIP_ER_CANCELLED : ZIP_ER_READ);
      return -1;
    }
    source->remaining -= static_cast<std::int64_t>(count);
    return static_cast<zip_int64_t>(count);
  }
  case ZIP_SOURCE_CLOSE: {
    source->reader.reset();
    source->file.reset();
    if (Status failed = source->opened.close()) {
      source->fail(*failed, ZIP_ER_CLOSE);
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

std::uint32_t read32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t read16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// Exactly `size` bytes at `at`; an archive that ends before them is damaged.
Status readExactly(File& file, std::int64_t at, unsigned char* buffer, std::size_t size) {
  Result<std::size_t> n = file.readAt(at, buffer, size);
  if (!n) return n.error();
  if (*n < size) return Error("read " + file.path() + ": unexpected end of archive");
  return std::nullopt;
}

// libzip cannot store a zero DOS date (it writes 1980-01-01 at the earliest), so the date and
// time fields of every local and central header are cleared once the archive is complete.
// Only what this program writes is handled: no archive comment and no Zip64 records.
Status clearEntryTimes(File& file) {
  const std::string& path = file.path();
  Result<std::int64_t> size = file.size();
  if (!size) return size.error();
  constexpr std::size_t kEndRecordBytes = 22;
  if (static_cast<std::size_t>(*size) < kEndRecordBytes) {
    return Error("archive " + path + " is too short");
  }
  std::array<unsigned char, kEndRecordBytes> end{};
  const std::int64_t endAt = *size - static_cast<std::int64_t>(kEndRecordBytes);
  if (Status failed = readExactly(file, endAt, end.data(), end.size())) return failed;
  if (read32(end.data()) != 0x06054b50) return Error("archive " + path + " has no end record");
  const std::uint16_t entries = read16(end.data() + 10);
  const std::uint32_t directorySize = read32(end.data() + 12);
  const std::uint32_t directoryAt = read32(end.data() + 16);
  if (entries == 0xFFFF || directoryAt == 0xFFFFFFFF ||
      static_cast<std::int64_t>(directoryAt) + directorySize > endAt) {
    return Error("archive " + path + " is too large for this writer");
  }
  std::vector<unsigned char> directory(directorySize);
  if (Status failed = readExactly(file, directoryAt, directory.data(), directory.size())) {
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
    if (Status failed = readExactly(file, localAt, signature.data(), 4)) return failed;
    if (read32(signature.data()) != 0x04034b50) {
      return Error("archive " + path + " has a damaged local header");
    }
    if (Status failed = file.writeAt(static_cast<std::int64_t>(localAt) + 10, kZero, 4)) {
      return failed;
    }
    at += 46 + read16(&directory[at + 28]) + read16(&directory[at + 30]) +
          read16(&directory[at + 32]);
  }
  return file.writeAt(directoryAt, directory.data(), directory.size());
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
      Result<std::optional<FileInfo>> there = linkInfoIfExists(name);
      if (!there) return fail(there.error());
      if (*there) taken = true;
    }
    if (!taken) return candidate;
  }
  return fail("не удалось подобрать уникальное имя архива");
}

Result<std::string> zipDirectory(const CancelToken& token, const std::string& directory,
                                 const std::map<std::string, std::string>& replaced,
                                 std::vector<std::string>* skipped) {
  Result<std::string> finalPath = uniqueArchivePath(directory);
  if (!finalPath) return finalPath;
  // Packed under a name of its own and renamed at the end: a process killed while packing
  // (or a machine that loses power) must not leave a damaged archive under the archive's name.
  const std::string path = *finalPath + ".partial";

  ArchiveSink sink;
  sink.path = path;
  Result<File> created = File::createExclusive(path, kPrivateFile, /*readable=*/true);
  if (!created) return fail(created.error());
  sink.file = std::move(*created);
  zip_error_init(&sink.error);

  // Whatever happens below, a failed build leaves no file.
  const auto abandon = [&sink](Error error) -> Result<std::string> {
    (void)sink.file.close();
    removeFileQuietly(sink.path);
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

  Result<std::vector<DirectoryEntry>> walked = walkDirectory(directory);
  Status walkFailed;
  if (!walked) walkFailed = walked.error();
  const std::vector<DirectoryEntry> entries =
      walked ? std::move(*walked) : std::vector<DirectoryEntry>();
  for (const DirectoryEntry& entry : entries) {
    if (walkFailed) break;
    if (entry.type == FileType::kDirectory) continue;
    if (Status ended = token.err()) {
      walkFailed = ended;
      break;
    }
    const auto given = replaced.find(entry.name);
    if (given == replaced.end() && entry.type != FileType::kRegular) {
      if (skipped) skipped->push_back(entry.name);
      continue;
    }
    std::unique_ptr<FileSource> source;
    zip_source_t* data = nullptr;
    if (given != replaced.end()) {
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

  Status finished = sink.removed ? sink.file.writeAt(0, kEmptyArchive, sizeof kEmptyArchive)
                                 : clearEntryTimes(sink.file);
  if (!finished) finished = sink.file.sync();
  if (finished) return abandon(*finished);
  if (Status failed = sink.file.close()) {
    removeFileQuietly(path);
    zip_error_fini(&sink.error);
    return fail(*failed);
  }
  zip_error_fini(&sink.error);
  if (Status failed = replaceFile(path, *finalPath)) {
    removeFileQuietly(path);
    return fail(*failed);
  }
  return finalPath;
}

} // namespace ordelt
