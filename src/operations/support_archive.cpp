// The support archive: the whole session directory in one ZIP beside it, built as an operation
// of its own so that the archive also documents its making.
#include "archive/pack_session.hpp"
#include "operations/engine.hpp"
#include "platform/file_system.hpp"
#include "records/operation_json.hpp"

namespace ordelt {

namespace {

constexpr const char* kArchiveUnfinished = "сборка архива сессии не завершилась";

} // namespace

ExecuteOutcome operationEngine::createSupportArchive(const CancelToken& token) {
  OperationResult result;
  result.kind = "support";
  if (Status busy = acquireRunning()) return {result, busy};
  struct ReleaseOnExit {
    operationEngine* engine;
    ~ReleaseOnExit() { engine->releaseRunning(); }
  } releaseOnExit{this};

  const WallClock::time_point startedAt = now();
  OperationDirs dirs = records_.newOperationDir("support");
  result.sessionDir = dirs.sessionDir;
  result.operationDir = dirs.operationDir;
  if (dirs.error) return {result, dirs.error};

  CurrentOperationLog log =
      records_.makeOperationLogCurrent(joinPath(dirs.operationDir, "operation.log"));
  event("info", "Подготавливаю данные текущей сессии", 1, kOperationSteps);
  event("info", "Добавляю журналы приложения и устройства", 2, kOperationSteps);
  event("info", "Добавляю данные всех операций, включая повторные", 3, kOperationSteps);
  event("info", "Упаковываю сессию в ZIP", 4, kOperationSteps);

  // On disk the record says "unfinished" while the packing runs, so that a packing that never
  // ends (the program killed, the power gone) is not taken for a success later; the archive
  // gets the finished record of its own making in its place, and the disk gets it once the
  // archive is there.
  writeOperationJson(records_, startedAt, false, Error(kArchiveUnfinished), result);
  result.success = true;
  result.summary = "Архив текущей сессии собран";
  const std::string finished = operationJson(startedAt, records_.now(), true, std::nullopt, result);
  const std::string recordName =
      baseName(result.operationDir) + "/operation.json"; // an archive name, "/" by the format

  Result<std::string> archive = packSession(token, records_, {{recordName, finished}});
  if (!archive) {
    result.success = false;
    result.summary.clear();
    event("error", "Не удалось собрать архив сессии: " + archive.error().text(), 0, 0);
    writeOperationJson(records_, startedAt, false, archive.error(), result);
    log.close();
    return {result, archive.error()};
  }
  // Not worth failing a built archive over, as any record; the "unfinished" one then stays.
  (void)writeFileAtomically(joinPath(result.operationDir, "operation.json"), finished);
  result.archive = *archive;
  event("success", "Архив сессии готов: " + *archive, kOperationSteps, kOperationSteps);
  log.close();
  return {result, std::nullopt};
}

} // namespace ordelt
