#pragma once
// The session's two log files as the engine appends to them: session.log always, and the
// current operation's operation.log while one is current. While an operation log is current
// both files stay open between messages, so that a monitor or an operation that logs many
// lines does not open and close two files for each of them; the files are closed again when
// the operation log stops being current. A completed append is in the file for every reader
// whether the file is then closed or not.
//
// Threads: not synchronised; the engine's log lock guards it.

#include "platform/append_file.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace ordelt {

class LogAppender {
 public:
  // Makes `path` the current operation log, or none for an empty path. Files held for the
  // previous one are closed.
  void setOperationLog(const std::string& path);
  const std::string& operationLog() const { return operationLogPath_; }

  // Appends `records` (whole lines) in one write to `sessionLog` and, while one is current,
  // in one write to the operation log; each file is created 0600 when missing. Never fails: a
  // file that cannot be opened or written misses these lines, is remembered as such, and the
  // next call tries again.
  void append(const std::string& sessionLog, std::string_view records);

  // The names of the files ("session.log", "operation.log") that missed lines since the last
  // call, in that order.
  std::vector<std::string> takeFilesMissingLines();

  // Whether the files are held open right now (for tests).
  bool holdsFiles() const { return sessionLog_.isOpen() || operationLog_.isOpen(); }

 private:
  std::string operationLogPath_;
  std::string heldSessionLogPath_;
  AppendFile sessionLog_;   // open only while an operation log is current
  AppendFile operationLog_; // open only while it is current
  bool sessionLogMissed_ = false;
  bool operationLogMissed_ = false;
};

} // namespace ordelt
