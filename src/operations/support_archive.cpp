// The support archive: the whole session directory in one ZIP beside it, built as an operation
// of its own so that the archive also documents its making.
#include "archive/zip_directory.hpp"
#include "operations/engine.hpp"
#include "platform/file_system.hpp"

namespace ordelt {

namespace {

constexpr const char* kArchiveUnfinished = "сборка архива сессии не завершилась";

} // namespace

Result<std::string>
operationEngine::archiveSession(const CancelToken& token,
                                const std::map<std::string, std::string>& replaced) {
  Result<std::string> session = ensureSessionDir();
  if (!session) return session;
  // No log line reaches any session file while it is being packed; writers wait.
  std::lock_guard lock(logMu_);
  return zipDirectory(token, *session, replaced);
}

ExecuteOutcome operationEngine::createSupportArchive(const CancelToken& token) {
  OperationResult result;
  result.kind = "support";
  if (Status busy = acquireRunning()) return {result, busy};
  struct ReleaseOnExit {
    operationEngine* engine;
    ~ReleaseOnExit() { engine->releaseRunning(); }
  } releaseOnExit{this};

  const WallClock::time_point startedAt = now();
  OperationDirs dirs = newOperationDir("support");
  result.sessionDir = dirs.sessionDir;
  result.operationDir = dirs.operationDir;
  if (dirs.error) return {result, dirs.error};

  setOperationLog(joinPath(dirs.operationDir, "operation.log"));
  event("info", "Подготавливаю данные текущей сессии", 1, kOperationSteps);
  event("info", "Добавляю журналы приложения и устройства", 2, kOperationSteps);
  event("info", "Добавляю данные всех операций, включая повторные", 3, kOperationSteps);
  event("info", "Упаковываю сессию в ZIP", 4, kOperationSteps);

  // On disk the record says "unfinished" while the packing runs, so that a packing that never
  // ends (the program killed, the power gone) is not taken for a success later; the archive
  // gets the finished record of its own making in its place, and the disk gets it once the
  // archive is there.
  writeOperationMetadata(startedAt, false, Error(kArchiveUnfinished), result);
  result.success = true;
  result.summary = "Архив текущей сессии собран";
  const std::string finished = operationMetadata(startedAt, true, std::nullopt, result);
  const std::string recordName =
      baseName(result.operationDir) + "/operation.json"; // an archive name, "/" by the format

  Result<std::string> archive = archiveSession(token, {{recordName, finished}});
  if (!archive) {
    result.success = false;
    result.summary.clear();
    event("error", "Не удалось собрать архив сессии: " + archive.error().text(), 0, 0);
    writeOperationMetadata(startedAt, false, archive.error(), result);
    setOperationLog("");
    return {result, archive.error()};
  }
  // Not worth failing a built archive over, as any record; the "unfinished" one then stays.
  (void)writeFileAtomically(joinPath(result.operationDir, "operation.json"), finished);
  result.archive = *archive;
  event("success", "Архив сессии готов: " + *archive, kOperationSteps, kOperationSteps);
  setOperationLog("");
  return {result, std::nullopt};
}

} // namespace ordelt
