// What the run button starts besides the monitor: device operations, the support archive and
// the cancellation of a running operation; the support panel's button; and the operation events
// that the application sends while a run goes on.

import { catalogue, stepCount } from "./catalogue.js";

export const fallbackAnalysis =
  "Причина не распознана автоматически. Соберите архив с полным журналом сессии для разработчика.";

export const detectedPrefix = "Обнаружен ";

// Whether a run's failure is the user's own stop rather than a fault: the program says so by the
// error's kind, whatever its text.
export function isCancellation(error, cancelRequested) {
  return cancelRequested || error?.kind === "cancelled";
}

export function createRuns({ doc, bridge, views, controller }) {
  const { state } = controller;
  const byId = (id) => doc.getElementById(id);
  const el = {
    run: byId("run-operation"),
    logCaption: byId("log-caption"),
    supportAction: byId("support-action"),
    supportPath: byId("support-path"),
    supportDescription: byId("support-description"),
    support: byId("support-panel"),
  };

  const runs = {};

  runs.runOperation = async (operation) => {
    const entry = catalogue[operation];
    const steps = stepCount(entry);
    state.busy = true;
    state.cancelable = true;
    state.cancelRequested = false;
    views.hideSupport();
    views.estimateStart(operation);
    views.setDisconnectBanner(true);
    controller.refreshControls();
    controller.setStatus(entry.title + "…", "working");
    views.showProgress(entry.title, 0, steps, "working");
    el.logCaption.textContent = "Операция выполняется — не отключайте устройство";
    views.clearSteps();
    try {
      const result = await bridge.call("RunOperation", {
        kind: operation,
        device: controller.selectedPortName(),
        confirmation: entry.confirmation || "",
        dryRun: false,
      });
      const summary = (result && result.summary) || "";
      controller.logAppend(summary, "success");
      if (result && result.archive) {
        controller.logAppend("Архив: " + result.archive, "success");
        if (views.supportHidden()) views.readySupport({ path: result.archive });
      }
      controller.setStatus("Операция завершена", "connected");
      views.showProgress(summary, steps, steps, "success");
      views.markAllDone();
    } catch (error) {
      const cancelled = isCancellation(error, state.cancelRequested);
      controller.logAppend(error.message, cancelled ? "warning" : "error");
      if (cancelled) {
        controller.setStatus("Операция отменена", "idle");
        views.showProgress("Операция безопасно отменена", 0, steps, "idle");
      } else {
        controller.setStatus("Операция не выполнена", "error");
        views.showProgress("Операция не выполнена", 0, steps, "error");
      }
      views.endCurrentStep(!cancelled);
      // The application's own offer, sent before the call returned, wins over this one.
      if (!cancelled && views.supportHidden()) {
        views.offerSupport({ canArchive: true, analysis: fallbackAnalysis, operationDir: "" });
      }
    } finally {
      state.busy = false;
      state.cancelable = false;
      state.cancelRequested = false;
      views.estimateStop();
      views.setDisconnectBanner(false);
      el.logCaption.textContent = "Команды и ответы устройства";
      controller.refreshControls();
    }
  };

  runs.runSupportArchive = async () => {
    const entry = catalogue.support;
    const steps = stepCount(entry);
    state.busy = true;
    state.cancelable = false;
    state.cancelRequested = false;
    views.hideSupport();
    views.estimateStart("support");
    views.estimatePhase("support", "archive");
    controller.refreshControls();
    controller.setStatus("Собираю архив сессии…", "working");
    views.showProgress(entry.title, 0, steps, "working");
    views.clearSteps();
    try {
      const archive = await bridge.call("CreateSupportArchive");
      controller.logAppend("Архив для разработчика: " + archive.path, "success");
      views.readySupport(archive);
      controller.setStatus("Архив сессии готов", "connected");
      views.showProgress("Архив текущей сессии собран", steps, steps, "success");
      views.markAllDone();
    } catch (error) {
      controller.logAppend(error.message, "error");
      controller.setStatus("Архив не собран", "error");
      views.showProgress("Не удалось собрать архив сессии", 0, steps, "error");
      views.offerSupport({ canArchive: true, analysis: error.message, operationDir: "" });
    } finally {
      state.busy = false;
      views.estimateStop();
      controller.refreshControls();
    }
  };

  runs.cancel = async () => {
    if (!state.busy || !state.cancelable) return;
    state.cancelRequested = true;
    state.cancelable = false;
    controller.refreshControls();
    controller.setStatus("Отменяю операцию…", "working");
    try {
      await bridge.call("CancelOperation");
    } catch (error) {
      state.cancelRequested = false;
      controller.logAppend(error.message, "warning");
      controller.setStatus("Операция продолжается", "working");
    }
  };

  runs.onRunPressed = () => {
    if (state.busy) {
      runs.cancel();
      return;
    }
    const operation = views.currentOperation();
    const entry = catalogue[operation];
    if (operation === "monitor") {
      controller.toggleMonitor();
      return;
    }
    if (!entry.needsPort) {
      runs.runSupportArchive();
      return;
    }
    if (!entry.safety) {
      runs.runOperation(operation);
      return;
    }
    views.openSafetyDialog(operation, controller.selectedPort(), controller.selectedPortName());
  };

  runs.onSupportAction = async () => {
    const button = el.supportAction;
    button.disabled = true;
    if (button.dataset.action === "open") {
      try {
        await bridge.call("RevealArchive", el.supportPath.textContent);
      } catch (error) {
        el.supportDescription.textContent = error.message;
        el.support.dataset.state = "warning";
      } finally {
        button.disabled = false;
      }
      return;
    }
    button.textContent = "Собираю архив…";
    try {
      const archive = await bridge.call("CreateSupportArchive");
      controller.logAppend("Архив для разработчика: " + archive.path, "success");
      views.readySupport(archive);
    } catch (error) {
      el.supportDescription.textContent = error.message;
      el.support.dataset.state = "error";
      button.disabled = false;
      button.textContent = "Повторить сбор архива";
    }
  };

  // --- operation events ---

  runs.onOperationLog = (event) => {
    const message = String(event.message ?? "");
    controller.logAppend(message, event.level || "info");
    if (message.startsWith(detectedPrefix)) {
      controller.showDetectedTarget(message.slice(detectedPrefix.length));
    }
    const step = Number(event.step) || 0;
    if (step > 0) {
      views.markProgress(step, { keepFailed: true });
      const total = Number(event.total) || stepCount(views.currentEntry());
      views.showProgress(message, step, total, "working");
    }
  };

  runs.onOperationState = (operationState) => {
    if (!operationState || operationState.active !== true) return;
    state.cancelable = operationState.cancelable === true;
    const operation = views.currentOperation();
    views.estimatePhase(operation, operationState.phase);
    if (operation !== "support") {
      views.setDisconnectBanner(true);
      controller.setStatus(operationState.message || catalogue[operation].title, "working");
    }
    controller.refreshControls();
  };

  runs.onOperationFailed = (failure) => {
    views.offerSupport(failure);
  };

  runs.onArchiveReady = (archive) => {
    views.readySupport(archive);
  };

  runs.subscribe = () => {
    bridge.on("operation:log", runs.onOperationLog);
    bridge.on("operation:state", runs.onOperationState);
    bridge.on("operation:failed", runs.onOperationFailed);
    bridge.on("archive:ready", runs.onArchiveReady);
    el.run.addEventListener("click", runs.onRunPressed);
    el.supportAction.addEventListener("click", () => runs.onSupportAction());
    views.onConfirm = (operation) => runs.runOperation(operation);
  };

  return runs;
}
