#include "archive/support_archive.hpp"

#include "archive/pack_session.hpp"
#include "platform/file_system.hpp"
#include "records/operation_json.hpp"
#include "records/recorded_operation.hpp"

namespace ordelt {

namespace {

constexpr const char* kArchiveUnfinished = "сборка архива сессии не завершилась";

} // namespace

ExecuteOutcome createSupportArchive(const CancelToken& token, SessionRecords& records,
                                    const EmitFn& event) {
  OperationResult result;
  result.kind = "support";
  RecordedOperation operation(records, "support", "", records.now());
  result.sessionDir = operation.sessionDir();
  result.operationDir = operation.operationDir();
  if (operation.error()) return {result, operation.error()};

  event("info", "Подготавливаю данные текущей сессии", 1, kOperationSteps);
  event("info", "Добавляю журналы приложения и устройства", 2, kOperationSteps);
  event("info", "Добавляю данные всех операций, включая повторные", 3, kOperationSteps);
  event("info", "Упаковываю сессию в ZIP", 4, kOperationSteps);

  // On disk the record says "unfinished" while the packing runs, so that a packing that never
  // ends (the program killed, the power gone) is not taken for a success later; the archive
  // gets the finished record of its own making in its place, and the disk gets it once the
  // archive is there.
  operation.recordSoFar(Error(kArchiveUnfinished), result);
  result.success = true;
  result.summary = "Архив текущей сессии собран";
  const std::string finished =
      operationJson(operation.startedAt(), records.now(), true, std::nullopt, result);
  const std::string recordName =
      baseName(result.operationDir) + "/operation.json"; // an archive name, "/" by the format

  std::vector<std::string> skipped;
  Result<std::string> archive = packSession(token, records, {{recordName, finished}}, &skipped);
  for (const std::string& name : skipped) {
    event("warning", "Не добавлено в архив: " + name + " — не обычный файл", 4, kOperationSteps);
  }
  if (!archive) {
    result.success = false;
    result.summary.clear();
    event("error", "Не удалось собрать архив сессии: " + archive.error().text(), 0, 0);
    operation.finish(false, archive.error(), result);
    operation.close(event, result);
    return {result, archive.error()};
  }
  // Not worth failing a built archive over, as any record; the "unfinished" one then stays.
  operation.finish(finished);
  result.archive = *archive;
  event("success", "Архив сессии готов: " + *archive, kOperationSteps, kOperationSteps);
  operation.close(event, result);
  return {result, std::nullopt};
}

} // namespace ordelt
