/*
 * Carries a device operation from request to recorded outcome: diagnosis, erase, flash or startup
 * check. The public execute takes the guard's slot, the second one puts the time limit on the
 * token, and executeOperation validates, opens the records, claims the port and branches by kind.
 * Control then returns to execute, which settles the final error and closes the records. Steps
 * report through phase and event, which write to the shared records_ before telling the listeners.
 * The support archive takes a slot of the same guard, while selfTest takes none.
 */
#include "engine/engine.hpp"

#include "archive/support_archive.hpp"
#include "core/duration.hpp"
#include "core/text.hpp"
#include "device/diagnose.hpp"
#include "device/esptool_resources.hpp"
#include "device/esptool_runner.hpp"
#include "device/port_claim.hpp"
#include "device/probe.hpp"
#include "device/readback.hpp"
#include "device/slower_rate_retry.hpp"
#include "device/startup_check.hpp"
#include "downloads/firmware_download.hpp"
#include "platform/build_info.hpp"
#include "platform/child_lifetime.hpp"
#include "platform/file_system.hpp"
#include "records/time_stamp.hpp"

#include <cstdlib>

namespace ordelt {

namespace {

// Whatever is neither "diagnose" nor "erase" gets the flash text. A "startup" operation does not
// come here: its summary is the one checkStartup returns.
const char* successSummary(const std::string& kind, bool dryRun) {
  if (kind == "diagnose") {
    return dryRun ? "DRY RUN: сценарий диагностики завершен без обращения к устройству"
                  : "Диагностика завершена";
  }
  if (kind == "erase") {
    return dryRun ? "DRY RUN: сценарий стирания завершен без обращения к устройству"
                  : "Flash полностью очищена";
  }
  return dryRun ? "DRY RUN: сценарий прошивки и сверки завершен без обращения к устройству"
                : "Прошивка записана, проверена чтением и успешно запущена";
}

// Compares exactly, so the kind must already be trimmed and in lower case. A kind added here also
// needs its own branch in executeOperation, because what passes all the branches there is flashed.
bool isKnownKind(const std::string& kind) {
  return kind == "diagnose" || kind == "erase" || kind == "flash" || kind == "startup";
}

// Removes a directory tree when the step that made it ends, whatever the way out.
class RemoveTreeOnExit {
 public:
  explicit RemoveTreeOnExit(std::string path) : path_(std::move(path)) {}
  // A copy would remove the tree in its own destructor while the first object's owner still works
  // in it.
  RemoveTreeOnExit(const RemoveTreeOnExit&) = delete;
  RemoveTreeOnExit& operator=(const RemoveTreeOnExit&) = delete;
  ~RemoveTreeOnExit() { removeTree(path_); }

 private:
  std::string path_;
};

} // namespace

// Loads the manifest only when the caller supplied none, and puts it back into the options, where
// the constructor picks it up. A manifest that cannot be loaded therefore fails here, before an
// engine exists.
Result<std::unique_ptr<operationEngine>> operationEngine::create(EngineOptions options) {
  if (!options.manifest) {
    auto loaded = loadManifestFrom(options.resources);
    if (!loaded) return fail(loaded.error());
    options.manifest = std::move(*loaded);
  }
  return std::make_unique<operationEngine>(std::move(options));
}

// Members are initialised in the order the class declares them, whatever the order written here:
// options_ must be declared before the other three, and manifest_ before records_, which takes its
// version. Without a manifest in the options the engine gets an empty one; create does not let
// that happen.
operationEngine::operationEngine(EngineOptions options)
    : options_(std::move(options)), manifest_(options_.manifest.value_or(FirmwareManifest{})),
      downloads_(options_.downloadLimit),
      records_(RecordsOptions{options_.sessionRoot, options_.now, manifest_.firmwareVersion}) {}

Result<std::unique_ptr<operationEngine>> newOperationEngine(EmitFn emit) {
  EngineOptions options;
  options.emit = std::move(emit);
  return operationEngine::create(std::move(options));
}

// Replaces the previous listener; an empty function ends the reports, as phase tests for one.
void operationEngine::followPhases(StateFn state) {
  state_ = std::move(state);
}

// The guard learns the new state before the listener does, so a listener that reacts at once does
// not run ahead of the guard's view of whether the operation can be cancelled.
void operationEngine::phase(const std::string& name, const std::string& message, bool cancelable) {
  records_.logExternal("phase", message);
  const OperationState state{true, cancelable, name, message};
  (void)guard_.follow(state);
  if (state_) state_(state);
}

void operationEngine::event(const std::string& level, const std::string& message, int step,
                            int total) {
  // A refused tool line reaches neither the records nor the emit callback. Other levels are not
  // counted against the limit.
  if (level == "tool" && !admitToolLine(message)) return;
  records_.logExternal(level, message);
  if (options_.emit) options_.emit(level, message, step, total);
}

namespace {

// "16 МиБ", or "4 КиБ" for a size that is no whole number of mebibytes.
std::string sizeText(std::uint64_t bytes) {
  // 16777216 bytes divide evenly and give 16 МиБ, while 1572864 give 1536 КиБ. The kibibyte
  // division drops the remainder, so 1500 bytes read as 1 КиБ.
  constexpr std::uint64_t kMiB = 1024 * 1024;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " МиБ";
  return std::to_string(bytes / 1024) + " КиБ";
}

} // namespace

bool operationEngine::admitToolLine(const std::string& line) {
  // An esptool (or whatever stands in its place) that prints without end would otherwise fill
  // the disk with the session's logs long before the operation's limit ends it.
  const std::uint64_t logged = toolLogBytes_ += line.size() + 1;
  // The sum already includes this line, with one byte added so that empty lines count too. With a
  // limit of 10, lines of four characters cost 5 each: the second reaches 10 and is admitted, the
  // third makes 15 and is dropped.
  if (logged <= options_.toolLogLimit) return true;
  // The exchange lets only the first refused line of an operation raise the warning. The warning
  // has a level other than "tool", so event does not call back into this method.
  if (!toolLogCut_.exchange(true)) {
    event("warning",
          "Вывод esptool за операцию превысил " + sizeText(options_.toolLogLimit) +
              ", дальнейшие строки не записаны в журнал",
          0, 0);
  }
  return false;
}

// The sink captures this engine by pointer, so it must not be called after the engine is gone.
// Steps log through it rather than through options_.emit, which keeps their lines in the records
// and under the tool limit.
EmitFn operationEngine::eventSink() {
  return [this](const std::string& level, const std::string& message, int step, int total) {
    event(level, message, step, total);
  };
}

Status operationEngine::selfTest(const CancelToken& token) {
  auto rootPath = prepareResourceRoot(options_.resources);
  if (!rootPath) return rootPath.error();
  // Stands directly after the preparation, so the returns below, failed or not, remove the
  // unpacked tree.
  RemoveTreeOnExit cleanup(*rootPath);
  auto toolPath = findEsptool(false, options_.esptoolPath, *rootPath);
  if (!toolPath) return toolPath.error();
  if (Status err = validateFirmwareManifest(manifest_)) return err;
  return checkEsptoolCommands(token, options_.run, *toolPath);
}

DeviceOperation operationEngine::deviceOperation(const std::string& toolPath, bool dryRun,
                                                 const std::string& port,
                                                 const std::string& operationDir) {
  const EmitFn toLog = eventSink();
  return DeviceOperation{
      EsptoolRunner(options_.run, toLog, toolPath, dryRun),
      port,
      operationDir,
      manifest_.firmwareVersion,
      options_.now,
      toLog,
      DeviceSettings{options_.openPort, options_.verifyLimit, options_.diagnoseCaptureTime,
                     options_.startupCaptureTime},
  };
}

// Serves both the "startup" kind and the last step of a flash. It works on a copy of soFar, so a
// failed check hands back the earlier steps' result unchanged, writeComplete included.
ExecuteOutcome operationEngine::startupCheck(const CancelToken& token,
                                             const OperationRequest& request,
                                             const OperationResult& soFar) {
  phase("startup", "Проверяю запуск контроллера", true);
  const DeviceOperation operation =
      deviceOperation("", request.dryRun, request.device, soFar.operationDir);
  // The flag says whether the check follows a write made by the same operation. The comparison
  // relies on the normalized request, not the caller's spelling of the kind.
  Result<std::string> summary = checkStartup(token, operation, request.kind == "flash");
  if (!summary) return {soFar, summary.error()};
  OperationResult passed = soFar;
  passed.success = true;
  passed.summary = std::move(*summary);
  return {passed, std::nullopt};
}

ExecuteOutcome operationEngine::createSupportArchive(const CancelToken& token) {
  // The slot lives until the return, so it is held while the archive is written. The null argument
  // means the guard gets no cancel function for this work.
  Result<OperationGuard::Slot> slot = guard_.take(OperationGuard::Work::kSupportArchive, nullptr);
  if (!slot) {
    OperationResult result;
    result.kind = "support";
    return {result, slot.error()};
  }
  // The qualification is required: unqualified, the name would find this member function instead
  // of the free one.
  return ordelt::createSupportArchive(token, records_, eventSink());
}

ExecuteOutcome operationEngine::execute(const CancelToken& token, const OperationRequest& request) {
  // The guard receives the cancel function of a derived token, so a cancel through the guard
  // reaches this operation without touching the caller's own token.
  auto [held, cancel] = CancelToken::withCancel(token);
  Result<OperationGuard::Slot> slot =
      guard_.take(OperationGuard::Work::kDeviceOperation, std::move(cancel));
  if (!slot) return {{}, slot.error()};
  return execute(*slot, held, request);
}

ExecuteOutcome operationEngine::execute(const OperationGuard::Slot& slot, const CancelToken& token,
                                        const OperationRequest& request) {
  // A slot of another engine holds nothing here.
  if (!slot.heldOn(guard_)) return execute(token, request);
  // A zero or negative limit does not mean unlimited: it falls back to 15 minutes.
  const std::chrono::nanoseconds limit = options_.operationLimit > std::chrono::nanoseconds::zero()
                                             ? options_.operationLimit
                                             : std::chrono::minutes(15);
  auto [opToken, release] = CancelToken::withTimeout(token, limit);
  const WallClock::time_point startedAt = records_.now();

  // Lives here, not in executeOperation, so the records can be finished after the token has had
  // its say. It stays empty when the request is refused before recording starts, and then there is
  // nothing to finish or close.
  std::optional<RecordedOperation> recorded;
  ExecuteOutcome outcome = executeOperation(opToken, request, startedAt, recorded);

  // The token decides over whatever the steps returned: a step that happened to finish
  // cleanly after the limit passed must not turn a timed-out operation into a success.
  if (opToken.expired()) {
    // Expiry is tested before cancellation, so when both hold the time limit is the reported
    // cause.
    outcome.error =
        Error("операция превысила общий таймаут " + formatDurationRU(limit), ErrorKind::kExpired);
  } else if (opToken.cancelled()) {
    outcome.error = Error("операция отменена пользователем", ErrorKind::kCancelled);
    if (outcome.result.writeComplete) {
      event("warning", "Запись firmware завершена полностью, операция остановлена после неё", 0, 0);
    }
  }

  if (outcome.error) {
    // Needed because a step may already have set success before the token overruled it.
    outcome.result.success = false;
    event("error", "Операция завершилась ошибкой: " + outcome.error->text(), 0, 0);
  }
  // Must follow the token check above, so that the records are given the same error the caller
  // receives.
  if (recorded) recorded->finish(!outcome.error, outcome.error, outcome.result);
  phase("finish", "Завершаю операцию", false);
  if (recorded) recorded->close(eventSink(), outcome.result);
  release();
  return outcome;
}

ExecuteOutcome operationEngine::executeOperation(const CancelToken& token,
                                                 const OperationRequest& request,
                                                 WallClock::time_point startedAt,
                                                 std::optional<RecordedOperation>& recorded) {
  phase("prepare", "Подготавливаю операцию", true);
  const std::string kind = toLowerUnicode(trimSpace(request.kind));
  const std::string port = normalizePortForOS(buildOperatingSystem(), request.device);
  if (port.empty()) return {{}, Error("выберите последовательный порт", ErrorKind::kPortMissing)};
  if (!isKnownKind(kind)) return {{}, Error("неизвестная операция " + quote(kind))};
  // The kind is forgiving but the confirmation is not: " Erase " is accepted as "erase", while a
  // confirmation of "erase" is refused. A dry run needs the confirmation as well.
  if (kind == "erase" && request.confirmation != "ERASE") {
    return {{}, Error("операция стирания не подтверждена")};
  }
  if (kind == "flash" && request.confirmation != "FLASH") {
    return {{}, Error("операция прошивки не подтверждена")};
  }

  // Fills the caller's optional even when opening the records fails, so execute still finishes and
  // closes it. The checks above come first so that a refused request creates no recorded
  // operation.
  const RecordedOperation& operation = recorded.emplace(records_, kind, port, startedAt);
  if (operation.error()) return {{}, operation.error()};

  OperationResult result;
  result.kind = kind;
  result.device = port;
  result.sessionDir = operation.sessionDir();
  result.operationDir = operation.operationDir();
  // The counters belong to the engine, which can run several operations; without the reset a later
  // one would start with its predecessor's output counted.
  toolLogBytes_ = 0;
  toolLogCut_ = false;
  event("info", "Сессия: " + operation.sessionDir(), 1, kOperationSteps);
  event("info", "Операция: " + operation.operationDir(), 1, kOperationSteps);

  // Held to the operation's end: no other run opens the port between two of its commands. A
  // dry run opens no port.
  PortClaim claim;
  if (!request.dryRun) {
    Result<std::string> claimDir = records_.portClaimDir();
    if (!claimDir) return {result, claimDir.error()};
    Result<PortClaim> claimed =
        claimPort(*claimDir, port, portClaimPurpose(kind), logTimeStamp(records_.now()));
    if (!claimed) return {result, claimed.error()};
    claim = std::move(*claimed);
  }

  Result<std::string> rootDir = prepareResourceRoot(options_.resources);
  if (!rootDir) return {result, rootDir.error()};
  // Declared after the claim and so destroyed before it: the resource tree is gone by the time the
  // port is released.
  RemoveTreeOnExit removeRoot(*rootDir);

  Result<std::string> toolPath = findEsptool(request.dryRun, options_.esptoolPath, *rootDir);
  if (!toolPath) return {result, toolPath.error()};

  const OperationRequest normalized{kind, port, request.confirmation, request.dryRun};
  // Leaves before the probe, so the result of a startup check has no target.
  if (kind == "startup") return startupCheck(token, normalized, result);
  const DeviceOperation device =
      deviceOperation(*toolPath, request.dryRun, port, result.operationDir);

  phase("probe", "Определяю контроллер", true);
  Result<FirmwareTarget> target = probeDevice(token, device, manifest_.targets);
  if (!target) return {result, target.error()};
  result.target = target->id;

  if (kind == "diagnose") {
    phase("diagnose", "Выполняю диагностику", true);
    if (Status failed = diagnose(token, device, *target)) {
      return {result, failed};
    }
    result.success = true;
    result.summary = successSummary(kind, request.dryRun);
    event("success", result.summary, kOperationSteps, kOperationSteps);
    return {result, std::nullopt};
  }

  if (kind == "erase") {
    event("warning", "Стирание flash подтверждено", 3, kOperationSteps);
    phase("erase", "Стираю flash — отмена временно недоступна", false);
    // A cancel accepted just before the phase turned non-cancelable must still stop us here;
    // once esptool runs, only the overall limit can end the erase.
    if (Status ended = token.err()) return {result, ended};
    event("warning", "Стираю flash", 4, kOperationSteps);
    // An erase cut short leaves a device that does not start: it ends only by its own end or
    // the overall limit, not by the end of this program.
    const ChildrenOutliveProgram uncut;
    CommandOutput erased =
        device.esptool.invoke(token, {"--chip", target->chip, "--port", port, "erase_flash"});
    if (erased.error) return {result, erased.error};
    result.success = true;
    result.summary = successSummary(kind, request.dryRun);
    event("success", result.summary, kOperationSteps, kOperationSteps);
    return {result, std::nullopt};
  }

  // flash
  const std::string firmwareFolder = joinPath(result.operationDir, "firmware");
  // Either branch below must fill in the image paths, which both the write and the read-back take
  // from here.
  FirmwareTarget withPaths;
  if (!request.dryRun) {
    phase("download", "Загружаю и проверяю firmware", true);
    event("info", "Загружаю firmware из GitHub Release", 3, kOperationSteps);
    const EmitFn toLog = eventSink();
    Result<FirmwareTarget> downloaded = downloadTargetFirmware(
        token, downloads_, {manifest_.firmwareRepository, manifest_.firmwareVersion},
        firmwareFolder, *target, toLog);
    if (!downloaded) return {result, downloaded.error()};
    // Checks the files on disk once more while the flash is still untouched, so a changed image
    // stops the operation before anything is written.
    if (Status changed = verifyTargetFiles(token, *downloaded)) {
      return {result,
              Error::wrap("проверка загруженной firmware: ", *changed, "; прошивка остановлена")};
    }
    event("success", "Размеры и SHA-256 загруженных образов проверены", 3, kOperationSteps);
    withPaths = std::move(*downloaded);
  } else {
    withPaths = dryRunTarget(firmwareFolder, *target);
  }

  phase("write", "Записываю firmware — отмена временно недоступна", false);
  // Last point at which a cancel leaves the old flash content in place. The test comes after the
  // phase change, so a cancel accepted just before it is still seen.
  if (Status ended = token.err()) return {result, ended};
  event("info", "Записываю firmware во flash", 4, kOperationSteps);
  // One rate for the write and the read-back; a link failure lowers it for both.
  TransferRate rate =
      chooseTransferRate(std::getenv("ESPTOOL_BAUD"), std::getenv("ORDELT_FLASH_BAUD"));
  if (const std::string warning = rate.settingWarning(); !warning.empty()) {
    event("warning", warning, 4, kOperationSteps);
  }
  event("info", rate.description(), 4, kOperationSteps);
  result.flashBaud = rate.baud;
  // The write and a retry at 115200 both stay inside the non-cancellable phase, and outlive
  // this program if it is ended meanwhile, as the erase does.
  CommandOutput written = [&] {
    // The lambda limits this object's life to the write and its retry; the read-back runs without
    // it.
    const ChildrenOutliveProgram uncut;
    return runTransfer(token, device, writeArguments(port, withPaths), rate, nullptr);
  }();
  // The transfer may have lowered the rate, so it is copied again, before the error test: a write
  // that fell back to 115200 and still failed reports 115200.
  result.flashBaud = rate.baud;
  if (written.error) return {result, written.error};
  // Set only after a write without error; execute uses it to tell a user who cancels during the
  // later steps that the firmware is already complete.
  result.writeComplete = true;

  phase("verify", "Сверяю записанные области flash", true);
  event("info", "Запись завершена, читаю flash обратно", 4, kOperationSteps);
  Status mismatch = verifyReadback(token, device, withPaths, rate);
  result.flashBaud = rate.baud;
  if (mismatch) return {result, mismatch};

  ExecuteOutcome started = startupCheck(token, normalized, result);
  if (started.error) return {result, started.error};
  // Replaces the startup check's own summary, since success here covers the write and the
  // read-back too.
  started.result.summary = successSummary(kind, request.dryRun);
  return started;
}

} // namespace ordelt
