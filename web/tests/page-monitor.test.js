// The serial monitor, device data in the log view and the log's size limit.
import assert from "node:assert/strict";
import { test } from "node:test";

import {
  fail,
  logLines,
  ok,
  saveScreenshot,
  useBrowserSession,
} from "./support/harness.js";

const shared = useBrowserSession();

const connected = { connected: true, device: "COM3", baudRate: 115200 };
const closed = { connected: false, device: "", baudRate: 0 };

async function monitorPage() {
  const fake = await shared.session.load();
  await fake.started();
  await fake.page.click('[data-operation="monitor"]');
  return fake;
}

test("opening and closing the monitor", async () => {
  const fake = await monitorPage();
  let view = await fake.view();
  assert.equal(view.title, "Чтение лога порта");
  assert.equal(view.run.text, "Открыть лог порта");
  assert.deepEqual(view.stepNames, ["Выбор порта", "Открытие", "Чтение данных", "Закрытие", "Лог сохранен"]);

  await fake.page.click("#run-operation");
  const connect = await fake.nextCall("Connect");
  assert.deepEqual(connect.args, ["COM3", 115200]);
  view = await fake.view();
  assert.equal(view.run.disabled, true, "a second press cannot start a second Connect");
  assert.deepEqual(view.tabsDisabled, ["diagnose", "flash", "startup", "erase", "monitor", "support"]);
  assert.deepEqual(view.steps, ["done", "current", "", "", ""]);
  assert.equal(view.progressLabel, "Открываю последовательный порт");
  assert.equal(view.progressValue, "20%");
  assert.equal(view.remaining, null);

  // The application's own events arrive while the call is pending.
  await fake.emit("operation:log", { level: "info", message: "Открываю порт COM3 для непрерывного чтения", step: 1, total: 5 });
  await fake.emit("serial:connection", connected);
  await fake.emit("operation:log", { level: "success", message: "Порт COM3 открыт, читаю данные", step: 3, total: 5 });
  await fake.reply(connect, ok(null));
  view = await fake.waitFor((v) => !v.run.disabled, "the monitor to open");
  assert.match(logLines(view.log).at(-1), /^Открыт COM3 на 115\s200 бод$/);
  assert.equal(view.status, "COM3 · 115200 бод");
  assert.equal(view.dot, "connected");
  assert.equal(view.run.text, "Закрыть лог порта");
  assert.deepEqual(view.steps, ["done", "done", "current", "", ""]);
  assert.equal(view.progressLabel, "Читаю данные последовательного порта");
  assert.equal(view.progressValue, "ВЫПОЛНЯЕТСЯ");
  assert.deepEqual(view.tabsDisabled, ["diagnose", "flash", "startup", "erase", "support"]);
  assert.equal(view.portsDisabled, true);
  assert.equal(view.refreshDisabled, true);
  assert.equal(view.baudDisabled, true);

  // Device output goes in raw: no time stamps, no added line feeds, pieces joined as they came.
  const before = view.log;
  for (const chunk of ["ets Jun  8 2016 00:22:57\r\n", "rst:0x1 (POWERON", "_RESET)\n", "Привет, "]) {
    await fake.emit("serial:data", chunk);
  }
  view = await fake.view();
  assert.equal(view.log, before + "ets Jun  8 2016 00:22:57\r\nrst:0x1 (POWERON_RESET)\nПривет, ");
  await saveScreenshot(fake.page, "monitor-open");

  await fake.page.click("#run-operation");
  const disconnect = await fake.nextCall("Disconnect");
  assert.deepEqual(disconnect.args, []);
  view = await fake.view();
  assert.deepEqual(view.steps, ["done", "done", "done", "current", ""]);
  assert.equal(view.progressLabel, "Закрываю последовательный порт");
  assert.equal(view.progressValue, "80%");
  await fake.emit("serial:connection", closed);
  await fake.reply(disconnect, ok(null));
  view = await fake.waitFor((v) => v.progressLabel === "Лог порта закрыт и сохранен", "the monitor to close");
  assert.deepEqual(view.steps, ["done", "done", "done", "done", "done"]);
  assert.equal(view.progressValue, "100%");
  assert.equal(view.progressState, "success");
  assert.equal(view.status, "Порт закрыт");
  assert.equal(view.dot, "idle");
  assert.equal(view.run.text, "Открыть лог порта");
  assert.deepEqual(view.tabsDisabled, []);
  assert.equal(view.portsDisabled, false);
});

test("the monitor opens at the chosen baud rate", async () => {
  const fake = await monitorPage();
  await fake.page.selectOption("#baud-rate", "921600");
  await fake.page.click("#run-operation");
  const connect = await fake.nextCall("Connect");
  assert.deepEqual(connect.args, ["COM3", 921600]);
  await fake.reply(connect, ok(null));
  await fake.emit("serial:connection", { connected: true, device: "COM3", baudRate: 921600 });
  const view = await fake.waitFor((v) => v.status === "COM3 · 921600 бод");
  assert.match(logLines(view.log).at(-1), /^Открыт COM3 на 921\s600 бод$/);
});

test("failures of opening and closing", async (t) => {
  const cases = [
    {
      name: "open fails",
      method: "Connect",
      error: "не удалось открыть COM3: permission denied",
      steps: ["", "failed", "", "", ""],
      run: "Открыть лог порта",
    },
    {
      name: "close fails",
      method: "Disconnect",
      error: "закрытие COM3 не завершилось за 1 с",
      steps: ["", "", "", "failed", ""],
      run: "Закрыть лог порта",
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const fake = await monitorPage();
      if (c.method === "Disconnect") {
        await fake.emit("serial:connection", connected);
        await fake.waitFor((v) => v.run.text === "Закрыть лог порта");
      }
      await fake.page.click("#run-operation");
      await fake.reply(await fake.nextCall(c.method), fail(c.error));
      const view = await fake.waitFor((v) => !v.run.disabled, "the run button to come back");
      assert.deepEqual(logLines(view.log).slice(-1), [c.error]);
      assert.equal(view.status, "Ошибка порта");
      assert.equal(view.dot, "error");
      assert.deepEqual(view.steps, c.steps);
      assert.equal(view.progressLabel, "Не удалось изменить состояние порта");
      assert.equal(view.progressValue, "ОШИБКА");
      assert.equal(view.run.text, c.run);
    });
  }
});

test("unplugging the device with the monitor open", async () => {
  const fake = await monitorPage();
  await fake.page.click("#run-operation");
  await fake.emit("serial:connection", connected);
  await fake.reply(await fake.nextCall("Connect"), ok(null));
  await fake.waitFor((v) => v.run.text === "Закрыть лог порта" && !v.run.disabled);

  await fake.emit("serial:error", "Ошибка чтения COM3: device disconnected");
  let view = await fake.view();
  assert.equal(view.status, "Ошибка порта");
  assert.equal(view.dot, "error");
  assert.deepEqual(view.steps, ["", "", "failed", "", ""]);
  assert.equal(view.progressLabel, "Чтение порта завершилось ошибкой");
  assert.equal(view.progressValue, "ОШИБКА");
  assert.equal(logLines(view.log).at(-1), "Ошибка чтения COM3: device disconnected");

  await fake.emit("serial:connection", closed);
  view = await fake.view();
  assert.equal(view.status, "Порт закрыт");
  assert.equal(view.run.text, "Открыть лог порта");
  assert.deepEqual(view.tabsDisabled, []);
  assert.equal(view.portsDisabled, false);
});

test("a read error outside the monitor view leaves the step line alone", async () => {
  const fake = await shared.session.load();
  await fake.started();
  await fake.emit("serial:error", "Ошибка чтения COM3: EOF");
  const view = await fake.view();
  assert.equal(view.status, "Ошибка порта");
  assert.deepEqual(view.steps, ["", "", "", "", ""]);
  assert.equal(view.progressLabel, "Установлена актуальная версия");
});

test("the log keeps growing with device data and is cut by the next time-stamped line", async () => {
  const fake = await shared.session.load();
  await fake.started();
  const head = "H".repeat(100);
  // Built in the page: a megabyte through the protocol would only slow the test.
  const length = await fake.page.evaluate((prefix) => {
    const chunk = prefix + "d".repeat(1000000 - prefix.length) + "tail\n";
    window.__ordeltBridge.receive(JSON.stringify({ event: "serial:data", payload: chunk }));
    return document.getElementById("log").textContent.length;
  }, head);
  assert.ok(length > 1000000, "device data alone does not trigger the limit");

  await fake.emit("operation:log", { level: "info", message: "последняя строка", step: 0, total: 0 });
  const log = await fake.text("#log");
  assert.equal(log.length, 750000);
  assert.ok(log.endsWith("] последняя строка\n"));
  assert.ok(log.includes("dtail\n["), "the most recent text is kept");
  assert.ok(!log.includes(head), "the oldest text is dropped");

  // A line that stays under the limit cuts nothing.
  await fake.emit("operation:log", { level: "command", message: "esptool.py version", step: 0, total: 0 });
  const after = await fake.text("#log");
  assert.ok(after.startsWith(log));
  assert.match(after.slice(log.length), /^\[\d\d:\d\d:\d\d\] › esptool\.py version\n$/);

  await fake.page.click("#clear");
  assert.equal(await fake.text("#log"), "");
  // The length starts from zero again: a short line after clearing is not cut.
  await fake.emit("operation:log", { level: "info", message: "снова", step: 0, total: 0 });
  assert.deepEqual(logLines(await fake.text("#log")), ["снова"]);
});

// The view keeps its text in blocks so that a flood of device data lays out only its newest
// part; what the user reads and copies must still be exactly the text that arrived.
test("device text split across many chunks reads as it came, in blocks of whole lines", async () => {
  const fake = await shared.session.load();
  await fake.started();
  await fake.page.click("#clear");
  const result = await fake.page.evaluate(() => {
    const pieces = [];
    for (let i = 0; i < 3000; i++) pieces.push(`строка ${i} `, "данные 0x" + i.toString(16), i % 7 === 0 ? "\r\n" : "\n");
    pieces.push("x".repeat(200000)); // one endless line with no line feed
    pieces.push(" конец без перевода");
    for (const piece of pieces) {
      window.__ordeltBridge.receive(JSON.stringify({ event: "serial:data", payload: piece }));
    }
    const log = document.getElementById("log");
    const blocks = [...log.children].map((block) => block.textContent);
    return { sent: pieces.join(""), text: log.textContent, blocks };
  });
  assert.equal(result.text, result.sent);
  assert.ok(result.blocks.length > 3, `the text is split (${result.blocks.length} blocks)`);
  const closedBlocks = result.blocks.slice(0, -1);
  const endsLine = closedBlocks.filter((block) => block.endsWith("\n"));
  // Only the endless line may be cut without a line feed, and only in large pieces.
  for (const block of closedBlocks) {
    assert.ok(block.endsWith("\n") || block.length >= 4 * 16384, `a block ends inside a short line: …${block.slice(-20)}`);
  }
  assert.ok(endsLine.length >= 3);
});
