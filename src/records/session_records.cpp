// Session and operation records: the session directory with session.json, operation directories
// and both logs.
#include "records/session_records.hpp"

#include "core/json_writer.hpp"
#include "core/version.hpp"
#include "platform/append_file.hpp"
#include "platform/build_info.hpp"
#include "platform/dirs.hpp"
#include "platform/file_system.hpp"
#include "records/interrupted_operations.hpp"
#include "records/time_stamp.hpp"

#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace ordelt {

namespace {

constexpr int kUniqueNameAttempts = 1000;

std::string serialise(JsonObject object) {
  return writeJson(sortedByKey(std::move(object)), JsonStyle::kIndented) + "\n";
}

// The message without its trailing line ends, split at every line feed; never empty.
std::vector<std::string_view> splitLogLines(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
      lines.push_back(text);
      return lines;
    }
    lines.push_back(text.substr(0, lf));
    text.remove_prefix(lf + 1);
  }
}

} // namespace

CurrentOperationLog::CurrentOperationLog(CurrentOperationLog&& other) noexcept
    : records_(std::exchange(other.records_, nullptr)), id_(std::exchange(other.id_, 0)) {}

CurrentOperationLog& CurrentOperationLog::operator=(CurrentOperationLog&& other) noexcept {
  if (this != &other) {
    close();
    records_ = std::exchange(other.records_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CurrentOperationLog::~CurrentOperationLog() {
  close();
}

void CurrentOperationLog::close() {
  if (records_ != nullptr) records_->closeOperationLog(id_);
  records_ = nullptr;
}

SessionRecords::SessionRecords(RecordsOptions options) : options_(std::move(options)) {}

SessionRecords::~SessionRecords() {
  if (!sessionLock_) return;
  Result<std::string> running = runningDir();
  if (!running) return;
  const std::string name = baseName(sessionDir_);
  const std::string marks = joinPath(*running, name);
  // Marks left (an operation that never wrote its record) stay for a later start to complete.
  Result<std::vector<DirectoryEntry>> left = walkDirectory(marks);
  if (left && left->empty()) removeTree(marks);
  if (!left || left->empty()) removeFileQuietly(sessionLockPath(*running, name));
  sessionLock_.reset();
}

Result<std::string> SessionRecords::sessionRoot() const {
  if (!options_.root.empty()) return options_.root;
  Result<std::string> config = userConfigDir();
  if (!config) return fail(config.error());
  return joinPath(joinPath(*config, kToolTitle), "diagnostics");
}

Result<std::string> SessionRecords::portClaimDir() const {
  Result<std::string> root = sessionRoot();
  if (!root) return root;
  return joinPath(parentPath(*root), "ports");
}

Result<std::string> SessionRecords::runningDir() const {
  Result<std::string> root = sessionRoot();
  if (!root) return root;
  return joinPath(parentPath(*root), "running");
}

Result<std::string> SessionRecords::ensureSessionDir() {
  std::lock_guard lock(sessionMu_);
  if (!sessionDir_.empty()) return sessionDir_;

  Result<std::string> root = sessionRoot();
  if (!root) return fail(root.error());
  const std::string& sessionRoot = *root;
  if (Status made = makeDirectories(sessionRoot)) return fail(std::move(*made));

  // Before this session exists: what earlier programs left unfinished is theirs, not ours.
  const WallClock::time_point startedAt = now();
  Result<std::string> running = runningDir();
  const std::vector<std::string> completed =
      running ? completeInterruptedOperations(sessionRoot, *running, startedAt)
              : std::vector<std::string>{};

  Result<std::string> dir =
      createUniqueDirectory(sessionRoot, "session-" + dirTimeStamp(startedAt));
  if (!dir) return fail(Error::wrap("не удалось создать каталог сессии: ", dir.error()));

  // Our writer cannot fail, so the "cannot prepare" case of the record has no path here.
  const std::string content = serialise({
      {"architecture", buildArchitecture()},
      {"firmwareVersion", options_.firmwareVersion},
      {"goVersion", toolchainVersion()},
      {"operatingSystem", buildOperatingSystem()},
      {"startedAt", rfc3339(now())},
      {"toolVersion", kToolVersion},
  });
  if (Status written = writeFileAtomically(joinPath(*dir, "session.json"), content)) {
    // The next call makes a fresh one: a folder without its record would only be clutter, one
    // more for every try on a full disk.
    removeTree(*dir);
    return fail(Error::wrap("не удалось записать сведения о сессии: ", *written));
  }
  sessionDir_ = *dir;
  if (running && !makeDirectories(*running)) {
    Result<std::unique_ptr<FileLock>> taken =
        FileLock::tryTake(sessionLockPath(*running, baseName(sessionDir_)));
    if (taken && *taken) sessionLock_ = std::move(*taken);
  }
  // Nobody else writes to the new session's log before this returns.
  std::string lines;
  for (const std::string& warning : completed)
    lines += "[" + logTimeStamp(startedAt) + "] [warning] " + warning + "\n";
  if (!lines.empty()) appendPrivateLog(joinPath(sessionDir_, "session.log"), lines);
  return sessionDir_;
}

OperationDirs SessionRecords::newOperationDir(const std::string& kind, const std::string& device) {
  Result<std::string> session = ensureSessionDir();
  if (!session) return {"", "", session.error()};
  const WallClock::time_point startedAt = now();
  Result<std::string> dir = createUniqueDirectory(*session, dirTimeStamp(startedAt) + "_" + kind);
  if (!dir) {
    return {"", *session, Error::wrap("не удалось создать каталог операции: ", dir.error())};
  }
  bool locked = false;
  {
    std::lock_guard lock(sessionMu_);
    locked = sessionLock_ != nullptr;
  }
  if (Result<std::string> running = runningDir(); running && locked) {
    // Without its mark the operation's record is only missing should the program end early;
    // the operation itself does not depend on it.
    (void)writeOperationMark(*running, baseName(*session), baseName(*dir),
                             {kind, device, startedAt});
  }
  return {*dir, *session, std::nullopt};
}

void SessionRecords::operationRecorded(const std::string& operationDir) {
  Result<std::string> running = runningDir();
  if (!running || operationDir.empty()) return;
  removeOperationMark(*running, baseName(parentPath(operationDir)), baseName(operationDir));
}

void SessionRecords::logExternal(const std::string& source, const std::string& text) {
  Result<std::string> session = ensureSessionDir();
  if (!session) return;
  const std::string sessionLog = joinPath(*session, "session.log");
  const std::vector<std::string_view> lines = splitLogLines(text);

  std::lock_guard lock(logMu_);
  // All lines of one message go out in one append per file: whole lines for readers, and one
  // write instead of one per line when a device sends many lines at once.
  std::string records;
  // Every line reads the clock, but its prefix with the local-time text is made again only when
  // the second changes: converting to local time per line was most of the monitor's cost under
  // a chatty device, whose chunks bring many lines within one second.
  std::string prefix;
  std::time_t stampSecond = -1;
  for (std::string_view line : lines) {
    const WallClock::time_point at = now();
    if (const std::time_t second = WallClock::to_time_t(at); second != stampSecond) {
      prefix = "[" + logTimeStamp(at) + "] [" + source + "] ";
      stampSecond = second;
      if (records.empty()) records.reserve(text.size() + lines.size() * (prefix.size() + 1));
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    records.append(prefix).append(line).push_back('\n');
  }
  if (records.empty()) return;
  logFiles_.append(sessionLog, records);
}

CurrentOperationLog SessionRecords::makeOperationLogCurrent(const std::string& path) {
  std::lock_guard lock(logMu_);
  logFiles_.setOperationLog(path);
  // Lines an earlier operation missed are its own failure, already told; this one starts clean.
  (void)logFiles_.takeFilesMissingLines();
  currentLogId_ = ++lastLogId_;
  return CurrentOperationLog(this, currentLogId_);
}

void SessionRecords::closeOperationLog(std::uint64_t id) {
  std::lock_guard lock(logMu_);
  if (id != currentLogId_) return;
  logFiles_.setOperationLog("");
  currentLogId_ = 0;
}

std::unique_lock<std::mutex> SessionRecords::holdLogs() {
  return std::unique_lock(logMu_);
}

bool SessionRecords::holdsLogFiles() {
  std::lock_guard lock(logMu_);
  return logFiles_.holdsFiles();
}

std::vector<std::string> SessionRecords::takeLogsMissingLines() {
  std::lock_guard lock(logMu_);
  return logFiles_.takeFilesMissingLines();
}

std::string SessionRecords::currentSessionDir() {
  std::lock_guard lock(sessionMu_);
  return sessionDir_;
}

Result<std::string> createUniqueDirectory(const std::string& parent, const std::string& name) {
  for (int attempt = 0; attempt < kUniqueNameAttempts; ++attempt) {
    std::string candidate = name;
    if (attempt > 0) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, "-%03d", attempt);
      candidate += suffix;
    }
    const std::string path = joinPath(parent, candidate);
    Result<bool> made = createDirectory(path, kPrivateDirectory);
    if (!made) return fail(made.error());
    if (*made) return path;
  }
  return fail("не удалось подобрать уникальное имя каталога");
}

void appendPrivateLog(const std::string& path, std::string_view text) {
  appendOnce(path, text);
}

} // namespace ordelt
