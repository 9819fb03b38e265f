// Runs of operations from the page: the step line, the estimate, cancellation, the safety dialog,
// failures with the support archive offer, and the support archive itself.
import assert from "node:assert/strict";
import { test } from "node:test";

import {
  createSession,
  fail,
  knownPort,
  logLines,
  ok,
  saveScreenshot,
  unknownPort,
  useBrowserSession,
} from "./support/harness.js";

const shared = useBrowserSession();

const idleState = { active: false, cancelable: false, phase: "", message: "" };
const state = (phase, message, cancelable = true) => ({ active: true, cancelable, phase, message });
const line = (message, step = 0, level = "info") => ({ level, message, step, total: step > 0 ? 5 : 0 });

// The estimate counts down on the real clock here, and a loaded machine may take a second or two
// between the click and the look; the clocked test below checks the exact figures.
function assertRemainingAbout(text, seconds) {
  const m = /^≈ осталось (\d+) с$/.exec(text);
  assert.ok(m, text);
  assert.ok(Number(m[1]) <= seconds && Number(m[1]) >= seconds - 5, text);
}

async function readyPage(operation = "diagnose", port = "COM3") {
  const fake = await shared.session.load();
  await fake.started();
  if (port !== "COM3") await fake.page.selectOption("#port-select", port);
  await fake.page.click(`[data-operation="${operation}"]`);
  return fake;
}

// Presses the run button and confirms the safety dialog as often as it asks.
async function startRun(fake) {
  await fake.page.click("#run-operation");
  for (;;) {
    const view = await fake.view();
    if (!view.dialog) break;
    await fake.page.click("#safety-confirm");
    await fake.page.waitForFunction(() => !document.getElementById("safety-dialog").open || document.getElementById("safety-dialog").classList.contains("critical-warning"));
    await new Promise((resolve) => setTimeout(resolve, 30));
  }
  return fake.nextCall("RunOperation");
}

test("a diagnose run: steps, detected board, progress and the result", async () => {
  const fake = await readyPage("diagnose");
  await fake.page.click("#run-operation");
  const run = await fake.nextCall("RunOperation");
  assert.deepEqual(run.args, [{ kind: "diagnose", device: "COM3", confirmation: "", dryRun: false }]);

  let view = await fake.view();
  assert.equal(view.banner, true);
  assert.equal(view.bannerShown, true);
  assert.equal(view.bannerHidden, "false");
  assert.deepEqual(view.run, { text: "Остановить операцию", hidden: false, disabled: false, classes: ["button", "primary", "run-button", "cancel-action"] });
  assert.deepEqual(view.tabsDisabled, ["diagnose", "flash", "startup", "erase", "monitor", "support"]);
  assert.equal(view.portsDisabled, true);
  assert.equal(view.refreshDisabled, true);
  assert.equal(view.baudDisabled, true);
  assert.equal(view.status, "Диагностика устройства…");
  assert.equal(view.dot, "working");
  assert.equal(view.progressLabel, "Диагностика устройства");
  assert.equal(view.progressValue, "0%");
  assert.equal(view.logCaption, "Операция выполняется — не отключайте устройство");
  assertRemainingAbout(view.remaining, 45);

  await fake.emit("operation:state", state("prepare", "Подготавливаю операцию"));
  await fake.emit("operation:log", line("Подключаюсь к COM3", 1));
  view = await fake.view();
  assert.equal(view.status, "Подготавливаю операцию");
  assert.deepEqual(view.steps, ["current", "", "", "", ""]);
  assert.equal(view.progressLabel, "Подключаюсь к COM3");
  assert.equal(view.progressValue, "20%");

  await fake.emit("operation:state", state("probe", ""));
  await fake.emit("operation:log", { level: "command", message: "esptool --port COM3 chip_id", step: 0, total: 0 });
  await fake.emit("operation:log", line("Обнаружен ESP32 DEVKIT1, 4 MB", 2, "success"));
  await fake.emit("operation:log", line("Читаю лог запуска", 3));
  view = await fake.view();
  assert.equal(view.status, "Диагностика устройства", "an empty phase message shows the title");
  assert.equal(view.target, "ESP32 DEVKIT1, 4 MB");
  assert.ok(view.targetClasses.includes("known-device"));
  assert.deepEqual(view.steps, ["done", "done", "current", "", ""]);
  assert.equal(view.progressValue, "60%");
  assert.deepEqual(logLines(view.log).slice(-4), [
    "Подключаюсь к COM3",
    "› esptool --port COM3 chip_id",
    "Обнаружен ESP32 DEVKIT1, 4 MB",
    "Читаю лог запуска",
  ]);
  await saveScreenshot(fake.page, "run-diagnose");

  // A step report without a total counts against the operation's five steps.
  await fake.emit("operation:log", { level: "info", message: "Копирую служебные области", step: 4, total: 0 });
  assert.equal((await fake.view()).progressValue, "80%");

  await fake.emit("operation:state", state("finish", "Завершаю операцию", false));
  view = await fake.view();
  assert.equal(view.run.hidden, true, "no stop button in a phase that cannot be cancelled");
  await fake.emit("operation:state", idleState);
  await fake.reply(run, ok({
    kind: "diagnose",
    device: "COM3",
    success: true,
    target: "esp32",
    sessionDir: "/s",
    operationDir: "/s/op",
    summary: "Диагностика завершена: ESP32 DEVKIT1, 4 MB",
  }));
  view = await fake.waitFor((v) => v.status === "Операция завершена");
  assert.equal(view.dot, "connected");
  assert.equal(logLines(view.log).at(-1), "Диагностика завершена: ESP32 DEVKIT1, 4 MB");
  assert.equal(view.progressLabel, "Диагностика завершена: ESP32 DEVKIT1, 4 MB");
  assert.equal(view.progressValue, "100%");
  assert.equal(view.progressState, "success");
  assert.deepEqual(view.steps, ["done", "done", "done", "done", "done"]);
  assert.equal(view.banner, false);
  assert.equal(view.bannerHidden, "true");
  assert.equal(view.logCaption, "Команды и ответы устройства");
  assert.deepEqual(view.run, { text: "Начать диагностику", hidden: false, disabled: false, classes: ["button", "primary", "run-button"] });
  assert.deepEqual(view.tabsDisabled, []);
  assert.match(view.remaining, /^заняло \d+ с$/);
  assert.equal(view.support, null);
  assert.equal(view.target, "ESP32 DEVKIT1, 4 MB", "the detected board stays until the port changes");

  await fake.page.selectOption("#port-select", "COM7");
  view = await fake.view();
  assert.equal(view.target, "Определится автоматически");
  assert.deepEqual(view.targetClasses, ["target-value"]);
});

test("the remaining-time estimate follows the phases and the clock", async () => {
  const clocked = await createSession(shared.browser, shared.server.url, { clock: { time: new Date("2026-03-04T10:00:00") } });
  try {
    const fake = await clocked.load();
    await fake.started();
    await clocked.page.clock.pauseAt(new Date("2026-03-04T10:01:00"));
    await fake.page.click('[data-operation="flash"]');
    const run = await startRun(fake);
    assert.equal(run.args[0].confirmation, "FLASH");
    let view = await fake.view();
    assert.equal(view.remaining, "≈ осталось 4 мин");

    await clocked.page.clock.runFor(20000);
    assert.equal((await fake.view()).remaining, "≈ осталось 3 мин 40 с");
    await fake.emit("operation:state", state("download", "Скачиваю образы"));
    assert.equal((await fake.view()).remaining, "≈ осталось 3 мин 35 с");
    await clocked.page.clock.runFor(1000);
    assert.equal((await fake.view()).remaining, "≈ осталось 3 мин 34 с");
    // A phase without an estimate for flash leaves it as it is.
    await fake.emit("operation:state", state("erase", "?"));
    assert.equal((await fake.view()).remaining, "≈ осталось 3 мин 34 с");
    await clocked.page.clock.runFor(214000);
    assert.equal((await fake.view()).remaining, "≈ завершаем");
    await clocked.page.clock.runFor(5000);
    assert.equal((await fake.view()).remaining, "≈ завершаем");

    await fake.reply(run, ok({ kind: "flash", device: "COM3", success: true, sessionDir: "", operationDir: "", summary: "Firmware установлен" }));
    view = await fake.waitFor((v) => v.status === "Операция завершена");
    assert.equal(view.remaining, "заняло 4 мин");
    await clocked.page.clock.runFor(3000);
    assert.equal((await fake.view()).remaining, "заняло 4 мин", "the timer stopped with the run");

    // Opening the monitor hides the estimate.
    await fake.page.click('[data-operation="monitor"]');
    await fake.page.click("#run-operation");
    await fake.nextCall("Connect");
    assert.equal((await fake.view()).remaining, null);
  } finally {
    await clocked.close();
  }
});

test("cancelling: accepted during prepare, refused during erase", async (t) => {
  await t.test("accepted", async () => {
    const fake = await readyPage("erase");
    const run = await startRun(fake);
    assert.equal(run.args[0].confirmation, "ERASE");
    await fake.emit("operation:state", state("prepare", "Подготавливаю операцию"));
    await fake.emit("operation:log", line("Подключаюсь к COM3", 1));
    await fake.page.click("#run-operation");
    const cancel = await fake.nextCall("CancelOperation");
    let view = await fake.view();
    assert.equal(view.status, "Отменяю операцию…");
    assert.equal(view.dot, "working");
    assert.equal(view.run.hidden, true);
    await fake.reply(cancel, ok(null));
    await fake.emit("operation:state", state("cancel", "Отменяю операцию безопасным способом", false));
    view = await fake.view();
    assert.equal(view.status, "Отменяю операцию безопасным способом");
    assertRemainingAbout(view.remaining, 8);
    assert.equal(view.run.hidden, true);
    await fake.emit("operation:failed", { message: "операция отменена пользователем", analysis: "Операция остановлена пользователем.", canArchive: false });
    await fake.emit("operation:state", idleState);
    await fake.reply(run, fail("операция отменена пользователем", "cancelled"));
    view = await fake.waitFor((v) => v.status === "Операция отменена");
    assert.equal(view.dot, "idle");
    assert.equal(view.progressLabel, "Операция безопасно отменена");
    assert.equal(view.progressValue, "ГОТОВО");
    assert.equal(view.progressState, "idle");
    assert.deepEqual(view.steps, ["", "", "", "", ""], "no failed step");
    assert.equal(view.support, null);
    assert.equal(logLines(view.log).at(-1), "операция отменена пользователем");
    assert.deepEqual(view.run, { text: "Стереть flash", hidden: false, disabled: false, classes: ["button", "primary", "run-button", "danger"] });
    assert.equal(view.banner, false);
  });

  await t.test("refused, then possible again in a later phase", async () => {
    const fake = await readyPage("erase");
    const run = await startRun(fake);
    await fake.emit("operation:state", state("probe", "Определяю контроллер"));
    await fake.page.click("#run-operation");
    const cancel = await fake.nextCall("CancelOperation");
    await fake.reply(cancel, fail("отмена недоступна: Стираю flash — отмена временно недоступна"));
    let view = await fake.waitFor((v) => v.status === "Операция продолжается");
    assert.equal(view.dot, "working");
    assert.equal(logLines(view.log).at(-1), "отмена недоступна: Стираю flash — отмена временно недоступна");
    assert.equal(view.run.hidden, true, "the stop button waits for a cancelable phase");
    await fake.emit("operation:state", state("erase", "Стираю flash — отмена временно недоступна", false));
    assert.equal((await fake.view()).run.hidden, true);
    await fake.emit("operation:state", state("finish", "", true));
    view = await fake.view();
    assert.equal(view.run.hidden, false);
    assert.equal(view.run.text, "Остановить операцию");
    // The refusal cleared cancel-requested: an error now counts as a failure.
    await fake.reply(run, fail("esptool завершился с кодом 2"));
    view = await fake.waitFor((v) => v.status === "Операция не выполнена");
    assert.equal(view.dot, "error");
  });
});

// Without a stop pressed on this page (another tab, or the program closing) only the reply's kind
// tells a stop from a fault.
test("an unrequested end is a stop by its kind, never by its words", async (t) => {
  const cases = [
    { name: "a cancellation in other words", answer: fail("context canceled", "cancelled"), cancelled: true },
    { name: "a fault quoting the cancellation", answer: fail("esptool: операция отменена пользователем"), cancelled: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const fake = await readyPage("diagnose");
      const run = await startRun(fake);
      await fake.emit("operation:log", line("Определяю контроллер", 1));
      await fake.reply(run, c.answer);
      const view = await fake.waitFor((v) => v.status === (c.cancelled ? "Операция отменена" : "Операция не выполнена"));
      assert.equal(view.progressLabel, c.cancelled ? "Операция безопасно отменена" : "Операция не выполнена");
      assert.equal(view.progressState, c.cancelled ? "idle" : "error");
      assert.equal(view.steps[0], c.cancelled ? "" : "failed");
      assert.equal(view.support === null, c.cancelled, "only a fault offers the archive");
      assert.equal(logLines(view.log).at(-1), c.answer.error);
    });
  }
});

test("the safety dialog", async (t) => {
  await t.test("erase on a recognised port asks once and sends ERASE", async () => {
    const fake = await readyPage("erase");
    await fake.page.click("#run-operation");
    let view = await fake.view();
    assert.deepEqual(view.dialog, {
      classes: ["safety-dialog", "destructive"],
      kicker: "Необратимая операция",
      title: "Полностью стереть flash?",
      description: "Отмена доступна до начала непосредственного стирания flash.",
      deviceClasses: ["safety-device", "known-device"],
      deviceName: "COM3",
      deviceDescription: "Silicon Labs CP210x USB to UART Bridge · VID 10C4 · PID EA60 · SN 0001 · Silicon Labs CP210x",
      targetNote: "ESP32 DEVKIT1 или ESP32-S3 определится автоматически через chip_id и размер flash после подтверждения.",
      consequences: [
        "Будут удалены firmware, настройки Wi-Fi и все данные устройства.",
        "Во время erase_flash отмена блокируется: не отключайте USB или питание.",
        "Для восстановления потребуется заново установить firmware.",
      ],
      confirm: "Да, удалить все",
      confirmClasses: ["button", "primary", "danger"],
      focused: "safety-cancel",
    });
    await saveScreenshot(fake.page, "dialog-erase");
    await fake.page.click("#safety-confirm");
    const run = await fake.nextCall("RunOperation");
    assert.deepEqual(run.args, [{ kind: "erase", device: "COM3", confirmation: "ERASE", dryRun: false }]);
    assert.equal((await fake.view()).dialog, null);
  });

  await t.test("flash on an unrecognised port asks twice, the second time in red", async () => {
    const fake = await readyPage("flash", "COM7");
    await fake.page.click("#run-operation");
    let view = await fake.view();
    assert.equal(view.dialog.title, "Установить firmware на устройство?");
    assert.equal(view.dialog.kicker, "Запись во flash");
    assert.deepEqual(view.dialog.deviceClasses, ["safety-device", "unknown-device"]);
    assert.equal(view.dialog.deviceDescription, "Стандартный последовательный порт");
    assert.equal(view.dialog.confirm, "Да, скачать и прошить");
    await fake.page.click("#safety-confirm");
    await fake.page.waitForFunction(() => document.getElementById("safety-dialog").open);
    view = await fake.view();
    assert.deepEqual(view.dialog, {
      classes: ["safety-dialog", "destructive", "critical-warning"],
      kicker: "Порт не распознан",
      title: "Все равно продолжить?",
      description: "Кажется, COM7 — Стандартный последовательный порт — не является известным устройством ESP32.",
      deviceClasses: ["safety-device", "unknown-device"],
      deviceName: "COM7",
      deviceDescription: "Стандартный последовательный порт",
      targetNote: "Программа все равно запросит chip_id и остановится, если контроллер или размер flash не поддерживается.",
      consequences: [
        "Выбранный порт не похож на Espressif, CP210x, CH34x/CH910x или FTDI.",
        "Обращение к чужому последовательному устройству может изменить его состояние.",
        "При совпадении ответа с ESP32 начнется загрузка и запись firmware.",
      ],
      confirm: "Все равно продолжить",
      confirmClasses: ["button", "primary", "danger"],
      focused: "safety-cancel",
    });
    await saveScreenshot(fake.page, "dialog-unknown-port");
    assert.ok(!(await fake.methods()).includes("RunOperation"));
    await fake.page.click("#safety-confirm");
    const run = await fake.nextCall("RunOperation");
    assert.deepEqual(run.args, [{ kind: "flash", device: "COM7", confirmation: "FLASH", dryRun: false }]);
  });

  await t.test("Escape in the red stage forgets the run, and the next opening starts over", async () => {
    const fake = await readyPage("erase", "COM7");
    await fake.page.click("#run-operation");
    await fake.page.click("#safety-confirm");
    await fake.page.waitForFunction(() => document.getElementById("safety-dialog").open);
    let view = await fake.view();
    assert.equal(view.dialog.consequences[2], "При совпадении ответа с ESP32 будет полностью очищена flash.");
    await fake.page.keyboard.press("Escape");
    view = await fake.view();
    assert.equal(view.dialog, null);

    await fake.page.click("#run-operation");
    view = await fake.view();
    assert.equal(view.dialog.kicker, "Необратимая операция");
    assert.deepEqual(view.dialog.classes, ["safety-dialog", "destructive"]);
    await fake.page.keyboard.press("Escape");
    assert.equal((await fake.view()).dialog, null);

    await fake.page.click("#run-operation");
    await fake.page.click("#safety-cancel");
    assert.equal((await fake.view()).dialog, null);
    await new Promise((resolve) => setTimeout(resolve, 50));
    assert.ok(!(await fake.methods()).includes("RunOperation"));
  });

  await t.test("operations without safety texts start at once", async (t2) => {
    for (const operation of ["diagnose", "startup"]) {
      await t2.test(operation, async () => {
        const fake = await readyPage(operation);
        await fake.page.click("#run-operation");
        const run = await fake.nextCall("RunOperation");
        assert.deepEqual(run.args, [{ kind: operation, device: "COM3", confirmation: "", dryRun: false }]);
        assert.equal((await fake.view()).dialog, null);
      });
    }
  });
});

test("a failed run offers the support archive", async (t) => {
  const cases = [
    {
      name: "with the application's analysis",
      failed: {
        message: "проверка запуска обнаружила повторный старт или ошибку прошивки",
        analysis: "Устройство перезапускается. Установите firmware заново.",
        sessionDir: "/s",
        operationDir: "/s/2026-03-04_10-00-00-startup",
        canArchive: true,
      },
      support: {
        description: "Устройство перезапускается. Установите firmware заново.",
        path: "/s/2026-03-04_10-00-00-startup",
      },
    },
    {
      name: "with an empty analysis",
      failed: { message: "x", analysis: "", sessionDir: "/s", operationDir: "", canArchive: true },
      support: { description: "Соберите архив с полным журналом текущей сессии.", path: null },
    },
    {
      name: "without the application's offer",
      failed: null,
      support: {
        description: "Причина не распознана автоматически. Соберите архив с полным журналом сессии для разработчика.",
        path: null,
      },
    },
    {
      name: "when the application says no archive",
      failed: { message: "выберите последовательный порт", analysis: "Выберите порт.", canArchive: false },
      support: {
        description: "Причина не распознана автоматически. Соберите архив с полным журналом сессии для разработчика.",
        path: null,
      },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const fake = await readyPage("startup");
      await fake.page.click("#run-operation");
      const run = await fake.nextCall("RunOperation");
      await fake.emit("operation:log", line("Перезапускаю контроллер", 2));
      if (c.failed) await fake.emit("operation:failed", c.failed);
      await fake.reply(run, fail("проверка запуска обнаружила повторный старт или ошибку прошивки"));
      const view = await fake.waitFor((v) => v.status === "Операция не выполнена");
      assert.equal(view.dot, "error");
      assert.equal(view.progressLabel, "Операция не выполнена");
      assert.equal(view.progressValue, "ОШИБКА");
      assert.equal(view.progressState, "error");
      assert.deepEqual(view.steps, ["done", "failed", "", "", ""]);
      assert.equal(logLines(view.log).at(-1), "проверка запуска обнаружила повторный старт или ошибку прошивки");
      assert.deepEqual(view.support, {
        state: "error",
        kicker: "Обнаружена ошибка",
        title: "Подготовить данные для разработчика?",
        description: c.support.description,
        path: c.support.path,
        action: "create",
        actionText: "Собрать архив для разработчика",
        actionDisabled: false,
      });
      if (c.support.path) await saveScreenshot(fake.page, "run-failed");
    });
  }
});

test("the support archive run", async (t) => {
  const archive = {
    path: "/home/tech/.config/Ordelt Tool/diagnostics/session-2026-03-04_10-00-00.zip",
    sessionDir: "/home/tech/.config/Ordelt Tool/diagnostics/session-2026-03-04_10-00-00",
    opened: true,
  };
  const cases = [
    {
      name: "opened in the file manager",
      answer: ok(archive),
      status: ["Архив сессии готов", "connected"],
      progress: ["Архив текущей сессии собран", "100%"],
      support: {
        state: "success",
        kicker: "Архив поддержки",
        title: "Архив сессии готов",
        description: "Проводник открыт. Передайте этот ZIP-файл разработчику.",
        path: archive.path,
        action: "open",
        actionText: "Показать архив",
        actionDisabled: false,
      },
      log: "Архив для разработчика: " + archive.path,
    },
    {
      name: "the file manager did not open",
      answer: ok({ ...archive, opened: false, openError: "xdg-open not found" }),
      status: ["Архив сессии готов", "connected"],
      progress: ["Архив текущей сессии собран", "100%"],
      support: {
        state: "warning",
        kicker: "Архив поддержки",
        title: "Архив сессии готов",
        description: "Архив сохранен, но Проводник не открылся: xdg-open not found",
        path: archive.path,
        action: "open",
        actionText: "Показать архив",
        actionDisabled: false,
      },
      log: "Архив для разработчика: " + archive.path,
    },
    {
      name: "packing fails",
      answer: fail("дождитесь завершения текущей операции"),
      status: ["Архив не собран", "error"],
      progress: ["Не удалось собрать архив сессии", "ОШИБКА"],
      support: {
        state: "error",
        kicker: "Обнаружена ошибка",
        title: "Подготовить данные для разработчика?",
        description: "дождитесь завершения текущей операции",
        path: null,
        action: "create",
        actionText: "Собрать архив для разработчика",
        actionDisabled: false,
      },
      log: "дождитесь завершения текущей операции",
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const fake = await readyPage("support");
      await fake.page.click("#run-operation");
      const call = await fake.nextCall("CreateSupportArchive");
      assert.deepEqual(call.args, []);
      let view = await fake.view();
      assert.equal(view.status, "Собираю архив сессии…");
      assert.equal(view.run.hidden, true, "a support archive cannot be cancelled");
      assertRemainingAbout(view.remaining, 10);
      assert.equal(view.banner, false);
      assert.equal(view.progressLabel, "Собрать архив для разработчика");
      assert.deepEqual(view.tabsDisabled, ["diagnose", "flash", "startup", "erase", "monitor", "support"]);
      if (c.answer.ok) await fake.emit("archive:ready", c.answer.result);
      await fake.reply(call, c.answer);
      view = await fake.waitFor((v) => v.status === c.status[0]);
      assert.equal(view.dot, c.status[1]);
      assert.deepEqual([view.progressLabel, view.progressValue], c.progress);
      assert.deepEqual(view.support, c.support);
      assert.equal(logLines(view.log).at(-1), c.log);
      assert.equal(view.run.hidden, false);
      assert.match(view.remaining, /^заняло \d+ с$/);
      assert.deepEqual(view.steps, c.answer.ok ? ["done", "done", "done", "done", "done"] : ["", "", "", "", ""]);
    });
  }
});

test("the support panel's button builds the archive and shows it", async () => {
  const fake = await readyPage("diagnose");
  await fake.page.click("#run-operation");
  const run = await fake.nextCall("RunOperation");
  await fake.emit("operation:failed", { message: "m", analysis: "Проверьте кабель USB.", sessionDir: "/s", operationDir: "/s/op", canArchive: true });
  await fake.reply(run, fail("m"));
  await fake.waitFor((v) => v.status === "Операция не выполнена");

  // First attempt fails, the second succeeds.
  await fake.page.click("#support-action");
  let view = await fake.view();
  assert.equal(view.support.actionText, "Собираю архив…");
  assert.equal(view.support.actionDisabled, true);
  assert.equal(view.run.disabled, false, "the rest of the page stays usable");
  await fake.reply(await fake.nextCall("CreateSupportArchive"), fail("не удалось создать архив: disk full"));
  view = await fake.waitFor((v) => !v.support.actionDisabled);
  assert.equal(view.support.state, "error");
  assert.equal(view.support.description, "не удалось создать архив: disk full");
  assert.equal(view.support.actionText, "Повторить сбор архива");

  await fake.page.click("#support-action");
  await fake.reply(await fake.nextCall("CreateSupportArchive"), ok({ path: "/s.zip", sessionDir: "/s", opened: true }));
  view = await fake.waitFor((v) => v.support.action === "open");
  assert.equal(view.support.state, "success");
  assert.equal(view.support.path, "/s.zip");
  assert.equal(view.support.actionText, "Показать архив");
  assert.equal(logLines(view.log).at(-1), "Архив для разработчика: /s.zip");

  await fake.page.click("#support-action");
  const reveal = await fake.nextCall("RevealArchive");
  assert.deepEqual(reveal.args, ["/s.zip"]);
  assert.equal((await fake.view()).support.actionDisabled, true);
  await fake.reply(reveal, fail("не удалось открыть файловый менеджер: exit status 3"));
  view = await fake.waitFor((v) => !v.support.actionDisabled);
  assert.equal(view.support.state, "warning");
  assert.equal(view.support.description, "не удалось открыть файловый менеджер: exit status 3");

  await fake.page.click("#support-action");
  await fake.reply(await fake.nextCall("RevealArchive"), ok(null));
  view = await fake.waitFor((v) => !v.support.actionDisabled);
  assert.equal(view.support.action, "open");
});

test("a finished operation that produced an archive shows it", async () => {
  const fake = await readyPage("diagnose");
  await fake.page.click("#run-operation");
  await fake.reply(await fake.nextCall("RunOperation"), ok({ kind: "diagnose", device: "COM3", success: true, sessionDir: "/s", operationDir: "/s/op", archive: "/s.zip", summary: "Готово" }));
  const view = await fake.waitFor((v) => v.status === "Операция завершена");
  assert.deepEqual(logLines(view.log).slice(-2), ["Готово", "Архив: /s.zip"]);
  assert.equal(view.support.state, "success");
  assert.equal(view.support.path, "/s.zip");
});

test("switching operations shows each entry's texts", async () => {
  const fake = await readyPage("diagnose");
  const expected = {
    diagnose: ["Диагностика устройства", "Начать диагностику", false],
    flash: ["Установить firmware", "Скачать и прошить", true],
    startup: ["Проверить запуск", "Перезапустить и проверить", false],
    erase: ["Полностью стереть flash", "Стереть flash", true],
    monitor: ["Чтение лога порта", "Открыть лог порта", false],
    support: ["Собрать архив для разработчика", "Собрать архив сессии", false],
  };
  for (const [operation, [title, runText, danger]] of Object.entries(expected)) {
    await fake.page.click(`[data-operation="${operation}"]`);
    const view = await fake.view();
    assert.equal(view.activeTab, operation);
    assert.equal(view.title, title);
    assert.equal(view.run.text, runText);
    assert.equal(view.run.classes.includes("danger"), danger, operation);
    assert.equal(view.steps.length, 5);
  }
});
