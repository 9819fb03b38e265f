// The session's log files, held open while an operation log is current.
#include "records/log_appender.hpp"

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
    appendOnce(sessionLog, records);
    return;
  }
  // A file that could not be opened is tried again with the next message, as it would be if
  // every message opened its files.
  if (!sessionLog_.isOpen() || heldSessionLogPath_ != sessionLog) {
    heldSessionLogPath_ = sessionLog_.open(sessionLog) ? sessionLog : std::string();
  }
  (void)sessionLog_.append(records);
  if (!operationLog_.isOpen()) (void)operationLog_.open(operationLogPath_);
  (void)operationLog_.append(records);
}

} // namespace ordelt
