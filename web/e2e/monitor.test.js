// The serial monitor from the page to the virtual board and back: the port opened at the chosen
// speed, the device's text arriving live and whole, the port closed and its record kept, and a
// board that vanishes while the port is open.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";

import { launchChromium, logLines, startStack } from "./support/stack.js";

let browser;
before(async () => {
  browser = await launchChromium();
});
after(() => browser?.close());

// The log view without the page's own time-stamped lines, which may land in the middle of a
// device line that is still arriving.
const deviceText = (log) => log.replace(/\[\d\d:\d\d:\d\d\] [^\n]*\n/g, "");

const greeting = "Привет, оператор: ёжик щупает шину — 100 %";

test("the monitor shows the device's text live, Cyrillic intact, and closes with its record", async (t) => {
  // One byte per write splits every Cyrillic letter between two reads.
  const stack = await startStack(browser, t, {
    board: { chunk: 1, chunk_delay_ms: 1, steps: [{ boot: true }, { line: greeting }, { sleep_ms: 60000 }] },
  });
  await stack.started();
  await stack.page.click('[data-operation="monitor"]');
  await stack.page.selectOption("#baud-rate", "230400");
  await stack.page.click("#run-operation");

  // Open once the connected event has come and Connect has answered.
  let view = await stack.waitFor((v) => v.run.text === "Закрыть лог порта" && !v.run.disabled, "the open monitor");
  assert.equal(view.status, `${stack.boardLink} · 230400 бод`);
  assert.equal(view.dot, "connected");
  assert.deepEqual(view.tabsDisabled, ["diagnose", "flash", "startup", "erase", "support"]);
  assert.equal(view.portsDisabled, true);
  assert.equal(view.baudDisabled, true);
  assert.equal(view.refreshDisabled, true);
  // The device's text is appended as it comes, so the page's own line may follow a partial one.
  assert.ok(view.log.includes(`] Открыт ${stack.boardLink} на 230\u00a0400 бод\n`) || view.log.includes(`] Открыт ${stack.boardLink} на 230\u202f400 бод\n`), view.log);

  // The device's lines arrive while the port stays open.
  view = await stack.waitFor((v) => deviceText(v.log).includes(greeting), "the device's text");
  assert.ok(deviceText(view.log).includes("[Boot] Firmware 2026.3.4, env esp32s3-wt32"), view.log);
  assert.ok(deviceText(view.log).includes("[CAN] Шина запущена, 500 кбит/с"), view.log);
  assert.ok(!view.log.includes("\uFFFD"), "no replacement characters");
  assert.equal(view.progressLabel, "Читаю данные последовательного порта");
  assert.equal(view.progress, null);
  await stack.screenshot("monitor-open");

  await stack.page.click("#run-operation");
  view = await stack.waitFor((v) => v.progressLabel === "Лог порта закрыт и сохранен", "the closed monitor");
  assert.equal(view.progressState, "success");
  assert.equal(view.progressValue, "100%");
  assert.equal(view.status, "Порт закрыт");
  assert.deepEqual(view.steps, ["done", "done", "done", "done", "done"]);
  assert.equal(view.run.text, "Открыть лог порта");
  assert.deepEqual(view.tabsDisabled, []);
  assert.equal(view.portsDisabled, false);

  // The monitor's run is an operation of its own, and the device's text is in its log.
  const monitors = (await stack.operations()).filter((op) => op.record?.kind === "monitor");
  assert.equal(monitors.length, 1);
  // Each piece read becomes a record of its own there, so the text is the records put together.
  const operationLog = await readFile(path.join(monitors[0].dir, "operation.log"), "utf8");
  const recorded = operationLog
    .split("\n")
    .filter((line) => /^\[[^\]]+\] \[device\] /.test(line))
    .map((line) => line.replace(/^\[[^\]]+\] \[device\] /, ""))
    .join("");
  assert.ok(recorded.includes(greeting), operationLog.slice(0, 2000));
});

test("a board that vanishes with the monitor open: the read error, then the port closed", async (t) => {
  const stack = await startStack(browser, t, {
    board: { steps: [{ line: "Работаю, жду команду" }, { sleep_ms: 300 }, { vanish_forever: true }] },
  });
  await stack.started();
  await stack.page.click('[data-operation="monitor"]');
  await stack.page.click("#run-operation");

  const view = await stack.waitFor((v) => v.status === "Порт закрыт", "the broken connection closed");
  const lines = logLines(view.log);
  assert.ok(view.log.includes("Работаю, жду команду"), view.log);
  assert.ok(
    lines.some((line) => line.startsWith(`Ошибка чтения ${stack.boardLink}: `)),
    lines.join("\n"),
  );
  assert.deepEqual(view.steps, ["", "", "failed", "", ""]);
  assert.equal(view.progressLabel, "Чтение порта завершилось ошибкой");
  assert.equal(view.progressState, "error");
  // The controls are free again without the page having asked to close.
  assert.equal(view.run.text, "Открыть лог порта");
  assert.deepEqual(view.tabsDisabled, []);
  assert.equal(view.portsDisabled, false);
  await stack.screenshot("monitor-vanished");
});
