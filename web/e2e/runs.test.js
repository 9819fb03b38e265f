// Operations run from the page by the real application on the virtual board through the esptool
// stand-in: a diagnose run, cancellation where it is allowed and where it is not, the safety
// dialog, a failed run with the support archive, and the archive when the file manager fails.
import assert from "node:assert/strict";
import { access, readFile } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";

import { addFirmwareRelease, detectedBoard, launchChromium, logLines, startStack, toolRelease, zipEntries } from "./support/stack.js";

let browser;
before(async () => {
  browser = await launchChromium();
});
after(() => browser?.close());

// A call straight to the application, past the page, with the page's own token.
function callApplication(stack, method, ...args) {
  return stack.page.evaluate(
    async ({ method, args }) => {
      const token = new URLSearchParams(location.search).get("token");
      const response = await fetch("/bridge/call", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Ordelt-Token": token },
        body: JSON.stringify({ id: 900001, method, args }),
      });
      return response.json();
    },
    { method, args },
  );
}

test("a diagnose run: live steps, the detected board, the estimate and the result", async (t) => {
  const stack = await startStack(browser, t, { captureMs: 1500 });
  await stack.started();
  await stack.page.click("#run-operation");

  let view = await stack.waitFor((v) => /^≈ осталось \d+ с$/.test(v.remaining ?? ""), "the estimate");
  assert.equal(view.run.text, "Остановить операцию");
  assert.equal(view.banner, true);

  // The device log is being captured: stage 3 is current, the board already detected.
  view = await stack.waitFor((v) => v.steps[2] === "current", "stage 3");
  assert.deepEqual(view.steps, ["done", "done", "current", "", ""]);
  assert.equal(view.target, detectedBoard);
  assert.deepEqual(view.targetClasses, ["target-value", "known-device"]);
  assert.equal(view.status, "Выполняю диагностику");
  assert.equal(view.dot, "working");
  assert.match(view.remaining, /^≈ (осталось \d+ с|завершаем)$/);
  await stack.screenshot("diagnose-running");

  view = await stack.waitFor((v) => v.status === "Операция завершена", "the end of the run", 20000);
  assert.equal(view.progressLabel, "Диагностика завершена");
  assert.equal(view.progressState, "success");
  assert.equal(view.status, "Операция завершена");
  assert.equal(view.dot, "connected");
  assert.deepEqual(view.steps, ["done", "done", "done", "done", "done"]);
  assert.match(view.remaining, /^заняло \d+ с$/);
  assert.equal(view.banner, false);
  assert.equal(view.run.text, "Начать диагностику");
  assert.equal(view.target, detectedBoard);
  const lines = logLines(view.log);
  assert.ok(lines.includes("Обнаружен " + detectedBoard), lines.join("\n"));
  assert.ok(view.log.includes("[CAN] Шина запущена, 500 кбит/с"), "the device's lines");
  assert.equal(lines.at(-1), "Диагностика завершена");

  const [diagnose] = (await stack.operations()).filter((op) => op.record?.kind === "diagnose");
  assert.equal(diagnose.record.success, true);
  assert.equal(diagnose.record.device, stack.boardLink);
  const commands = (await stack.esptoolCommands()).map((args) => args.find((a) => ["chip_id", "flash_id", "read_flash"].includes(a)));
  assert.deepEqual(commands.slice(0, 2), ["chip_id", "flash_id"]);
  assert.ok(commands.includes("read_flash"));
});

test("a flash run: the release's images downloaded, written, read back and the start checked", async (t) => {
  const release = toolRelease("v0.4.10");
  const { images, target } = await addFirmwareRelease(release);
  const stack = await startStack(browser, t, { release, captureMs: 1500 });
  await stack.started();
  await stack.page.click('[data-operation="flash"]');
  await stack.page.click("#run-operation");
  const dialog = await stack.waitFor((v) => v.dialog !== null, "the dialog");
  assert.equal(dialog.dialog.confirm, "Да, скачать и прошить");
  await stack.page.click("#safety-confirm");

  const view = await stack.waitFor((v) => v.status === "Операция завершена", "the end of the flash", 30000);
  assert.equal(view.progressLabel, "Прошивка записана, проверена чтением и успешно запущена");
  assert.equal(view.progressState, "success");
  assert.deepEqual(view.steps, ["done", "done", "done", "done", "done"]);
  const lines = logLines(view.log);
  for (const expected of ["Обнаружен " + detectedBoard, "Загружаю firmware из GitHub Release", "Размеры и SHA-256 загруженных образов проверены", "Записываю firmware во flash", "Запись завершена, читаю flash обратно"]) {
    assert.ok(lines.includes(expected), expected + "\n" + lines.join("\n"));
  }
  await stack.screenshot("flash-done");

  // The board's flash holds every image at its offset.
  const flash = await readFile(stack.flashFile);
  for (const image of images) {
    const offset = Number(image.offset);
    assert.ok(flash.subarray(offset, offset + image.content.length).equals(image.content), image.asset);
  }
  const [record] = (await stack.operations()).map((op) => op.record).filter((r) => r?.kind === "flash");
  assert.equal(record.success, true);
  assert.equal(record.target, target.id);
});

test("cancel is accepted while the board is probed", async (t) => {
  const stack = await startStack(browser, t, { esptool: { HANG: "chip_id" } });
  await stack.started();
  await stack.page.click("#run-operation");
  let view = await stack.waitFor((v) => v.status === "Определяю контроллер" && !v.run.hidden, "the probe");
  assert.equal(view.run.text, "Остановить операцию");
  assert.deepEqual(view.run.classes, ["button", "primary", "run-button", "cancel-action"]);

  await stack.page.click("#run-operation");
  view = await stack.waitFor((v) => v.progressLabel === "Операция безопасно отменена", "the cancelled run");
  assert.equal(view.status, "Операция отменена");
  assert.equal(view.dot, "idle");
  assert.equal(view.progressState, "idle");
  assert.ok(!view.steps.includes("failed") && !view.steps.includes("current"), JSON.stringify(view.steps));
  assert.equal(view.support, null, "a cancelled run offers no archive");
  assert.equal(logLines(view.log).at(-1), "операция отменена пользователем");
  assert.equal(view.run.text, "Начать диагностику");

  const [diagnose] = await stack.operations();
  assert.equal(diagnose.record.error, "операция отменена пользователем");
});

// The page did not press stop itself, so only the reply's kind can tell it this was no fault.
test("a stop asked by another client ends the page's run as cancelled", async (t) => {
  const stack = await startStack(browser, t, { esptool: { HANG: "chip_id" } });
  await stack.started();
  await stack.page.click("#run-operation");
  await stack.waitFor((v) => v.status === "Определяю контроллер" && !v.run.hidden, "the probe");

  const accepted = await callApplication(stack, "CancelOperation");
  assert.deepEqual(accepted, { id: 900001, ok: true, result: null });
  const view = await stack.waitFor((v) => v.progressLabel === "Операция безопасно отменена", "the cancelled run");
  assert.equal(view.status, "Операция отменена");
  assert.equal(view.progressState, "idle");
  assert.equal(view.support, null, "a cancelled run offers no archive");
  assert.equal(logLines(view.log).at(-1), "операция отменена пользователем");
});

test("erase on a recognised port: one confirmation; no stop button while the flash is erased", async (t) => {
  const stack = await startStack(browser, t, { esptool: { ERASE_MS: "2500" } });
  await stack.started();
  await stack.page.click('[data-operation="erase"]');
  await stack.page.click("#run-operation");

  let view = await stack.waitFor((v) => v.dialog !== null, "the dialog");
  assert.equal(view.dialog.kicker, "Необратимая операция");
  assert.equal(view.dialog.title, "Полностью стереть flash?");
  assert.deepEqual(view.dialog.deviceClasses, ["safety-device", "known-device"]);
  assert.equal(view.dialog.deviceName, stack.boardLink);
  assert.equal(view.dialog.focused, "safety-cancel");
  await stack.screenshot("erase-dialog");
  await stack.page.click("#safety-confirm");

  // The stop button is offered until the erase itself begins, then withdrawn.
  view = await stack.waitFor((v) => v.status === "Стираю flash — отмена временно недоступна", "the erase phase");
  assert.equal(view.dialog, null);
  assert.equal(view.run.hidden, true);
  assert.equal(view.banner, true);
  // The application refuses too, should anything still ask.
  const refusal = await callApplication(stack, "CancelOperation");
  assert.deepEqual({ ok: refusal.ok, error: refusal.error }, { ok: false, error: "отмена недоступна: Стираю flash — отмена временно недоступна" });
  await stack.screenshot("erase-running");

  view = await stack.waitFor((v) => v.status === "Операция завершена", "the end of the erase", 20000);
  assert.equal(view.progressLabel, "Flash полностью очищена");
  assert.equal(view.progressState, "success");
  assert.deepEqual(view.run, { text: "Стереть flash", hidden: false, disabled: false, classes: ["button", "primary", "run-button", "danger"] });
  assert.equal(view.target, detectedBoard);
  const erases = (await stack.esptoolCommands()).filter((args) => args.includes("erase_flash"));
  assert.deepEqual(erases, [["--chip", "esp32s3", "--port", stack.boardLink, "erase_flash"]]);
});

test("an unrecognised port asks twice; Escape forgets the run and the next opening starts over", async (t) => {
  // Only the board's port exists for the stand-in, so the run on the other one fails.
  const stack = await startStack(browser, t, { board: null });
  await stack.setEsptool({ PORTS: stack.boardLink });
  await stack.started();
  await stack.page.selectOption("#port-select", stack.unknownLink);
  await stack.page.click('[data-operation="erase"]');

  const openAndConfirmOnce = async () => {
    await stack.page.click("#run-operation");
    const first = await stack.waitFor((v) => v.dialog !== null, "the first stage");
    assert.equal(first.dialog.title, "Полностью стереть flash?");
    assert.ok(!first.dialog.classes.includes("critical-warning"));
    assert.deepEqual(first.dialog.deviceClasses, ["safety-device", "unknown-device"]);
    await stack.page.click("#safety-confirm");
    return stack.waitFor((v) => v.dialog?.classes.includes("critical-warning"), "the unknown-device stage");
  };

  let view = await openAndConfirmOnce();
  assert.equal(view.dialog.kicker, "Порт не распознан");
  assert.equal(view.dialog.title, "Все равно продолжить?");
  assert.equal(view.dialog.description, `Кажется, ${stack.unknownLink} — Последовательный порт — не является известным устройством ESP32.`);
  assert.equal(view.dialog.confirm, "Все равно продолжить");
  assert.equal(view.dialog.consequences.at(-1), "При совпадении ответа с ESP32 будет полностью очищена flash.");
  assert.equal(view.dialog.focused, "safety-cancel");
  await stack.screenshot("dialog-unknown-device");

  await stack.page.keyboard.press("Escape");
  view = await stack.waitFor((v) => v.dialog === null, "the dismissed dialog");
  assert.equal(view.status, "Найдено портов: 2");
  assert.equal(view.banner, false);

  // Started over at the first stage; this time both confirmations start the run.
  await openAndConfirmOnce();
  await stack.page.click("#safety-confirm");
  view = await stack.waitFor((v) => v.progressLabel === "Операция не выполнена", "the failed run");
  assert.equal(view.dialog, null);

  // Only the confirmed run reached the application, with the erase's confirmation word.
  const operations = await stack.operations();
  assert.equal(operations.length, 1);
  assert.equal(operations[0].record.kind, "erase");
  assert.equal(operations[0].record.device, stack.unknownLink);
  const commands = await stack.esptoolCommands();
  assert.ok(commands.length > 0 && commands.every((args) => args.includes(stack.unknownLink) && !args.includes("erase_flash")), JSON.stringify(commands));
});

test("a failed run offers the archive with the application's analysis and builds it", async (t) => {
  const stack = await startStack(browser, t, { esptool: { EXIT_CODE: "2", FAIL_COMMAND: "chip_id" } });
  await stack.started();
  await stack.page.click("#run-operation");

  let view = await stack.waitFor((v) => v.progressLabel === "Операция не выполнена", "the failed run");
  const [diagnose] = await stack.operations();
  assert.equal(diagnose.record.success, false);
  assert.ok(diagnose.record.analysis.length > 0);
  assert.equal(view.status, "Операция не выполнена");
  assert.equal(view.dot, "error");
  assert.equal(view.progressState, "error");
  assert.equal(view.steps.filter((mark) => mark === "failed").length, 1, JSON.stringify(view.steps));
  assert.equal(logLines(view.log).at(-1), diagnose.record.error);
  assert.deepEqual(view.support, {
    state: "error",
    kicker: "Обнаружена ошибка",
    title: "Подготовить данные для разработчика?",
    description: diagnose.record.analysis,
    path: diagnose.dir,
    action: "create",
    actionText: "Собрать архив для разработчика",
    actionDisabled: false,
  });
  await stack.screenshot("failed-run");

  await stack.page.click("#support-action");
  // "archive:ready" may show the panel before the call's own answer adds its log line.
  view = await stack.waitFor((v) => v.support?.title === "Архив сессии готов" && v.log.includes("Архив для разработчика: "), "the archive");
  const archive = view.support.path;
  assert.match(archive, /\.zip$/);
  await access(archive);
  assert.equal(path.dirname(archive), path.dirname(await stack.sessionDir()));
  assert.deepEqual(view.support, {
    state: "success",
    kicker: "Архив поддержки",
    title: "Архив сессии готов",
    description: "Проводник открыт. Передайте этот ZIP-файл разработчику.",
    path: archive,
    action: "open",
    actionText: "Показать архив",
    actionDisabled: false,
  });
  assert.ok(logLines(view.log).includes("Архив для разработчика: " + archive));
  assert.deepEqual(await stack.revealed(), [archive]);
  const entries = await zipEntries(archive);
  assert.ok(entries.some((name) => name.endsWith(`${diagnose.name}/operation.json`)), entries.join("\n"));
  assert.ok(entries.some((name) => name.endsWith("session.log")), entries.join("\n"));
  await stack.screenshot("archive-ready");

  // The panel's button shows the same archive again.
  await stack.page.click("#support-action");
  await stack.waitFor((v) => v.support?.actionDisabled === false, "the button back");
  await new Promise((resolve) => setTimeout(resolve, 100));
  assert.deepEqual(await stack.revealed(), [archive, archive]);
});

test("the session archive when the file manager does not open", async (t) => {
  const stack = await startStack(browser, t, { board: null, hostEnv: { ORDELT_TEST_REVEAL_FAIL: "no file manager here" } });
  await stack.started();
  await stack.page.click('[data-operation="support"]');
  await stack.page.click("#run-operation");

  const view = await stack.waitFor((v) => v.progressLabel === "Архив текущей сессии собран", "the archive");
  assert.equal(view.status, "Архив сессии готов");
  assert.deepEqual(view.steps, ["done", "done", "done", "done", "done"]);
  assert.equal(view.support.state, "warning");
  assert.match(view.support.description, /^Архив сохранен, но Проводник не открылся: .*no file manager here/);
  assert.match(view.support.path, /\.zip$/);
  await access(view.support.path);
  assert.equal(view.support.action, "open");
  assert.deepEqual(await stack.revealed(), []);
});
