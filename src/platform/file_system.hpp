#pragma once
// Files and directories as the program uses them, with no OS type in sight: the one place that
// knows how the platform opens, writes, renames, walks and removes. Every failure is an error
// value worded "<call> <path>: <the system's text>" (for example "open /x: No such file or
// directory"), the words the messages and records of the program carry.
//
// Paths are the platform's own strings, UTF-8 on every platform; the path functions below are the
// only places that know the separator and how the system reads a path's text. Permissions are POSIX
// mode bits; a platform without them keeps such a file to its owner as well as it can.
//
// Threads: the free functions may be called from any thread; a File belongs to one thread at a
// time.

#include "core/cancel_token.hpp"
#include "core/error.hpp"
#include "platform/append_file.hpp" // whole lines appended to a log file

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ordelt {

using FilePermissions = unsigned;
inline constexpr FilePermissions kPrivateFile = 0600;       // owner reads and writes
inline constexpr FilePermissions kPrivateDirectory = 0700;  // owner only, and may enter
inline constexpr FilePermissions kPrivateExecutable = 0700; // owner reads, writes and runs

// `dir` and `name` with exactly one separator between them; `name` alone when `dir` is empty.
std::string joinPath(const std::string& dir, const std::string& name);
// The part after the last separator ("a/b.bin" -> "b.bin"); the whole text when it has none.
std::string baseName(const std::string& path);
// The folder that holds `path`, by its text ("a/b.bin" -> "a", "/b" -> "/"); empty when
// `path` names no folder.
std::string parentPath(const std::string& path);
// `dir` joined with the relative `rest`, "." and ".." taken away by the text alone (no link is
// resolved), with no separator at the end; "." when nothing is left.
std::string joinNormalized(const std::string& dir, const std::string& rest);
// Whether `path` starts at a root, the same from any working folder.
bool isAbsolutePath(const std::string& path);
// The elements of `path` in order: its root (as the platform spells it, "/" or "C:" and "\\"),
// then each name; "." and ".." stay as they are, repeated separators count as one, and a
// separator at the end adds one empty element.
std::vector<std::string> pathElements(const std::string& path);

// An open file, closed by the destructor (whose close error has nowhere to go). Move-only.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // An existing file for reading; "open <path>: ...".
  static Result<File> openForReading(const std::string& path);
  // An existing regular file for reading, `path` itself: a symbolic link there is not followed,
  // and anything else (a FIFO, a device, a directory) is refused without waiting on it ("open
  // <path>: not a regular file"), the check made on the opened file. For files whose content
  // leaves the machine.
  static Result<File> openRegularForReading(const std::string& path);
  // A new file with `permissions`, for writing (and reading when `readable`). Anything already
  // at `path`, a symbolic link included, is an error ("open <path>: File exists") and is left
  // as it is. Child processes never inherit the file.
  static Result<File> createExclusive(const std::string& path, FilePermissions permissions,
                                      bool readable = false);
  // A file for writing, created or emptied; a symbolic link at `path` is refused, not followed.
  static Result<File> createOrTruncate(const std::string& path, FilePermissions permissions);

  const std::string& path() const { return path_; }
  bool isOpen() const;

  // Up to `size` bytes from the current position; 0 at the end of the file. "read <path>: ...".
  Result<std::size_t> readSome(char* buffer, std::size_t size);
  // Up to `size` bytes from `offset`; fewer only where the file ends. "read <path>: ...".
  Result<std::size_t> readAt(std::int64_t offset, void* buffer, std::size_t size);
  // All of `data` at the current position; "write <path>: ..." (a write that takes no byte at
  // all fails as an input/output error rather than being tried for ever).
  Status writeAll(std::string_view data);
  // All `size` bytes at `offset`, the current position left alone; "write <path>: ...".
  Status writeAt(std::int64_t offset, const void* data, std::size_t size);
  // The file's size in bytes; "stat <path>: ...".
  Result<std::int64_t> size();
  // Cuts the file to `bytes`; "truncate <path>: ...".
  Status truncate(std::int64_t bytes);
  // Sets the permissions exactly, whatever the process's creation mask took away;
  // "chmod <path>: ...".
  Status setPermissions(FilePermissions permissions);
  // The content on the disk before this returns; "sync <path>: ...".
  Status sync();
  // Closes the file; it is closed afterwards even when this fails ("close <path>: ..."). A file
  // that is not open closes without error.
  Status close();

 private:
  File(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t handle_ = kClosed; // the platform's handle of the open file
  std::string path_;
};

// Replaces `path` with a file of exactly `content` and `permissions`, or leaves it as it was:
// the content goes to a temporary file in the same directory (".<name>.tmp-<pid>-<n>"), reaches
// the disk, and is renamed over `path`, replacing an existing file in one step. A reader sees
// the old file or the new one, never a part; a failure leaves no temporary file behind. Errors:
// "open|write|fsync|close <temporary path>: ..." and "rename <temporary path> <path>: ...".
Status writeFileAtomically(const std::string& path, std::string_view content,
                           FilePermissions permissions = kPrivateFile);

// Renames `from` to `to`, replacing a file already called `to` in one step (a platform whose
// rename refuses an existing target must still replace it); "rename <from> <to>: ...".
Status replaceFile(const std::string& from, const std::string& to);
// Removes a file; a missing one is no error. Failures are ignored: for clean-ups on a way out.
void removeFileQuietly(const std::string& path);

// The whole file; "open <path>: ..." or "read <path>: ...". The token is asked before every
// read, and its error ends the reading.
Result<std::string> readWholeFile(const std::string& path, const CancelToken& token = {});

enum class FileType { kRegular, kDirectory, kSymbolicLink, kOther };

struct FileInfo {
  FileType type = FileType::kOther;
  std::int64_t size = 0; // bytes; of the link itself for a symbolic link
};

// What `path` names, a symbolic link followed; "stat <path>: ..." also when nothing is there.
Result<FileInfo> fileInfo(const std::string& path);
// What `path` itself is, a symbolic link not followed; no value when nothing is there (no
// entry, or a missing directory on the way), "stat <path>: ..." when the system cannot tell.
Result<std::optional<FileInfo>> linkInfoIfExists(const std::string& path);

// One entry found by walkDirectory.
struct DirectoryEntry {
  std::string path;                 // the walked directory joined with `name`
  std::string name;                 // relative to the walked directory, always "/"-separated
  FileType type = FileType::kOther; // symbolic links are reported, never followed
  std::int64_t size = 0;
};

// Every entry below `root`, depth first, each directory's entries in ascending byte order of
// their names, a directory before what it holds. "open <dir>: ...", "read <dir>: ...",
// "stat <path>: ...".
Result<std::vector<DirectoryEntry>> walkDirectory(const std::string& root);

// Creates the directory `path` with exactly `permissions`. True when it was made here, false
// when something of that name already exists (whatever it is); "mkdir <path>: ..." otherwise,
// or "chmod <path>: ...".
Result<bool> createDirectory(const std::string& path, FilePermissions permissions);
// Creates `path` and its missing parents, each with exactly `permissions`; an existing
// directory is fine, anything else in the way is an error ("mkdir <path>: Not a directory").
Status makeDirectories(const std::string& path, FilePermissions permissions = kPrivateDirectory);
// A new directory of mode 0700 in the system's temporary directory, its name `prefix` followed
// by random characters; "mkdtemp <pattern>: ...".
Result<std::string> makePrivateTempDirectory(const std::string& prefix);
// Removes `path` and everything below it. A symbolic link is removed as a link: nothing it
// points to is touched, inside the tree or out of it. Failures are ignored: for clean-ups.
void removeTree(const std::string& path);

} // namespace ordelt
