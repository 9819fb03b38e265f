// The page's state and its everyday work: which controls may be used, the log view, the status,
// start-up, the port list, opening and closing the serial monitor, and the update button.

import { catalogue, stepCount } from "./catalogue.js";

export const logLimitChars = 1000000;
export const logKeepChars = 750000;
export const defaultBaudRate = 115200;

export function portOptionText(port) {
  const recognized = port.recognized === true;
  return (
    (recognized ? "●" : "▲") +
    " " +
    port.device +
    " — " +
    port.description +
    " · " +
    (recognized ? port.recognition : "НЕИЗВЕСТНОЕ УСТРОЙСТВО")
  );
}

export function portDetailsText(port) {
  if (!port) return "Подключите монитор по USB";
  const parts =
    port.recognized === true
      ? [port.recognition, port.hardwareId, port.recommended ? "рекомендуемый" : "распознан"]
      : ["Неизвестное устройство", port.hardwareId];
  return parts.filter((part) => part).join(" · ");
}

export function targetsText(manifest) {
  const targets = Array.isArray(manifest && manifest.targets) ? manifest.targets : [];
  return targets.map((target) => String(target.chip || "").toUpperCase()).join(" · ");
}

// Digits grouped by threes as Russian writes them ("115 200").
export function groupDigits(number) {
  return new Intl.NumberFormat("ru-RU").format(number);
}

export function timeOfDay(date) {
  return date.toLocaleTimeString("ru-RU", {
    hour: "2-digit",
    minute: "2-digit",
    second: "2-digit",
    hourCycle: "h23",
  });
}

// One time-stamped log entry, ending in a line feed.
export function logEntry(text, level, date) {
  let body = String(text);
  if (!body.endsWith("\n")) body += "\n";
  return "[" + timeOfDay(date) + "] " + (level === "command" ? "› " : "") + body;
}

// The log view's content after the limit is applied (lengths in UTF-16 code units).
export function limitLog(text) {
  return text.length > logLimitChars ? text.slice(-logKeepChars) : text;
}

export function connectionStatusText(state) {
  return state.device + " · " + state.baudRate + " бод";
}

export function createController({ doc, bridge, views, clock = { now: () => Date.now() } }) {
  const byId = (id) => doc.getElementById(id);
  const el = {
    run: byId("run-operation"),
    portSelect: byId("port-select"),
    portDetails: byId("port-details"),
    baudRate: byId("baud-rate"),
    refresh: byId("refresh"),
    targetDetails: byId("target-details"),
    statusDot: byId("status-dot"),
    statusText: byId("status-text"),
    log: byId("log"),
    clear: byId("clear"),
    update: byId("update-button"),
    toolVersion: byId("tool-version"),
    firmwareVersion: byId("firmware-version"),
    firmwareTargets: byId("firmware-targets"),
  };
  const tabs = [...doc.querySelectorAll(".operation-tab")];

  const state = {
    ports: [],
    busy: false,
    cancelable: false,
    cancelRequested: false,
    monitorOpen: false,
    switching: false,
    listingPorts: false,
    updateInfo: null,
    detectedTarget: null,
  };
  // The log view's length, kept so that appending does not have to read the whole text back.
  let logLength = 0;

  const controller = { state };

  controller.selectedPortName = () => el.portSelect.value;
  controller.selectedPort = () => {
    const name = el.portSelect.value;
    if (!name) return null;
    return state.ports.find((port) => port.device === name) || null;
  };
  controller.baudRate = () => {
    const value = Number.parseInt(el.baudRate.value, 10);
    return Number.isFinite(value) ? value : defaultBaudRate;
  };

  controller.refreshControls = () => {
    const operation = views.currentOperation();
    const entry = catalogue[operation];
    if (state.busy) {
      el.run.hidden = !state.cancelable;
      el.run.textContent = "Остановить операцию";
      el.run.classList.add("cancel-action");
      el.run.classList.remove("danger");
      el.run.disabled = !state.cancelable;
    } else {
      el.run.hidden = false;
      el.run.textContent =
        operation === "monitor" && state.monitorOpen ? "Закрыть лог порта" : entry.runText;
      el.run.classList.remove("cancel-action");
      el.run.classList.toggle("danger", entry.danger);
      el.run.disabled = state.switching || (entry.needsPort && !controller.selectedPortName());
    }
    for (const tab of tabs) {
      tab.disabled =
        state.busy ||
        state.switching ||
        (state.monitorOpen && tab.dataset.operation !== "monitor");
    }
    const portLocked = state.busy || state.monitorOpen || state.switching;
    el.portSelect.disabled = portLocked;
    el.baudRate.disabled = portLocked;
    el.refresh.disabled = portLocked || state.listingPorts;
  };

  // --- log view ---

  // The view holds its text in blocks of whole lines. Appending then lays out only the newest
  // block instead of the whole multi-megabyte text, so a chatty device cannot freeze the page;
  // since a block ends only after a line feed, the text reads exactly as one.
  const logBlockChars = 16384;
  let logTail = null;
  let logTailLength = 0;
  let logTailEndsLine = false;
  let scrollPending = false;

  function newLogBlock() {
    logTail = doc.createElement("span");
    logTail.className = "log-block";
    el.log.append(logTail);
    logTailLength = 0;
    logTailEndsLine = false;
  }

  function appendLogText(text) {
    let rest = text;
    while (rest.length > 0) {
      // A line without end still gets cut now and then, or it would become one block again.
      const full = logTailLength >= logBlockChars && (logTailEndsLine || logTailLength >= 4 * logBlockChars);
      if (logTail === null || full) newLogBlock();
      let take = rest.length;
      const room = logBlockChars - logTailLength;
      if (rest.length > room) {
        const lineEnd = rest.indexOf("\n", Math.max(room - 1, 0));
        if (lineEnd !== -1) take = lineEnd + 1;
      }
      const piece = take === rest.length ? rest : rest.slice(0, take);
      logTail.append(doc.createTextNode(piece));
      logTailLength += piece.length;
      logTailEndsLine = piece.endsWith("\n");
      rest = take === rest.length ? "" : rest.slice(take);
    }
  }

  function replaceLogText(text) {
    el.log.textContent = "";
    logTail = null;
    appendLogText(text);
  }

  // Scrolling asks for the layout at once; doing it once per frame instead of once per chunk
  // keeps a flood of device data from forcing a layout for every piece.
  function scrollLog() {
    if (scrollPending) return;
    scrollPending = true;
    const view = doc.defaultView;
    const scroll = () => {
      scrollPending = false;
      el.log.scrollTop = el.log.scrollHeight;
    };
    if (view && view.requestAnimationFrame) view.requestAnimationFrame(scroll);
    else scroll();
  }

  controller.logAppend = (text, level = "info") => {
    const entry = logEntry(text, level, new Date(clock.now()));
    appendLogText(entry);
    logLength += entry.length;
    if (logLength > logLimitChars) {
      const kept = limitLog(el.log.textContent);
      replaceLogText(kept);
      logLength = kept.length;
    }
    scrollLog();
  };

  // Device output goes in as it came, without a time stamp; the limit waits for the next
  // time-stamped line so that a chatty device is not cut on every chunk.
  controller.appendRaw = (text) => {
    const chunk = String(text);
    appendLogText(chunk);
    logLength += chunk.length;
    scrollLog();
  };

  controller.clearLog = () => {
    replaceLogText("");
    logLength = 0;
  };

  controller.setStatus = (text, dotState = "idle") => {
    el.statusText.textContent = text;
    el.statusDot.dataset.state = dotState;
  };

  // --- ports ---

  controller.forgetTarget = () => {
    state.detectedTarget = null;
    el.targetDetails.textContent = "Определится автоматически";
    el.targetDetails.className = "target-value";
  };

  controller.showDetectedTarget = (name) => {
    state.detectedTarget = name;
    el.targetDetails.textContent = name;
    el.targetDetails.classList.add("known-device");
  };

  controller.showPortDetails = () => {
    const port = controller.selectedPort();
    for (const node of [el.portSelect, el.portDetails]) {
      node.classList.toggle("known-device", !!port && port.recognized === true);
      node.classList.toggle("unknown-device", !!port && port.recognized !== true);
    }
    el.portDetails.textContent = portDetailsText(port);
    controller.forgetTarget();
  };

  function fillPortOptions(ports) {
    if (ports.length === 0) {
      const option = doc.createElement("option");
      option.value = "";
      option.textContent = "Порты не найдены";
      el.portSelect.replaceChildren(option);
      return;
    }
    el.portSelect.replaceChildren(
      ...ports.map((port) => {
        const option = doc.createElement("option");
        option.value = port.device;
        option.textContent = portOptionText(port);
        option.className = port.recognized === true ? "port-known" : "port-unknown";
        return option;
      }),
    );
  }

  controller.refreshPorts = async () => {
    const remembered = el.portSelect.value;
    state.listingPorts = true;
    el.refresh.disabled = true;
    views.showProgress("Поиск последовательных портов", null, 1, "working");
    try {
      const result = await bridge.call("ListPorts");
      const ports = Array.isArray(result) ? result : [];
      state.ports = ports;
      fillPortOptions(ports);
      const keep = ports.find((port) => port.device === remembered);
      el.portSelect.value = keep ? keep.device : ports.length > 0 ? ports[0].device : "";
      controller.showPortDetails();
      if (ports.length > 0) {
        controller.setStatus("Найдено портов: " + ports.length, "idle");
        views.showProgress("Найдено портов: " + ports.length);
      } else {
        controller.setStatus("Устройство не найдено", "idle");
        views.showProgress("Последовательные порты не найдены");
      }
    } catch (error) {
      controller.logAppend(error.message, "error");
      controller.setStatus("Ошибка поиска портов", "error");
      views.showProgress("Не удалось обновить список портов", 0, 1, "error");
    } finally {
      state.listingPorts = false;
      controller.refreshControls();
    }
  };

  // --- serial monitor ---

  controller.toggleMonitor = async () => {
    if (state.switching) return;
    const closing = state.monitorOpen;
    const steps = stepCount(catalogue.monitor);
    state.switching = true;
    views.hideRemaining();
    controller.refreshControls();
    if (closing) {
      views.markProgress(4);
      views.showProgress("Закрываю последовательный порт", 4, steps, "working");
    } else {
      views.markProgress(1);
      views.showProgress("Открываю последовательный порт", 1, steps, "working");
    }
    try {
      if (closing) {
        await bridge.call("Disconnect");
        views.markProgress(6);
        views.showProgress("Лог порта закрыт и сохранен", steps, steps, "success");
      } else {
        views.hideSupport();
        const baud = controller.baudRate();
        const port = controller.selectedPortName();
        views.markProgress(2);
        await bridge.call("Connect", port, baud);
        controller.logAppend("Открыт " + port + " на " + groupDigits(baud) + " бод");
        views.markProgress(3);
        views.showProgress("Читаю данные последовательного порта", null, steps, "working");
      }
    } catch (error) {
      controller.logAppend(error.message, "error");
      controller.setStatus("Ошибка порта", "error");
      views.markFailure(closing ? 4 : 2);
      views.showProgress("Не удалось изменить состояние порта", 0, steps, "error");
    } finally {
      state.switching = false;
      controller.refreshControls();
    }
  };

  controller.onSerialData = (text) => {
    controller.appendRaw(text);
  };

  controller.onSerialError = (text) => {
    controller.logAppend(text, "error");
    controller.setStatus("Ошибка порта", "error");
    if (views.currentOperation() === "monitor") {
      views.markFailure(3);
      views.showProgress("Чтение порта завершилось ошибкой", 0, stepCount(catalogue.monitor), "error");
    }
  };

  controller.onSerialConnection = (connection) => {
    const connected = !!(connection && connection.connected);
    state.monitorOpen = connected;
    if (connected) controller.setStatus(connectionStatusText(connection), "connected");
    else controller.setStatus("Порт закрыт", "idle");
    controller.refreshControls();
  };

  // --- update ---

  controller.downloadUpdate = async () => {
    if (!state.updateInfo) return;
    el.update.disabled = true;
    views.showProgress("Загрузка обновления Ordelt Tool", null, 1, "working");
    try {
      const path = await bridge.call("DownloadUpdate");
      controller.logAppend("Обновление проверено и сохранено: " + path, "success");
      el.update.textContent = "Установщик загружен";
      views.showProgress("Установщик обновления загружен", 1, 1, "success");
    } catch (error) {
      controller.logAppend(error.message, "error");
      el.update.disabled = false;
      views.showProgress("Не удалось загрузить обновление", 0, 1, "error");
    }
  };

  // --- start-up ---

  controller.subscribe = () => {
    bridge.on("serial:data", controller.onSerialData);
    bridge.on("serial:error", controller.onSerialError);
    bridge.on("serial:connection", controller.onSerialConnection);
    el.clear.addEventListener("click", controller.clearLog);
    el.refresh.addEventListener("click", () => controller.refreshPorts());
    el.update.addEventListener("click", () => controller.downloadUpdate());
    el.portSelect.addEventListener("change", () => {
      controller.showPortDetails();
      controller.refreshControls();
    });
    for (const tab of tabs) {
      tab.addEventListener("click", () => views.switchView(tab.dataset.operation));
    }
  };

  controller.loadToolInfo = async () => {
    try {
      const manifest = await bridge.call("GetToolInfo");
      el.toolVersion.textContent = "v" + manifest.toolVersion;
      el.firmwareVersion.textContent = manifest.firmwareVersion;
      el.firmwareTargets.textContent = targetsText(manifest);
    } catch (error) {
      controller.logAppend(error.message, "error");
    }
  };

  controller.checkForUpdate = async () => {
    views.showProgress("Проверка обновлений Ordelt Tool", null, 1, "working");
    try {
      const info = await bridge.call("CheckForUpdate");
      if (info && info.available === true) {
        state.updateInfo = info;
        el.update.textContent = "Доступна версия " + info.latest;
        el.update.hidden = false;
        views.showProgress("Доступно обновление " + info.latest);
      } else {
        views.showProgress("Установлена актуальная версия");
      }
    } catch (error) {
      controller.logAppend("Проверка обновлений пропущена: " + error.message, "warning");
      views.showProgress("Проверка обновлений пропущена");
    }
  };

  // Steps 2 onwards of start-up; the caller has subscribed everything first.
  controller.start = async () => {
    views.switchView("diagnose");
    await controller.loadToolInfo();
    await controller.refreshPorts();
    await controller.checkForUpdate();
  };

  return controller;
}
