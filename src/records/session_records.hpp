#pragma once
// The session's records on disk: the session directory with session.json and session.log, one
// directory per operation with its operation.log and operation.json, and the one current
// operation log that every line also goes to.
//
// Threads: every method may be called from any thread. The log lock is held for all lines of one
// message and by holdLogs() (operation_json.hpp writes each record under it); nothing else runs
// under it.

#include "core/clock.hpp"
#include "core/error.hpp"
#include "platform/file_lock.hpp"
#include "records/log_appender.hpp"
#include "records/operation_result.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ordelt {

struct RecordsOptions {
  // Where the sessions go; empty means the user configuration directory.
  std::string root;
  NowFn now = [] { return WallClock::now(); };
  // Written into session.json.
  std::string firmwareVersion;
};

struct OperationDirs {
  std::string operationDir;
  std::string sessionDir;
  Status error;
};

class SessionRecords;

// The operation log a piece of work made current, until close() or the end of its scope. Closing
// clears the current log only while it is still this one, so that a late close never takes the
// log of the work that came after. Move-only.
class CurrentOperationLog {
 public:
  CurrentOperationLog() = default;
  CurrentOperationLog(CurrentOperationLog&& other) noexcept;
  CurrentOperationLog& operator=(CurrentOperationLog&& other) noexcept;
  CurrentOperationLog(const CurrentOperationLog&) = delete;
  CurrentOperationLog& operator=(const CurrentOperationLog&) = delete;
  ~CurrentOperationLog();

  void close();

 private:
  friend class SessionRecords;
  CurrentOperationLog(SessionRecords* records, std::uint64_t id) : records_(records), id_(id) {}

  SessionRecords* records_ = nullptr;
  std::uint64_t id_ = 0;
};

class SessionRecords {
 public:
  explicit SessionRecords(RecordsOptions options);
  // Lets the session's lock go, with its marks' folder when no operation is left in it.
  ~SessionRecords();
  SessionRecords(const SessionRecords&) = delete;
  SessionRecords& operator=(const SessionRecords&) = delete;

  // The session directory, made with its session.json on the first call. Failures: the user
  // configuration directory's error, the root's creation error, "не удалось создать каталог
  // сессии: " or "не удалось записать сведения о сессии: " and the cause. A failed call makes
  // nothing that a later call would reuse.
  Result<std::string> ensureSessionDir();
  // The session directory made so far; "" before the first.
  std::string currentSessionDir();
  // Where the claims on serial ports live: "ports" beside the folder of the sessions, so every
  // run of the program of one user (and of one test) shares it.
  Result<std::string> portClaimDir() const;
  // Where the sessions' locks and the marks of running operations live: "running", beside it.
  Result<std::string> runningDir() const;
  // A new directory "<stamp>_<kind>" in the session (with "-NNN" when taken), marked as running
  // on `device` until operationRecorded: should the program end before, a later start writes
  // its record (records/interrupted_operations.hpp).
  OperationDirs newOperationDir(const std::string& kind, const std::string& device = "");
  // The operation in `operationDir` has its operation.json: its running mark goes.
  void operationRecorded(const std::string& operationDir);
  // Appends `text` to session.log and the current operation log, one line per line of the text,
  // each with the time and `source`. Never fails: a line that cannot be written is dropped.
  void logExternal(const std::string& source, const std::string& text);

  // Makes `path` the current operation log: while it is, session.log and operation.log stay
  // open between messages, and the returned handle closes them when it ends. The count of missed
  // lines starts again with it.
  CurrentOperationLog makeOperationLogCurrent(const std::string& path);
  // Whether log files are held open right now (for tests).
  bool holdsLogFiles();
  // The log files ("session.log", "operation.log") that missed lines since the last call.
  std::vector<std::string> takeLogsMissingLines();
  // No line or record reaches the session while the returned lock is held (the support archive
  // packs under it).
  std::unique_lock<std::mutex> holdLogs();

  WallClock::time_point now() const { return options_.now ? options_.now() : WallClock::now(); }

 private:
  friend class CurrentOperationLog;
  // The folder of the sessions: the options' root, else the user's configuration folder's.
  Result<std::string> sessionRoot() const;
  void closeOperationLog(std::uint64_t id);

  RecordsOptions options_;
  std::mutex sessionMu_; // held for the whole of ensureSessionDir
  std::string sessionDir_;
  // Held for the session's life; without it (the system refused) no operation is marked, as a
  // later start would take the marks for those of a program that has ended.
  std::unique_ptr<FileLock> sessionLock_;
  std::mutex logMu_; // guards logFiles_ and currentLogId_
  LogAppender logFiles_;
  std::uint64_t currentLogId_ = 0; // 0: none is current
  std::uint64_t lastLogId_ = 0;
};

Result<std::string> createUniqueDirectory(const std::string& parent, const std::string& name);
// Appends `text` to `path` (created with mode 0600) in one write, opening and closing the file.
// Never fails: text that cannot be written whole is dropped whole, so the file never ends in
// part of it. One writer at a time.
void appendPrivateLog(const std::string& path, std::string_view text);

} // namespace ordelt
