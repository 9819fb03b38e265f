import assert from "node:assert/strict";
import { test } from "node:test";

import { catalogue, expectedSeconds, operationNames, phaseEstimates } from "../src/catalogue.js";
import {
  connectionStatusText,
  groupDigits,
  limitLog,
  logEntry,
  logKeepChars,
  logLimitChars,
  portDetailsText,
  portOptionText,
  targetsText,
} from "../src/controller.js";
import { isCancellation } from "../src/runs.js";
import {
  deviceDescription,
  formatDuration,
  percentText,
  progressValueText,
  remainingText,
} from "../src/views.js";

const cp210x = {
  device: "COM3",
  description: "Silicon Labs CP210x USB to UART Bridge",
  hardwareId: "VID 10C4 · PID EA60",
  recognition: "Silicon Labs CP210x",
  recognized: true,
  recommended: true,
};
const ch340 = { ...cp210x, device: "COM5", recognition: "WCH CH34x/CH910x", recommended: false };
const bluetooth = {
  device: "COM9",
  description: "Последовательный порт",
  hardwareId: "",
  recognition: "",
  recognized: false,
  recommended: false,
};

test("durations", () => {
  const cases = [
    [0, "0 с"],
    [-3, "0 с"],
    [0.2, "1 с"],
    [1, "1 с"],
    [59, "59 с"],
    [59.2, "1 мин"],
    [60, "1 мин"],
    [61, "1 мин 1 с"],
    [215, "3 мин 35 с"],
    [240, "4 мин"],
    [3600, "60 мин"],
    [3601.5, "60 мин 2 с"],
  ];
  for (const [seconds, expected] of cases) {
    assert.equal(formatDuration(seconds), expected, `formatDuration(${seconds})`);
  }
});

test("remaining time", () => {
  assert.equal(remainingText(215), "≈ осталось 3 мин 35 с");
  assert.equal(remainingText(0.4), "≈ осталось 1 с");
  assert.equal(remainingText(0), "≈ завершаем");
  assert.equal(remainingText(-5), "≈ завершаем");
});

test("progress value beside the bar", () => {
  const cases = [
    [[3, 5, "working"], "60%"],
    [[3, 5, "idle"], "ГОТОВО"],
    [[0, 5, "error"], "ОШИБКА"],
    [[5, 5, "success"], "100%"],
    [[1, 3, "working"], "33%"],
    [[2, 3, "working"], "67%"],
    [[1, 1, "success"], "100%"],
    [[null, 1, "working"], "ВЫПОЛНЯЕТСЯ"],
    [[null, 5, "idle"], "ВЫПОЛНЯЕТСЯ"],
  ];
  for (const [args, expected] of cases) {
    assert.equal(progressValueText(...args), expected, JSON.stringify(args));
  }
  assert.equal(percentText(1, 0), "0%");
});

test("port option texts", () => {
  assert.equal(
    portOptionText(cp210x),
    "● COM3 — Silicon Labs CP210x USB to UART Bridge · Silicon Labs CP210x",
  );
  assert.equal(portOptionText(bluetooth), "▲ COM9 — Последовательный порт · НЕИЗВЕСТНОЕ УСТРОЙСТВО");
});

test("port details texts", () => {
  const cases = [
    [cp210x, "Silicon Labs CP210x · VID 10C4 · PID EA60 · рекомендуемый"],
    [ch340, "WCH CH34x/CH910x · VID 10C4 · PID EA60 · распознан"],
    [{ ...ch340, hardwareId: "" }, "WCH CH34x/CH910x · распознан"],
    [bluetooth, "Неизвестное устройство"],
    [{ ...bluetooth, hardwareId: "SN ABC" }, "Неизвестное устройство · SN ABC"],
    [null, "Подключите монитор по USB"],
  ];
  for (const [port, expected] of cases) assert.equal(portDetailsText(port), expected);
});

test("device box of the safety dialog", () => {
  assert.equal(
    deviceDescription(cp210x),
    "Silicon Labs CP210x USB to UART Bridge · VID 10C4 · PID EA60 · Silicon Labs CP210x",
  );
  assert.equal(deviceDescription(bluetooth), "Последовательный порт");
  assert.equal(deviceDescription(null), "Сведения об устройстве не найдены");
});

test("firmware targets and connection status", () => {
  assert.equal(targetsText({ targets: [{ chip: "esp32" }, { chip: "esp32s3" }] }), "ESP32 · ESP32S3");
  assert.equal(targetsText({}), "");
  assert.equal(connectionStatusText({ connected: true, device: "COM3", baudRate: 115200 }), "COM3 · 115200 бод");
  assert.equal(groupDigits(115200).replace(/\s/g, " "), "115 200");
  assert.equal(groupDigits(9600).replace(/\s/g, " "), "9 600");
});

test("log entries", () => {
  const at = new Date(2026, 0, 2, 9, 5, 3);
  assert.equal(logEntry("Порт открыт", "info", at), "[09:05:03] Порт открыт\n");
  assert.equal(logEntry("already ends\n", "success", at), "[09:05:03] already ends\n");
  assert.equal(logEntry("esptool.py --chip esp32", "command", at), "[09:05:03] › esptool.py --chip esp32\n");
  assert.equal(logEntry("", "info", at), "[09:05:03] \n");
  assert.equal(logEntry("x", "info", new Date(2026, 0, 2, 23, 59, 59)), "[23:59:59] x\n");
});

test("log limit", () => {
  const atLimit = "a".repeat(logLimitChars);
  assert.equal(limitLog(atLimit), atLimit);
  const over = "b" + atLimit;
  const kept = limitLog(over);
  assert.equal(kept.length, logKeepChars);
  assert.equal(kept, over.slice(-logKeepChars));
});

test("cancellation is told from failure by the error's kind, not its text", () => {
  const error = (message, kind) => Object.assign(new Error(message), kind === undefined ? {} : { kind });
  const cases = [
    [error("операция отменена пользователем", "cancelled"), false, true],
    [error("context canceled", "cancelled"), false, true],
    [error("esptool завершился с ошибкой: операция отменена пользователем"), false, false],
    [error("операция превысила общий таймаут 15 мин", "expired"), false, false],
    [error("esptool завершился с ошибкой"), true, true],
    [error("esptool завершился с ошибкой"), false, false],
    [undefined, false, false],
  ];
  for (const [given, cancelRequested, expected] of cases) {
    assert.equal(isCancellation(given, cancelRequested), expected, `${given?.message} ${given?.kind} ${cancelRequested}`);
  }
});

test("the catalogue is complete", () => {
  assert.deepEqual(Object.keys(catalogue).sort(), [...operationNames].sort());
  for (const name of operationNames) {
    const entry = catalogue[name];
    for (const key of ["kicker", "title", "runText", "description", "note"]) {
      assert.ok(typeof entry[key] === "string" && entry[key].length > 0, `${name}.${key}`);
    }
    assert.equal(entry.steps.length, 5, name);
    assert.ok(entry.steps.every((step) => step.length > 0), name);
    if (entry.safety) {
      assert.equal(entry.safety.consequences.length, 3, name);
      assert.ok(entry.safety.confirmText && entry.safety.title && entry.safety.kicker, name);
    }
  }
  const marks = Object.fromEntries(
    operationNames.map((name) => {
      const e = catalogue[name];
      return [name, [e.confirmation, e.danger, e.needsPort, e.safety !== null]];
    }),
  );
  assert.deepEqual(marks, {
    diagnose: ["", false, true, false],
    flash: ["FLASH", true, true, true],
    startup: ["", false, true, false],
    erase: ["ERASE", true, true, true],
    monitor: ["", false, true, false],
    support: ["", false, false, false],
  });
});

test("phase estimates", () => {
  assert.equal(phaseEstimates.monitor, undefined);
  const cases = [
    ["diagnose", "prepare", 45],
    ["diagnose", "diagnose", 30],
    ["flash", "download", 215],
    ["flash", "verify", 110],
    ["flash", "erase", 0],
    ["startup", "probe", 0],
    ["erase", "erase", 12],
    ["support", "archive", 10],
    ["support", "finish", 2],
    ["monitor", "prepare", 0],
    ["monitor", "cancel", 8],
    ["erase", "cancel", 8],
    ["flash", "toString", 0],
  ];
  for (const [operation, phase, seconds] of cases) {
    assert.equal(expectedSeconds(operation, phase), seconds, `${operation}/${phase}`);
  }
});
