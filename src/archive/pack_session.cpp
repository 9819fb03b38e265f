#include "archive/pack_session.hpp"

#include "archive/zip_directory.hpp"

namespace ordelt {

Result<std::string> packSession(const CancelToken& token, SessionRecords& records,
                                const std::map<std::string, std::string>& replaced,
                                std::vector<std::string>* skipped) {
  Result<std::string> session = records.ensureSessionDir();
  if (!session) return session;
  // No log line reaches any session file while it is being packed; writers wait.
  const std::unique_lock lock = records.holdLogs();
  return zipDirectory(token, *session, replaced, skipped);
}

} // namespace ordelt
