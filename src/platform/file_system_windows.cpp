// The file-system interface on Win32 handles. Paths are UTF-8 inside the program and UTF-16 at
// every call. Windows knows no mode bits: a file or directory takes the access list of the
// folder it is made in, which below the user's own application data is the user's (with the
// system and the administrators); an owner-write bit that is missing makes the file read-only.
#include "platform/dirs.hpp"
#include "platform/file_system.hpp"
#include "platform/utf16.hpp"
#include "platform/win32.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>
#include <utility>
#include <windows.h>

namespace ordelt {

namespace {

constexpr std::size_t kReadChunkBytes = 32 * 1024;
constexpr int kTemporaryNameAttempts = 100;
// Windows refuses to replace or delete a file while another program (a virus scanner, an
// indexer, a reader of the log) has it open without delete sharing; such holds are short.
constexpr int kReplaceAttempts = 20;
constexpr auto kReplacePause = std::chrono::milliseconds(25);
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kMaxChunk = 1u << 30; // one ReadFile or WriteFile call at most

HANDLE handleOf(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

bool isSeparator(char c) {
  return c == '\\' || c == '/';
}

Error lastError(std::string_view what) {
  return windowsError(what, GetLastError());
}

FileType typeOf(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return FileType::kSymbolicLink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileType::kDirectory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return FileType::kOther;
  return FileType::kRegular;
}

std::int64_t sizeOf(DWORD high, DWORD low) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
}

bool isMissing(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// The directory part of `path`, without its trailing separator unless it is a root ("C:\").
std::string parentOf(const std::string& path) {
  std::size_t end = path.size();
  while (end > 0 && !isSeparator(path[end - 1]))
    --end;
  if (end == 0) return "";
  const std::size_t slash = end - 1;
  if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

bool isRoot(const std::string& path) {
  if (path.size() == 2 && path[1] == ':') return true;
  if (path.size() == 3 && path[1] == ':' && isSeparator(path[2])) return true;
  return path.size() == 1 && isSeparator(path[0]);
}

HANDLE openHandle(const std::string& path, DWORD access, DWORD disposition, DWORD flags) {
  return CreateFileW(toWide(path).c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
}

// One ReadFile or WriteFile of at most kMaxChunk bytes, at the current position when `offset`
// is below zero, else at `offset` + `done`. False with the system's error code set on failure.
// A write only reads `data`.
bool transferChunk(HANDLE h, bool write, char* data, std::size_t size, std::int64_t offset,
                   std::size_t done, DWORD& moved) {
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, kMaxChunk));
  OVERLAPPED at{};
  OVERLAPPED* where = nullptr;
  if (offset >= 0) {
    const auto position = static_cast<std::uint64_t>(offset) + done;
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    where = &at;
  }
  moved = 0;
  return write ? WriteFile(h, data + done, chunk, &moved, where)
               : ReadFile(h, data + done, chunk, &moved, where);
}

// Windows moves the position of a handle also for a positioned transfer; the contract leaves it
// alone, so it is put back when the scope ends.
class KeepPosition {
 public:
  KeepPosition(HANDLE h, bool positioned) : h_(positioned ? h : nullptr) {
    if (h_ != nullptr && !SetFilePointerEx(h_, LARGE_INTEGER{}, &position_, FILE_CURRENT)) {
      failed_ = GetLastError();
    }
  }
  ~KeepPosition() {
    if (h_ != nullptr && failed_ == 0) SetFilePointerEx(h_, position_, nullptr, FILE_BEGIN);
  }
  KeepPosition(const KeepPosition&) = delete;
  KeepPosition& operator=(const KeepPosition&) = delete;
  DWORD failed() const { return failed_; }

 private:
  HANDLE h_;
  LARGE_INTEGER position_{};
  DWORD failed_ = 0;
};

// The one loop that writes a whole buffer; `offset` < 0 writes at the current position.
Status writeFully(HANDLE h, const char* data, std::size_t size, std::int64_t offset,
                  const std::string& path) {
  KeepPosition keep(h, offset >= 0);
  if (keep.failed() != 0) return windowsError("write " + path, keep.failed());
  std::size_t done = 0;
  while (done < size) {
    DWORD n = 0;
    if (!transferChunk(h, true, const_cast<char*>(data), size, offset, done, n)) {
      return lastError("write " + path);
    }
    if (n == 0) return windowsError("write " + path, ERROR_WRITE_FAULT);
    done += n;
  }
  return std::nullopt;
}

// The one loop that reads until `size` bytes or the end; `offset` < 0 reads at the position.
Result<std::size_t> readFully(HANDLE h, char* buffer, std::size_t size, std::int64_t offset,
                              const std::string& path) {
  KeepPosition keep(h, offset >= 0);
  if (keep.failed() != 0) return fail(windowsError("read " + path, keep.failed()));
  std::size_t done = 0;
  while (done < size) {
    DWORD n = 0;
    if (!transferChunk(h, false, buffer, size, offset, done, n)) {
      const DWORD code = GetLastError();
      if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) break;
      return fail(windowsError("read " + path, code));
    }
    if (n == 0) break;
    done += n;
    if (offset < 0) break; // a plain read hands over what came, as a stream would
  }
  return done;
}

// MoveFileExW with replacement, tried again for a short while when the target is held open.
bool moveReplacing(const std::wstring& from, const std::wstring& to) {
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return true;
    }
    const DWORD code = GetLastError();
    if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) ||
        attempt + 1 >= kReplaceAttempts) {
      SetLastError(code);
      return false;
    }
    std::this_thread::sleep_for(kReplacePause);
  }
}

Result<std::optional<WIN32_FILE_ATTRIBUTE_DATA>> attributesIfExist(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(toWide(path).c_str(), GetFileExInfoStandard, &data)) {
    const DWORD code = GetLastError();
    if (isMissing(code)) return std::optional<WIN32_FILE_ATTRIBUTE_DATA>();
    return fail(windowsError("stat " + path, code));
  }
  return std::optional<WIN32_FILE_ATTRIBUTE_DATA>(data);
}

// Whether `path` is a link or junction, which is refused rather than followed.
bool isLink(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(toWide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

} // namespace

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return isSeparator(dir.back()) ? dir + name : dir + "\\" + name;
}

std::string baseName(const std::string& path) {
  const std::size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// std::filesystem reads a narrow path in the ANSI code page, which mangles the UTF-8 of a
// Cyrillic user folder; every path goes through UTF-16 here instead.
std::string parentPath(const std::string& path) {
  return parentOf(path);
}

std::string joinNormalized(const std::string& dir, const std::string& rest) {
  const std::filesystem::path joined =
      (std::filesystem::path(toWide(dir)) / std::filesystem::path(toWide(rest))).lexically_normal();
  std::string text = fromWide(joined.native());
  if (text.size() > 1 && isSeparator(text.back()) && !isRoot(text)) text.pop_back();
  return text.empty() ? "." : text;
}

bool isAbsolutePath(const std::string& path) {
  return std::filesystem::path(toWide(path)).is_absolute();
}

std::vector<std::string> pathElements(const std::string& path) {
  std::vector<std::string> elements;
  for (const std::filesystem::path& element : std::filesystem::path(toWide(path))) {
    elements.push_back(fromWide(element.native()));
  }
  return elements;
}

File::~File() {
  (void)close();
}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, kClosed);
    path_ = std::move(other.path_);
  }
  return *this;
}

Result<File> File::openForReading(const std::string& path) {
  // Shared for writing and deleting: a log being read while it grows, or a record replaced
  // meanwhile, must not fail the writer.
  HANDLE h = openHandle(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError("open " + path));
  return File(reinterpret_cast<std::intptr_t>(h), path);
}

Result<File> File::openRegularForReading(const std::string& path) {
  // The reparse point itself when `path` is a link or junction, which the checks below refuse.
  HANDLE h = openHandle(path, GENERIC_READ, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError("open " + path));
  BY_HANDLE_FILE_INFORMATION info{};
  const DWORD notRegular = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & notRegular) != 0) {
    CloseHandle(h);
    return fail(Error("open " + path + ": not a regular file"));
  }
  return File(reinterpret_cast<std::intptr_t>(h), path);
}

Result<File> File::createExclusive(const std::string& path, FilePermissions permissions,
                                   bool readable) {
  // CREATE_NEW fails on anything at `path`, a link included, and follows none.
  const DWORD access = GENERIC_WRITE | (readable ? GENERIC_READ : 0);
  const DWORD attributes = (permissions & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  HANDLE h = openHandle(path, access, CREATE_NEW, attributes);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError("open " + path));
  return File(reinterpret_cast<std::intptr_t>(h), path);
}

Result<File> File::createOrTruncate(const std::string& path, FilePermissions permissions) {
  if (isLink(path)) return fail(windowsError("open " + path, ERROR_CANT_ACCESS_FILE));
  const DWORD attributes = (permissions & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  HANDLE h =
      openHandle(path, GENERIC_WRITE, CREATE_ALWAYS, attributes | FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError("open " + path));
  return File(reinterpret_cast<std::intptr_t>(h), path);
}

bool File::isOpen() const {
  return handle_ != kClosed;
}

Result<std::size_t> File::readSome(char* buffer, std::size_t size) {
  return readFully(handleOf(handle_), buffer, size, -1, path_);
}

Result<std::size_t> File::readAt(std::int64_t offset, void* buffer, std::size_t size) {
  return readFully(handleOf(handle_), static_cast<char*>(buffer), size, offset, path_);
}

Status File::writeAll(std::string_view data) {
  return writeFully(handleOf(handle_), data.data(), data.size(), -1, path_);
}

Status File::writeAt(std::int64_t offset, const void* data, std::size_t size) {
  return writeFully(handleOf(handle_), static_cast<const char*>(data), size, offset, path_);
}

Result<std::int64_t> File::size() {
  LARGE_INTEGER bytes{};
  if (!GetFileSizeEx(handleOf(handle_), &bytes)) return fail(lastError("stat " + path_));
  return static_cast<std::int64_t>(bytes.QuadPart);
}

Status File::truncate(std::int64_t bytes) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = bytes;
  if (!SetFileInformationByHandle(handleOf(handle_), FileEndOfFileInfo, &end, sizeof end)) {
    return lastError("truncate " + path_);
  }
  return std::nullopt;
}

Status File::setPermissions(FilePermissions permissions) {
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(handleOf(handle_), FileBasicInfo, &basic, sizeof basic)) {
    return lastError("chmod " + path_);
  }
  DWORD attributes = basic.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  if (!(permissions & 0200)) attributes |= FILE_ATTRIBUTE_READONLY;
  if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
  basic.FileAttributes = attributes;
  if (!SetFileInformationByHandle(handleOf(handle_), FileBasicInfo, &basic, sizeof basic)) {
    return lastError("chmod " + path_);
  }
  return std::nullopt;
}

Status File::sync() {
  if (!FlushFileBuffers(handleOf(handle_))) return lastError("sync " + path_);
  return std::nullopt;
}

Status File::close() {
  if (!isOpen()) return std::nullopt;
  if (!CloseHandle(handleOf(std::exchange(handle_, kClosed)))) return lastError("close " + path_);
  return std::nullopt;
}

Status writeFileAtomically(const std::string& path, std::string_view content,
                           FilePermissions permissions) {
  static std::atomic<unsigned> counter{0};
  const std::string dir = parentOf(path);
  const std::string name = baseName(path);
  std::string tempPath;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < kTemporaryNameAttempts && h == INVALID_HANDLE_VALUE; ++attempt) {
    tempPath = joinPath(dir, "." + name + ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" +
                                 std::to_string(counter.fetch_add(1)));
    h = openHandle(tempPath, GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
      return lastError("open " + tempPath);
    }
  }
  if (h == INVALID_HANDLE_VALUE) return windowsError("open " + tempPath, ERROR_FILE_EXISTS);

  Status status = writeFully(h, content.data(), content.size(), -1, tempPath);
  if (!status && !FlushFileBuffers(h)) status = lastError("fsync " + tempPath);
  if (!CloseHandle(h) && !status) status = lastError("close " + tempPath);
  if (!status && !(permissions & 0200)) {
    SetFileAttributesW(toWide(tempPath).c_str(), FILE_ATTRIBUTE_READONLY);
  }
  // MoveFileExW with MOVEFILE_REPLACE_EXISTING replaces the target in one step, as a POSIX
  // rename does; a target held open is tried again briefly.
  if (!status && !moveReplacing(toWide(tempPath), toWide(path))) {
    status = lastError("rename " + tempPath + " " + path);
  }
  if (status) {
    SetFileAttributesW(toWide(tempPath).c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(toWide(tempPath).c_str());
  }
  return status;
}

Status replaceFile(const std::string& from, const std::string& to) {
  if (!moveReplacing(toWide(from), toWide(to))) return lastError("rename " + from + " " + to);
  return std::nullopt;
}

void removeFileQuietly(const std::string& path) {
  const std::wstring wide = toWide(path);
  if (!DeleteFileW(wide.c_str()) && GetLastError() == ERROR_ACCESS_DENIED) {
    // A read-only file is deleted too, as unlink would.
    SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(wide.c_str());
  }
}

Result<std::string> readWholeFile(const std::string& path, const CancelToken& token) {
  Result<File> file = File::openForReading(path);
  if (!file) return fail(file.error());
  std::string bytes;
  char buffer[kReadChunkBytes];
  for (;;) {
    if (Status ended = token.err()) return fail(*ended);
    Result<std::size_t> n = file->readSome(buffer, sizeof buffer);
    if (!n) return fail(n.error());
    if (*n == 0) return bytes;
    bytes.append(buffer, *n);
  }
}

Result<FileInfo> fileInfo(const std::string& path) {
  // Opened (for no access) so that a link is followed to what it names.
  HANDLE h = openHandle(path, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError("stat " + path));
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = GetFileInformationByHandle(h, &info);
  const DWORD code = GetLastError();
  CloseHandle(h);
  if (!ok) return fail(windowsError("stat " + path, code));
  return FileInfo{typeOf(info.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT)),
                  sizeOf(info.nFileSizeHigh, info.nFileSizeLow)};
}

Result<std::optional<FileInfo>> linkInfoIfExists(const std::string& path) {
  Result<std::optional<WIN32_FILE_ATTRIBUTE_DATA>> data = attributesIfExist(path);
  if (!data) return fail(data.error());
  if (!*data) return std::optional<FileInfo>();
  return std::optional<FileInfo>(FileInfo{typeOf((*data)->dwFileAttributes),
                                          sizeOf((*data)->nFileSizeHigh, (*data)->nFileSizeLow)});
}

namespace {

Status walkInto(const std::string& root, const std::string& prefix,
                std::vector<DirectoryEntry>& out) {
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileExW(toWide(joinPath(root, "*")).c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return lastError("open " + root);
  std::vector<DirectoryEntry> entries;
  for (;;) {
    std::string name = fromWide(found.cFileName);
    if (name != "." && name != "..") {
      DirectoryEntry entry;
      entry.path = joinPath(root, name);
      entry.name = prefix.empty() ? name : prefix + "/" + name;
      entry.type = typeOf(found.dwFileAttributes);
      entry.size = sizeOf(found.nFileSizeHigh, found.nFileSizeLow);
      entries.push_back(std::move(entry));
    }
    if (!FindNextFileW(search, &found)) {
      const DWORD code = GetLastError();
      FindClose(search);
      if (code != ERROR_NO_MORE_FILES) return windowsError("read " + root, code);
      break;
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  for (DirectoryEntry& entry : entries) {
    out.push_back(entry);
    if (entry.type == FileType::kDirectory) {
      if (Status failed = walkInto(entry.path, entry.name, out)) return failed;
    }
  }
  return std::nullopt;
}

// Removes `path`: a link or junction as itself, never entered; a directory after its entries.
void removeEntry(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  const bool directory = attributes & FILE_ATTRIBUTE_DIRECTORY;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    if (directory) {
      RemoveDirectoryW(path.c_str());
    } else {
      DeleteFileW(path.c_str());
    }
    return;
  }
  if (!directory) {
    DeleteFileW(path.c_str());
    return;
  }
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, 0);
  if (search != INVALID_HANDLE_VALUE) {
    std::vector<std::wstring> names;
    do {
      const std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    for (const std::wstring& name : names)
      removeEntry(path + L"\\" + name);
  }
  RemoveDirectoryW(path.c_str());
}

} // namespace

Result<std::vector<DirectoryEntry>> walkDirectory(const std::string& root) {
  std::vector<DirectoryEntry> entries;
  if (Status failed = walkInto(root, "", entries)) return fail(*failed);
  return entries;
}

Result<bool> createDirectory(const std::string& path, FilePermissions) {
  if (!CreateDirectoryW(toWide(path).c_str(), nullptr)) {
    const DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return false;
    return fail(windowsError("mkdir " + path, code));
  }
  return true;
}

Status makeDirectories(const std::string& path, FilePermissions permissions) {
  Result<std::optional<WIN32_FILE_ATTRIBUTE_DATA>> data = attributesIfExist(path);
  if (data && *data) {
    if ((*data)->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
    return windowsError("mkdir " + path, ERROR_DIRECTORY);
  }
  const std::string parent = parentOf(path);
  if (!parent.empty() && !isRoot(parent) && parent != path) {
    if (Status failed = makeDirectories(parent, permissions)) return failed;
  }
  Result<bool> made = createDirectory(path, permissions);
  if (!made) return made.error();
  if (!*made) {
    // Made by someone else between the look and the creation: fine if it is a directory.
    const DWORD attributes = GetFileAttributesW(toWide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return windowsError("mkdir " + path, ERROR_ALREADY_EXISTS);
    }
  }
  return std::nullopt;
}

Result<std::string> makePrivateTempDirectory(const std::string& prefix) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::string path;
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    std::string suffix;
    for (int i = 0; i < 6; ++i)
      suffix += kLetters[random() % (sizeof kLetters - 1)];
    path = joinPath(tempDir(), prefix + suffix);
    if (CreateDirectoryW(toWide(path).c_str(), nullptr)) return path;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return fail(lastError("mkdtemp " + path));
  }
  return fail(windowsError("mkdtemp " + path, ERROR_ALREADY_EXISTS));
}

void removeTree(const std::string& given) {
  std::string path = given;
  while (path.size() > 1 && isSeparator(path.back()) && !isRoot(path))
    path.pop_back();
  if (path.empty() || isRoot(path)) return;
  removeEntry(toWide(path));
}

} // namespace ordelt
