#include "app/app.hpp"

#include "platform/dirs.hpp"
#include "records/analysis.hpp"

namespace ordelt {

std::unique_ptr<App> App::NewApp(const EngineFactory& makeEngine) {
  std::unique_ptr<App> app(new App());
  App* self = app.get();
  auto built =
      makeEngine([self](const std::string& level, const std::string& message, int step, int total) {
        self->emitEvent("operation:log", toJson(OperationEvent{level, message, step, total}));
      });
  if (!built) return app; // nothing is shown now; the page learns it from GetToolInfo
  app->engine_ = std::move(*built);
  app->engine_->followPhases([self](const OperationState& s) { self->setOperationState(s); });
  return app;
}

App::~App() {
  // The monitor's threads call back into this object, so none may outlive it.
  (void)disconnect(false);
  tasks_.wait();
}

void App::startup(std::shared_ptr<ShellContext> context) {
  contextOwner_ = std::move(context);
  ctx_.store(contextOwner_.get(), std::memory_order_release);
  if (!engine_) return;
  if (auto dir = engine_->records().ensureSessionDir(); !dir) {
    logError("failed to create application session: " + dir.error().text());
  }
}

void App::shutdown() {
  updates_.second();
  packing_.second();
  (void)requestStop();     // a refusal simply means there is nothing to stop
  (void)disconnect(false); // the page is going away: nobody to tell
}

Result<std::string> App::requestStop() {
  if (!engine_) return fail("активная операция не найдена");
  Result<std::string> said = engine_->guard().stopWhenCancelable();
  if (said && *said == OperationGuard::kCancelling) {
    emitEvent("operation:state", toJson(OperationState{true, false, "cancel", *said}));
  }
  return said;
}

void App::emitEvent(const std::string& name, const JsonValue& payload) {
  ShellContext* ctx = ctx_.load(std::memory_order_acquire);
  if (ctx == nullptr) return; // before startup there is no page to tell
  ctx->emitEvent(name, payload);
}

void App::logInfo(const std::string& text) {
  if (engine_) engine_->records().logExternal("app", text);
  if (ShellContext* ctx = ctx_.load(std::memory_order_acquire)) ctx->logInfo(text);
}

void App::logError(const std::string& text) {
  if (engine_) engine_->records().logExternal("error", text);
  if (ShellContext* ctx = ctx_.load(std::memory_order_acquire)) ctx->logError(text);
}

Result<FirmwareManifest> App::GetToolInfo() {
  if (!engine_) return fail(kResourcesNotLoaded);
  return engine_->manifest();
}

Result<UpdateInfo> App::CheckForUpdate() {
  return checkForUpdate(updates_.first, httpClient_);
}

Result<std::string> App::DownloadUpdate() {
  // A result the page got earlier may be stale; the release is asked again.
  Result<UpdateInfo> update = checkForUpdate(updates_.first, httpClient_);
  if (!update) return fail(update.error());
  if (!update->available) return fail("новая версия Ordelt Tool не найдена");
  Result<std::string> downloads = downloadsDir();
  if (!downloads) return fail(downloads.error());
  Result<std::string> saved =
      downloadVerifiedUpdate(updates_.first, httpClient_, *downloads, *update);
  if (!saved) return saved;
  // Straight to the page: the update is no device operation and stays out of the session logs.
  emitEvent("operation:log",
            toJson(OperationEvent{"success", "Обновление проверено и сохранено: " + *saved, 0, 0}));
  return saved;
}

Result<OperationSlot> App::beginOperation() {
  auto [token, cancel] = CancelToken::withCancel(rootToken_);
  Result<OperationGuard::Slot> held =
      engine_->guard().take(OperationGuard::Work::kDeviceOperation, cancel);
  if (!held) return fail(held.error());
  emitEvent("operation:state",
            toJson(OperationState{true, true, "prepare", "Подготавливаю операцию"}));
  return OperationSlot{token, std::move(cancel), std::move(*held)};
}

void App::endOperation(OperationSlot& slot) {
  if (slot.cancel) slot.cancel();
  slot.held.release();
  emitEvent("operation:state", toJson(OperationState{}));
}

void App::setOperationState(const OperationState& state) {
  // The engine has followed the phase in its slot already; the page hears it only while a
  // device operation holds the slot.
  if (!engine_ || engine_->guard().holder() != OperationGuard::Work::kDeviceOperation) return;
  emitEvent("operation:state", toJson(state));
}

Status App::cancelOperation() {
  if (!engine_) return Error("активная операция не найдена");
  if (Status refused = engine_->guard().cancel()) return refused;
  emitEvent("operation:state",
            toJson(OperationState{true, false, "cancel", OperationGuard::kCancelling}));
  return std::nullopt;
}

Status App::CancelOperation() {
  return cancelOperation();
}

ExecuteOutcome App::RunOperation(const OperationRequest& request) {
  if (!engine_) return {{}, Error(kResourcesNotLoaded)};
  auto slot = beginOperation();
  if (!slot) return {{}, slot.error()};
  if (Status closeFailed = closeMonitorForWork()) {
    endOperation(*slot);
    return {{}, closeFailed};
  }

  ExecuteOutcome outcome = engine_->execute(slot->held, slot->token, request);
  // execute has cleared the current operation log by now.
  reopenMonitor();
  if (outcome.error) {
    const std::string text = outcome.error->text();
    OperationFailure failure;
    failure.message = text;
    failure.analysis = analyzeOperationError(outcome.error);
    failure.sessionDir = outcome.result.sessionDir;
    failure.operationDir = outcome.result.operationDir;
    // The user's own stop is no fault to send to the developer.
    failure.canArchive =
        !outcome.error->is(ErrorKind::kCancelled) && !outcome.result.sessionDir.empty();
    emitEvent("operation:failed", toJson(failure));
    emitEvent("operation:done", JsonObject{{"message", text}, {"success", false}});
    endOperation(*slot);
    return outcome;
  }
  emitEvent("operation:done", toJson(outcome.result));
  endOperation(*slot);
  return outcome;
}

} // namespace ordelt
