// What the page shows for the operations: the panel of the current operation, its step line,
// the progress dock with the remaining-time estimate, the disconnect banner, the support panel and
// the safety dialog. Nothing here talks to the application; the controller decides when.

import { catalogue, expectedSeconds } from "./catalogue.js";

const stepMarks = ["done", "current", "failed"];

// A duration of `seconds` as the dock shows it: "0 с", "1 мин", "1 мин 1 с". Parts of a second
// count as a whole one, so a countdown never shows zero while time remains.
export function formatDuration(seconds) {
  const n = Math.max(0, Math.ceil(Number(seconds) || 0));
  const minutes = Math.floor(n / 60);
  const rest = n % 60;
  if (minutes === 0) return rest + " с";
  if (rest === 0) return minutes + " мин";
  return minutes + " мин " + rest + " с";
}

export function percentText(value, maximum) {
  if (!(maximum > 0)) return "0%";
  return Math.round((value / maximum) * 100) + "%";
}

// The text beside the bar: a percentage while working, a word when idle or failed.
export function progressValueText(value, maximum, state) {
  if (value === null) return "ВЫПОЛНЯЕТСЯ";
  if (state === "idle") return "ГОТОВО";
  if (state === "error") return "ОШИБКА";
  return percentText(value, maximum);
}

export function remainingText(secondsLeft) {
  return secondsLeft > 0 ? "≈ осталось " + formatDuration(secondsLeft) : "≈ завершаем";
}

// What the dialog says about the chosen port.
export function deviceDescription(port) {
  if (!port) return "Сведения об устройстве не найдены";
  return [port.description, port.hardwareId, port.recognition].filter((part) => part).join(" · ");
}

export function createViews(doc, clock = { now: () => Date.now() }) {
  const byId = (id) => doc.getElementById(id);
  const el = {
    shell: byId("app-shell"),
    banner: byId("disconnect-warning"),
    kicker: byId("operation-kicker"),
    title: byId("operation-title"),
    description: byId("operation-description"),
    steps: byId("operation-steps"),
    run: byId("run-operation"),
    note: byId("operation-note"),
    progressLabel: byId("progress-label"),
    progressValue: byId("progress-value"),
    progress: byId("operation-progress"),
    remaining: byId("remaining-time"),
    support: byId("support-panel"),
    supportKicker: byId("support-kicker"),
    supportTitle: byId("support-title"),
    supportDescription: byId("support-description"),
    supportPath: byId("support-path"),
    supportAction: byId("support-action"),
    dialog: byId("safety-dialog"),
    safetyKicker: byId("safety-kicker"),
    safetyTitle: byId("safety-title"),
    safetyDescription: byId("safety-description"),
    safetyDevice: byId("safety-device"),
    safetyDeviceName: byId("safety-device-name"),
    safetyDeviceDescription: byId("safety-device-description"),
    safetyTargetNote: byId("safety-target-note"),
    safetyConsequences: byId("safety-consequences"),
    safetyCancel: byId("safety-cancel"),
    safetyConfirm: byId("safety-confirm"),
  };
  const tabs = [...doc.querySelectorAll(".operation-tab")];

  const views = {
    // Set by the controller.
    onRefreshControls: () => {},
    onConfirm: () => {},
  };

  let current = "diagnose";
  views.currentOperation = () => current;
  views.currentEntry = () => catalogue[current];

  views.switchView = (operation) => {
    const entry = catalogue[operation];
    if (!entry) return;
    views.hideSupport();
    current = operation;
    for (const tab of tabs) {
      const active = tab.dataset.operation === operation;
      tab.classList.toggle("active", active);
      if (active) tab.setAttribute("aria-current", "true");
      else tab.removeAttribute("aria-current");
    }
    el.kicker.textContent = entry.kicker;
    el.title.textContent = entry.title;
    el.description.textContent = entry.description;
    el.run.textContent = entry.runText;
    el.note.textContent = entry.note;
    el.run.classList.toggle("danger", entry.danger);
    el.steps.replaceChildren(
      ...entry.steps.map((name, index) => {
        const item = doc.createElement("li");
        const number = doc.createElement("b");
        number.textContent = String(index + 1);
        const label = doc.createElement("span");
        label.textContent = name;
        item.append(number, label);
        return item;
      }),
    );
    views.onRefreshControls();
  };

  // --- step line ---

  const stepItems = () => [...el.steps.children];

  // Step n becomes current and the ones before it done; 6 marks all five done. The application's
  // own step reports leave failed marks alone (keepFailed).
  views.markProgress = (n, { keepFailed = false } = {}) => {
    stepItems().forEach((item, i) => {
      item.classList.toggle("done", i < n - 1);
      item.classList.toggle("current", i === n - 1);
      if (!keepFailed) item.classList.remove("failed");
    });
  };
  views.markFailure = (n) => {
    stepItems().forEach((item, i) => {
      item.classList.remove("done", "current");
      item.classList.toggle("failed", i === n - 1);
    });
  };
  views.clearSteps = () => {
    for (const item of stepItems()) item.classList.remove(...stepMarks);
  };
  views.markAllDone = () => {
    for (const item of stepItems()) {
      item.classList.remove("current", "failed");
      item.classList.add("done");
    }
  };
  // A run that ended early: the step it was on stops being current and, unless the user
  // cancelled, shows as failed. The other steps keep their marks.
  views.endCurrentStep = (failed) => {
    const item = stepItems().find((candidate) => candidate.classList.contains("current"));
    if (!item) return;
    item.classList.remove("current");
    if (failed) item.classList.add("failed");
  };

  // --- progress dock ---

  // A null value makes the bar indeterminate; an omitted one is 0.
  views.showProgress = (label, value = 0, maximum = 1, state = "idle") => {
    el.progressLabel.textContent = label;
    el.progress.dataset.state = state;
    el.progress.max = maximum;
    if (value === null) el.progress.removeAttribute("value");
    else el.progress.value = value;
    el.progressValue.textContent = progressValueText(value, maximum, state);
  };

  // --- remaining-time estimate ---

  let startedAt = null;
  let expectedEnd = null;
  let timer = null;

  function refreshEstimate() {
    if (expectedEnd === null) return;
    el.remaining.textContent = remainingText((expectedEnd - clock.now()) / 1000);
  }

  views.estimateStart = (operation) => {
    startedAt = clock.now();
    expectedEnd = null;
    el.remaining.hidden = false;
    views.estimatePhase(operation, "prepare");
    if (timer !== null) clearInterval(timer);
    timer = setInterval(refreshEstimate, 1000);
  };
  views.estimatePhase = (operation, phase) => {
    const seconds = expectedSeconds(operation, phase);
    if (!seconds) return;
    expectedEnd = clock.now() + seconds * 1000;
    refreshEstimate();
  };
  views.estimateStop = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
    expectedEnd = null;
    if (startedAt !== null) {
      el.remaining.hidden = false;
      el.remaining.textContent = "заняло " + formatDuration((clock.now() - startedAt) / 1000);
      startedAt = null;
    }
  };
  views.hideRemaining = () => {
    el.remaining.hidden = true;
  };

  // --- disconnect banner ---

  views.setDisconnectBanner = (on) => {
    el.shell.classList.toggle("operation-active", on);
    el.banner.setAttribute("aria-hidden", on ? "false" : "true");
  };

  // --- support panel ---

  views.supportHidden = () => el.support.hidden;

  views.hideSupport = () => {
    el.support.hidden = true;
    el.support.dataset.state = "";
    el.supportPath.hidden = true;
    el.supportPath.textContent = "";
  };

  // The panel sits below the run button; in a short window it would open out of sight.
  function showSupportAction(action, text) {
    el.supportAction.hidden = false;
    el.supportAction.disabled = false;
    el.supportAction.dataset.action = action;
    el.supportAction.textContent = text;
    el.support.scrollIntoView({ block: "nearest" });
  }

  views.offerSupport = (failure) => {
    if (!failure || failure.canArchive !== true) return;
    el.support.hidden = false;
    el.support.dataset.state = "error";
    el.supportKicker.textContent = "Обнаружена ошибка";
    el.supportTitle.textContent = "Подготовить данные для разработчика?";
    el.supportDescription.textContent =
      failure.analysis || "Соберите архив с полным журналом текущей сессии.";
    el.supportPath.textContent = failure.operationDir || "";
    el.supportPath.hidden = !failure.operationDir;
    showSupportAction("create", "Собрать архив для разработчика");
  };

  views.readySupport = (archive) => {
    const openError = (archive && archive.openError) || "";
    el.support.hidden = false;
    el.support.dataset.state = openError ? "warning" : "success";
    el.supportKicker.textContent = "Архив поддержки";
    el.supportTitle.textContent = "Архив сессии готов";
    el.supportDescription.textContent = openError
      ? "Архив сохранен, но Проводник не открылся: " + openError
      : "Проводник открыт. Передайте этот ZIP-файл разработчику.";
    el.supportPath.textContent = (archive && archive.path) || "";
    el.supportPath.hidden = false;
    showSupportAction("open", "Показать архив");
  };

  // --- safety dialog ---

  let pending = null;
  let stage = "initial";
  let dialogPort = null;
  let dialogPortName = "";

  function fillDeviceBox() {
    el.safetyDevice.classList.toggle("known-device", !!dialogPort && dialogPort.recognized === true);
    el.safetyDevice.classList.toggle("unknown-device", !!dialogPort && dialogPort.recognized !== true);
    el.safetyDeviceName.textContent = dialogPort ? dialogPort.device : dialogPortName;
    el.safetyDeviceDescription.textContent = deviceDescription(dialogPort);
  }

  function fillConsequences(lines) {
    el.safetyConsequences.replaceChildren(
      ...lines.map((line) => {
        const item = doc.createElement("li");
        item.textContent = line;
        return item;
      }),
    );
  }

  function showDialog() {
    if (!el.dialog.open) el.dialog.showModal();
    el.safetyCancel.focus();
  }

  function closeDialog() {
    if (el.dialog.open) el.dialog.close();
  }

  views.openSafetyDialog = (operation, port, portName) => {
    const entry = catalogue[operation];
    if (!entry || !entry.safety) return;
    pending = operation;
    stage = "initial";
    dialogPort = port || null;
    dialogPortName = portName || "";
    el.dialog.classList.remove("critical-warning");
    el.safetyKicker.textContent = entry.safety.kicker;
    el.safetyTitle.textContent = entry.safety.title;
    el.safetyDescription.textContent = entry.safety.description;
    fillConsequences(entry.safety.consequences);
    el.safetyTargetNote.textContent =
      "ESP32 DEVKIT1 или ESP32-S3 определится автоматически через chip_id и размер flash после подтверждения.";
    el.safetyConfirm.textContent = entry.safety.confirmText;
    el.safetyConfirm.classList.add("danger");
    el.dialog.classList.toggle("destructive", entry.danger);
    fillDeviceBox();
    showDialog();
  };

  function enterUnknownDeviceStage() {
    stage = "unknown-device";
    el.dialog.classList.add("critical-warning", "destructive");
    el.safetyKicker.textContent = "Порт не распознан";
    el.safetyTitle.textContent = "Все равно продолжить?";
    el.safetyDescription.textContent =
      "Кажется, " +
      dialogPort.device +
      " — " +
      dialogPort.description +
      " — не является известным устройством ESP32.";
    el.safetyTargetNote.textContent =
      "Программа все равно запросит chip_id и остановится, если контроллер или размер flash не поддерживается.";
    fillConsequences([
      "Выбранный порт не похож на Espressif, CP210x, CH34x/CH910x или FTDI.",
      "Обращение к чужому последовательному устройству может изменить его состояние.",
      pending === "erase"
        ? "При совпадении ответа с ESP32 будет полностью очищена flash."
        : "При совпадении ответа с ESP32 начнется загрузка и запись firmware.",
    ]);
    el.safetyConfirm.textContent = "Все равно продолжить";
    fillDeviceBox();
  }

  el.safetyConfirm.addEventListener("click", () => {
    if (pending && stage === "initial" && dialogPort && dialogPort.recognized !== true) {
      closeDialog();
      enterUnknownDeviceStage();
      // Reopening inside the click that closed the dialog would leave it shut in some engines.
      setTimeout(() => {
        if (pending) showDialog();
      }, 0);
      return;
    }
    const operation = pending;
    pending = null;
    closeDialog();
    if (operation) views.onConfirm(operation);
  });

  el.safetyCancel.addEventListener("click", () => {
    pending = null;
    closeDialog();
  });

  function dismiss(event) {
    event.preventDefault();
    pending = null;
    stage = "initial";
    closeDialog();
  }
  // Escape reaches the dialog as a keydown and, where the engine turns it into a close request,
  // as a cancel event; both forget the operation.
  el.dialog.addEventListener("keydown", (event) => {
    if (event.key === "Escape") dismiss(event);
  });
  el.dialog.addEventListener("cancel", dismiss);

  return views;
}
