// The file-system interface on POSIX descriptors.
#include "platform/dirs.hpp"
#include "platform/file_system.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace ordelt {

namespace {

constexpr std::size_t kReadChunkBytes = 32 * 1024;
// How many temporary names writeFileAtomically tries before it gives up with EEXIST.
constexpr int kTemporaryNameAttempts = 100;

int fdOf(std::intptr_t handle) {
  return static_cast<int>(handle);
}

// `mode` counts only when `flags` hold O_CREAT, and the process's creation mask still takes bits
// away from it. On failure errno is left as open set it, for the caller to read at once.
int openRetrying(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The one loop that writes a whole buffer; `offset` < 0 writes at the current position.
Status writeFully(int fd, const char* data, std::size_t size, off_t offset,
                  const std::string& path) {
  std::size_t done = 0;
  while (done < size) {
    // Each round asks for what is left. With 10 bytes for offset 100, if the first call takes 4,
    // the next writes the other 6 at offset 104.
    const ssize_t n =
        offset < 0 ? ::write(fd, data + done, size - done)
                   : ::pwrite(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno("write " + path, errno);
    // A write that returns 0 sets no errno, so a fixed code is used.
    if (n == 0) return Error::fromErrno("write " + path, EIO);
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// The one loop that reads until `size` bytes or the end; `offset` < 0 reads at the position.
Result<std::size_t> readFully(int fd, char* buffer, std::size_t size, off_t offset,
                              const std::string& path) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n =
        offset < 0 ? ::read(fd, buffer + done, size - done)
                   : ::pread(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno("read " + path, errno));
    // The end of the file is no error; a positioned read returns the count gathered so far, which
    // is then below `size`.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
    if (offset < 0) break; // a plain read hands over what came, as a stream would
  }
  return done;
}

// kSymbolicLink can only come from an lstat mode, because stat and fstat on an opened file report
// what a link leads to.
FileType typeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISLNK(mode)) return FileType::kSymbolicLink;
  return FileType::kOther;
}

// Cuts at the last separator whatever follows it, so "a/b/" gives "a/b" and not "a". removeTree
// strips such endings before it calls this.
std::string parentOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string baseName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parentPath(const std::string& path) {
  return parentOf(path);
}

std::string joinNormalized(const std::string& dir, const std::string& rest) {
  // "a/b" with "../c" gives "a/c". `rest` must be relative, since the path operator drops `dir`
  // when the right side is absolute.
  std::string joined = (std::filesystem::path(dir) / rest).lexically_normal().string();
  // "a/b" with "." normalizes to "a/b/", which loses its separator here; the size test keeps a
  // lone "/" whole.
  if (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined.empty() ? "." : joined;
}

bool isAbsolutePath(const std::string& path) {
  return !path.empty() && path.front() == '/';
}

std::vector<std::string> pathElements(const std::string& path) {
  std::vector<std::string> elements;
  // "/a//b/" yields "/", "a", "b" and an empty element.
  for (const std::filesystem::path& element : std::filesystem::path(path)) {
    elements.push_back(element.string());
  }
  return elements;
}

// A caller that must know whether closing worked calls close() itself first; the call here then
// finds the handle closed and does nothing.
File::~File() {
  (void)close();
}

// The source is left closed, so exactly one of the two objects closes the descriptor.
File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-assignment would close the very file it is meant to keep.
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, kClosed);
    path_ = std::move(other.path_);
  }
  return *this;
}

Result<File> File::openForReading(const std::string& path) {
  // O_NOCTTY: a path that turns out to be a terminal must not become ours.
  const int fd = openRetrying(path, O_RDONLY | O_NOCTTY);
  if (fd < 0) return fail(Error::fromErrno("open " + path, errno));
  return File(fd, path);
}

Result<File> File::openRegularForReading(const std::string& path) {
  // O_NONBLOCK: the open of a FIFO would otherwise wait for a writer.
  const int fd = openRetrying(path, O_RDONLY | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  // O_NOFOLLOW concerns only the last part of the path; links among its parent directories are
  // still followed.
  if (fd < 0) return fail(Error::fromErrno("open " + path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because the close below may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail(Error::fromErrno("stat " + path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(Error("open " + path + ": not a regular file"));
  }
  // A regular file ignores the flag; its reads stay plain reads all the same.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return File(fd, path);
}

Result<File> File::createExclusive(const std::string& path, FilePermissions permissions,
                                   bool readable) {
  // O_EXCL joins the look and the creation into one step, so of two callers racing for the same
  // name only one succeeds.
  const int fd = openRetrying(path, (readable ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_NOFOLLOW,
                              static_cast<mode_t>(permissions));
  if (fd < 0) return fail(Error::fromErrno("open " + path, errno));
  return File(fd, path);
}

Result<File> File::createOrTruncate(const std::string& path, FilePermissions permissions) {
  // The permissions apply only to a file created here; an existing one is emptied but keeps the
  // mode it had.
  const int fd = openRetrying(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW,
                              static_cast<mode_t>(permissions));
  if (fd < 0) return fail(Error::fromErrno("open " + path, errno));
  return File(fd, path);
}

bool File::isOpen() const {
  return handle_ != kClosed;
}

Result<std::size_t> File::readSome(char* buffer, std::size_t size) {
  // The offset of -1 selects the current position and a single successful read. Fewer bytes than
  // asked for do not mean the end; for a nonzero `size`, only 0 does.
  return readFully(fdOf(handle_), buffer, size, -1, path_);
}

Result<std::size_t> File::readAt(std::int64_t offset, void* buffer, std::size_t size) {
  // `offset` must not be negative, since a negative value would switch readFully to the current
  // position.
  return readFully(fdOf(handle_), static_cast<char*>(buffer), size, static_cast<off_t>(offset),
                   path_);
}

Status File::writeAll(std::string_view data) {
  return writeFully(fdOf(handle_), data.data(), data.size(), -1, path_);
}

Status File::writeAt(std::int64_t offset, const void* data, std::size_t size) {
  return writeFully(fdOf(handle_), static_cast<const char*>(data), size, static_cast<off_t>(offset),
                    path_);
}

Result<std::int64_t> File::size() {
  struct stat st {};
  if (::fstat(fdOf(handle_), &st) != 0) return fail(Error::fromErrno("stat " + path_, errno));
  return static_cast<std::int64_t>(st.st_size);
}

Status File::truncate(std::int64_t bytes) {
  // A length beyond the present end extends the file with zero bytes. The current position does
  // not move, so a plain write after a cut may start past the new end.
  if (::ftruncate(fdOf(handle_), static_cast<off_t>(bytes)) != 0) {
    return Error::fromErrno("truncate " + path_, errno);
  }
  return std::nullopt;
}

Status File::setPermissions(FilePermissions permissions) {
  if (::fchmod(fdOf(handle_), static_cast<mode_t>(permissions)) != 0) {
    return Error::fromErrno("chmod " + path_, errno);
  }
  return std::nullopt;
}

Status File::sync() {
  if (::fsync(fdOf(handle_)) != 0) return Error::fromErrno("sync " + path_, errno);
  return std::nullopt;
}

Status File::close() {
  // Makes a repeated close harmless, as well as the destructor's close after an explicit one.
  if (!isOpen()) return std::nullopt;
  // Never retried after EINTR: the descriptor is gone either way, and closing it again could
  // close one another thread has just been given.
  if (::close(fdOf(std::exchange(handle_, kClosed))) != 0) {
    return Error::fromErrno("close " + path_, errno);
  }
  return std::nullopt;
}

Status writeFileAtomically(const std::string& path, std::string_view content,
                           FilePermissions permissions) {
  // Shared by all threads of the process: the process id keeps processes apart and the counter
  // keeps calls apart. For "a/b.bin" in process 42 the first name is "a/.b.bin.tmp-42-0".
  static std::atomic<unsigned> counter{0};
  const std::string dir = parentOf(path);
  const std::string name = baseName(path);
  std::string tempPath;
  int fd = -1;
  for (int attempt = 0; attempt < kTemporaryNameAttempts && fd < 0; ++attempt) {
    tempPath = joinPath(dir, "." + name + ".tmp-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(counter.fetch_add(1)));
    fd = openRetrying(tempPath, O_WRONLY | O_CREAT | O_EXCL, static_cast<mode_t>(permissions));
    // Only a name already taken is worth another try with the next number; other errors are
    // reported at once.
    if (fd < 0 && errno != EEXIST) return Error::fromErrno("open " + tempPath, errno);
  }
  if (fd < 0) return Error::fromErrno("open " + tempPath, EEXIST);

  // A Status with a value is an error, so `!status` below means that all went well so far. Each
  // step keeps the first error, and the rename is reached only once the content was written,
  // synced and closed.
  Status status = writeFully(fd, content.data(), content.size(), -1, tempPath);
  if (!status && ::fsync(fd) != 0) status = Error::fromErrno("fsync " + tempPath, errno);
  // The close stands left of the && so that it runs even after a failed write; otherwise the
  // descriptor would leak.
  if (::close(fd) != 0 && !status) status = Error::fromErrno("close " + tempPath, errno);
  // POSIX rename replaces an existing file in one step, which is the whole point here.
  if (!status && ::rename(tempPath.c_str(), path.c_str()) != 0) {
    status = Error::fromErrno("rename " + tempPath + " " + path, errno);
  }
  // After a successful rename the temporary name no longer exists, so only the failed case has
  // something to remove.
  if (status) ::unlink(tempPath.c_str());
  return status;
}

Status replaceFile(const std::string& from, const std::string& to) {
  // Both paths must lie on the same file system; rename does not copy and fails with EXDEV across
  // two.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Error::fromErrno("rename " + from + " " + to, errno);
  }
  return std::nullopt;
}

void removeFileQuietly(const std::string& path) {
  (void)::unlink(path.c_str());
}

Result<std::string> readWholeFile(const std::string& path, const CancelToken& token) {
  Result<File> file = File::openForReading(path);
  if (!file) return fail(file.error());
  std::string bytes;
  char buffer[kReadChunkBytes];
  for (;;) {
    // Asked before the first read too, so a token that has already ended yields its error and no
    // content. A read under way is not interrupted.
    if (Status ended = token.err()) return fail(*ended);
    Result<std::size_t> n = file->readSome(buffer, sizeof buffer);
    if (!n) return fail(n.error());
    // The size is not asked in advance: a file that grows meanwhile is followed until a read finds
    // nothing more.
    if (*n == 0) return bytes;
    bytes.append(buffer, *n);
  }
}

Result<FileInfo> fileInfo(const std::string& path) {
  struct stat st {};
  // stat follows links, so the type is never kSymbolicLink here, and a link whose target is
  // missing is an error.
  if (::stat(path.c_str(), &st) != 0) return fail(Error::fromErrno("stat " + path, errno));
  return FileInfo{typeOf(st.st_mode), static_cast<std::int64_t>(st.st_size)};
}

Result<std::optional<FileInfo>> linkInfoIfExists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<FileInfo>();
    return fail(Error::fromErrno("stat " + path, errno));
  }
  return std::optional<FileInfo>(
      FileInfo{typeOf(st.st_mode), static_cast<std::int64_t>(st.st_size)});
}

namespace {

// `root` is the directory to open and `prefix` its name relative to the start of the walk, empty
// at the top. Walking "/d", the call for "/d/a" has the prefix "a" and reports its file b as
// "a/b".
Status walkInto(const std::string& root, const std::string& prefix,
                std::vector<DirectoryEntry>& out) {
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return Error::fromErrno("open " + root, errno);
  // All names are collected and the directory closed before any descent, so a deep tree does not
  // hold one open descriptor per level.
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return Error::fromErrno("read " + root, err);
      break;
    }
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    DirectoryEntry entry;
    entry.path = joinPath(root, name);
    entry.name = prefix.empty() ? name : prefix + "/" + name;
    struct stat st {};
    // An entry that vanishes between the listing and this call ends the whole walk with an error.
    if (::lstat(entry.path.c_str(), &st) != 0) return Error::fromErrno("stat " + entry.path, errno);
    entry.type = typeOf(st.st_mode);
    entry.size = static_cast<std::int64_t>(st.st_size);
    out.push_back(entry);
    // The type comes from lstat, so a link to a directory is listed but not entered, and a link
    // pointing back up cannot cause an endless walk.
    if (entry.type == FileType::kDirectory) {
      if (Status failed = walkInto(entry.path, entry.name, out)) return failed;
    }
  }
  return std::nullopt;
}

// Removes `name` inside the open directory `parentFd`. Directories are opened with O_NOFOLLOW
// relative to their parent's descriptor, so a link swapped in meanwhile is unlinked, never
// entered.
void removeAt(int parentFd, const char* name) {
  // Tried on everything first: files and links go in this one call, while a directory makes it
  // fail and is handled below.
  if (::unlinkat(parentFd, name, 0) == 0 || errno == ENOENT) return;
  const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  // Only a successful fdopendir takes the descriptor over; after a failure it is still ours to
  // close.
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  // Collected before anything is removed, since POSIX leaves open what readdir returns for entries
  // deleted during the listing.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string child = entry->d_name;
    if (child != "." && child != "..") names.push_back(child);
  }
  // `fd` must stay open through this loop because the children are named relative to it, so the
  // recursion holds one descriptor for each level.
  for (const std::string& child : names)
    removeAt(fd, child.c_str());
  ::closedir(dir); // closes fd as well
  (void)::unlinkat(parentFd, name, AT_REMOVEDIR);
}

} // namespace

Result<std::vector<DirectoryEntry>> walkDirectory(const std::string& root) {
  std::vector<DirectoryEntry> entries;
  if (Status failed = walkInto(root, "", entries)) return fail(*failed);
  return entries;
}

Result<bool> createDirectory(const std::string& path, FilePermissions permissions) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(permissions)) != 0) {
    // The directory that was already there keeps its own permissions, as the chmod below is not
    // reached.
    if (errno == EEXIST) return false;
    return fail(Error::fromErrno("mkdir " + path, errno));
  }
  // The creation mask may have taken bits away; the permissions are part of the contract.
  if (::chmod(path.c_str(), static_cast<mode_t>(permissions)) != 0) {
    return fail(Error::fromErrno("chmod " + path, errno));
  }
  return true;
}

Status makeDirectories(const std::string& path, FilePermissions permissions) {
  struct stat st {};
  // stat follows links, so a link to a directory counts as one. If it fails for whatever reason,
  // the creation below is tried and reports its own error.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return Error::fromErrno("mkdir " + path, ENOTDIR);
  }
  const std::string parent = parentOf(path);
  // Climbs until a parent exists or none is left. For "a/b/c" with only "a" present, the call for
  // "a/b" finds "a", makes "a/b", and then "a/b/c" is made here.
  if (!parent.empty() && parent != "/" && parent != path) {
    if (Status failed = makeDirectories(parent, permissions)) return failed;
  }
  Result<bool> made = createDirectory(path, permissions);
  if (!made) return made.error();
  // Made by someone else between the look and the creation: fine if it is a directory.
  if (!*made && (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    return Error::fromErrno("mkdir " + path, EEXIST);
  }
  return std::nullopt;
}

Result<std::string> makePrivateTempDirectory(const std::string& prefix) {
  std::string pattern = joinPath(tempDir(), prefix + "XXXXXX");
  // mkdtemp makes the directory 0700 whatever the creation mask says.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(Error::fromErrno("mkdtemp " + pattern, errno));
  }
  // mkdtemp has written the random characters over the six X in place, so the pattern is now the
  // real name.
  return pattern;
}

void removeTree(const std::string& given) {
  std::string path = given;
  // With the separator left on, "a/b/" would have an empty base name and "a/b" as its parent.
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  // An empty path and the root are refused outright.
  if (path.empty() || path == "/") return;
  const std::string parent = parentOf(path);
  // Links in the parent's own path are followed here; the rule against following starts with the
  // last name. A bare name is looked up in the working directory.
  const int parentFd =
      ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) return;
  removeAt(parentFd, baseName(path).c_str());
  ::close(parentFd);
}

} // namespace ordelt
