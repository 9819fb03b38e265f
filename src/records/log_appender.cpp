// The session's log files, held open while an operation log is current.
#include "records/log_appender.hpp"

#include <utility>

namespace ordelt {

void LogAppender::setOperationLog(const std::string& path) {
  sessionLog_.close();
  operationLog_.close();
  heldSessionLogPath_.clear();
  operationLogPath_ = path;
}

void LogAppender::append(const std::string& sessionLog, std::string_view records) {
  if (operationLogPath_.empty()) {
    // Between operations messages are few; nothing is held open then.
    if (!appendOnce(sessionLog, records)) sessionLogMissed_ = true;
    return;
  }
  // A file that could not be opened is tried again with the next message, as it would be if
  // every message opened its files.
  if (!sessionLog_.isOpen() || heldSessionLogPath_ != sessionLog) {
    heldSessionLogPath_ = sessionLog_.open(sessionLog) ? sessionLog : std::string();
  }
  if (!sessionLog_.append(records)) sessionLogMissed_ = true;
  if (!operationLog_.isOpen()) (void)operationLog_.open(operationLogPath_);
  if (!operationLog_.append(records)) operationLogMissed_ = true;
}

std::vector<std::string> LogAppender::takeFilesMissingLines() {
  std::vector<std::string> files;
  if (std::exchange(sessionLogMissed_, false)) files.emplace_back("session.log");
  if (std::exchange(operationLogMissed_, false)) files.emplace_back("operation.log");
  return files;
}

} // namespace ordelt
