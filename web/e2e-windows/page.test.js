// The Windows program's page, served by ordelt-tool.exe under Wine in its window mode and driven
// from this machine's Chromium: its start-up with the port Windows lists, a diagnose and a flash
// of the virtual board through the Windows stand-in, and its lifetime, which is its page's. The
// program keeps its records in the prefix's one user's folders, so these run one at a time.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { after, before, test } from "node:test";

import { addFirmwareRelease, detectedBoard, launchChromium, logLines, startWindowsStack, toolRelease } from "../e2e/support/stack.js";

let browser;
before(async () => {
  browser = await launchChromium();
});
after(() => browser?.close());

// How long the program waits for a reloaded page's next stream before it ends.
const pageGoneGraceMs = 5000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

test("start-up lists the adapter Windows knows and selects it", async (t) => {
  const stack = await startWindowsStack(browser, t, { com: "COM61" });
  const view = await stack.started();

  assert.equal(view.version, "v0.4.10");
  assert.equal(view.progressLabel, "Установлена актуальная версия");
  assert.deepEqual(
    view.options.find((option) => option.value === "COM61"),
    // The friendly name without the port Windows appends to it, and no maker, which the name
    // holds already.
    { value: "COM61", text: "● COM61 — Silicon Labs CP210x USB to UART Bridge · Silicon Labs CP210x", className: "port-known" },
  );
  assert.equal(view.port, "COM61");
  assert.deepEqual(view.portClasses, ["known-device"]);
  assert.equal(view.portDetails, "Silicon Labs CP210x · VID 10C4 · PID EA60 · SN ORDELTE2ECOM61 · рекомендуемый");
  await stack.screenshot("windows-startup");
});

test("a diagnose and then a flash of the board, end to end", async (t) => {
  const release = toolRelease("v0.4.10");
  const { images, target } = await addFirmwareRelease(release);
  const stack = await startWindowsStack(browser, t, { com: "COM62", release });
  await stack.started();

  // The device log is captured for the program's full 20 seconds.
  await stack.page.click("#run-operation");
  let view = await stack.waitFor((v) => v.status === "Операция завершена", "the end of the diagnose", 90000);
  assert.equal(view.progressLabel, "Диагностика завершена");
  assert.equal(view.progressState, "success");
  assert.equal(view.target, detectedBoard);
  assert.ok(view.log.includes("[CAN] Шина запущена, 500 кбит/с"), "the device's lines");

  await stack.page.click('[data-operation="flash"]');
  await stack.page.click("#run-operation");
  view = await stack.waitFor((v) => v.dialog !== null, "the dialog");
  assert.equal(view.dialog.confirm, "Да, скачать и прошить");
  await stack.page.click("#safety-confirm");
  const flashed = "Прошивка записана, проверена чтением и успешно запущена";
  view = await stack.waitFor((v) => v.progressLabel === flashed || v.progressState === "error", "the end of the flash", 120000);
  assert.equal(view.progressLabel, flashed, logLines(view.log).join("\n"));
  assert.deepEqual(view.steps, ["done", "done", "done", "done", "done"]);
  await stack.screenshot("windows-flash-done");

  const flash = await readFile(stack.flashFile);
  for (const image of images) {
    const offset = Number(image.offset);
    assert.ok(flash.subarray(offset, offset + image.content.length).equals(image.content), image.asset);
  }
  const records = (await stack.operations()).map((op) => op.record);
  assert.deepEqual(
    records.map((r) => [r?.kind, r?.success, r?.device]),
    [
      ["diagnose", true, "COM62"],
      ["flash", true, "COM62"],
    ],
  );
  assert.equal(records[1].target, target.id);
  // The stand-in was given the COM name as the port.
  const commands = await stack.esptoolCommands();
  assert.ok(commands.some((args) => args.includes("write_flash") && args.includes("COM62")), JSON.stringify(commands));
});

test("the program lives as long as its page: a reload keeps it, closing the page ends it", async (t) => {
  const stack = await startWindowsStack(browser, t, { com: "COM63" });
  await stack.started();

  await stack.page.reload();
  await stack.started();
  await sleep(pageGoneGraceMs + 2000);
  assert.equal(stack.host.exit, null, "ended although the page came back");

  await stack.page.close();
  const exit = await Promise.race([stack.host.exited, sleep(60000).then(() => "still running")]);
  assert.deepEqual(exit, { code: 0, signal: null }, stack.host.stderr);
});
