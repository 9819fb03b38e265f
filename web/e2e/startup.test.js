// The page's start-up against the real application: tool information from the compiled-in
// manifest, the port list with recognition, the update check, and the layout at two window sizes.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";

import { latestReleasePath, launchChromium, logLines, startStack, supportDir, toolRelease } from "./support/stack.js";

let browser;
before(async () => {
  browser = await launchChromium();
});
after(() => browser?.close());

const manifest = JSON.parse(await readFile(path.join(supportDir, "..", "..", "resources", "manifest.json"), "utf8"));

// How the host's port records look on the page.
const knownOption = (device) => ({
  value: device,
  text: `● ${device} — CP2102N USB to UART Bridge Controller · Silicon Labs · Silicon Labs CP210x`,
  className: "port-known",
});
const unknownOption = (device) => ({
  value: device,
  text: `▲ ${device} — Последовательный порт · НЕИЗВЕСТНОЕ УСТРОЙСТВО`,
  className: "port-unknown",
});

test("start-up shows the tool, the recognised port first and the update check's answer", async (t) => {
  const stack = await startStack(browser, t);
  const view = await stack.started();

  assert.equal(view.version, "v0.4.10");
  assert.equal(view.firmwareVersion, manifest.firmwareVersion);
  assert.equal(view.firmwareTargets, manifest.targets.map((target) => target.chip.toUpperCase()).join(" · "));

  // The recognised bridge sorts first and is selected as the recommended port.
  assert.deepEqual(view.options, [knownOption(stack.boardLink), unknownOption(stack.unknownLink)]);
  assert.equal(view.port, stack.boardLink);
  assert.deepEqual(view.portClasses, ["known-device"]);
  assert.equal(view.portDetails, "Silicon Labs CP210x · VID 10C4 · PID EA60 · SN 0001 · рекомендуемый");
  assert.equal(view.status, "Найдено портов: 2");
  assert.equal(view.target, "Определится автоматически");

  assert.equal(view.progressLabel, "Установлена актуальная версия");
  assert.equal(view.progressValue, "ГОТОВО");
  assert.equal(view.update.hidden, true);
  assert.deepEqual(logLines(view.log), []);
  assert.deepEqual(view.run, { text: "Начать диагностику", hidden: false, disabled: false, classes: ["button", "primary", "run-button"] });

  // The host serves the page this build made, not an older one compiled in before it.
  if (process.env.PAGE_DIR) {
    for (const file of ["index.html", "assets/app.js", "assets/app.css"]) {
      const served = await stack.page.evaluate(async (name) => (await fetch("/" + name)).text(), file === "index.html" ? "" : file);
      assert.equal(served, await readFile(path.join(process.env.PAGE_DIR, file), "utf8"), file);
    }
  }

  const requests = await stack.releaseRequests();
  assert.deepEqual(requests.map((r) => r.path), [latestReleasePath]);

  // The window's run has its session from the start, and the listing is in its log.
  const sessionLog = await readFile(path.join(await stack.sessionDir(), "session.log"), "utf8");
  assert.match(sessionLog, /found 2 serial ports/);

  // Choosing the other port shows it as unknown.
  await stack.page.selectOption("#port-select", stack.unknownLink);
  const other = await stack.view();
  assert.deepEqual(other.portClasses, ["unknown-device"]);
  assert.deepEqual(other.portDetailsClasses, ["hint", "unknown-device"]);
  assert.equal(other.portDetails, "Неизвестное устройство");
});

test("the update check's three answers", async (t) => {
  const cases = [
    { name: "same version", release: toolRelease("v0.4.10"), label: "Установлена актуальная версия", button: null, log: [] },
    {
      name: "newer version",
      release: toolRelease("v0.5.0", "installer"),
      label: "Доступно обновление 0.5.0",
      button: "Доступна версия 0.5.0",
      log: [],
    },
    {
      name: "release server failing",
      release: { [latestReleasePath]: { status: 503, body: "unavailable" } },
      label: "Проверка обновлений пропущена",
      button: null,
      log: [/^Проверка обновлений пропущена: .+/],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (tt) => {
      const stack = await startStack(browser, tt, { board: null, release: c.release });
      const view = await stack.started();
      assert.equal(view.progressLabel, c.label);
      assert.equal(view.progressValue, "ГОТОВО");
      assert.equal(view.update.hidden, c.button === null);
      if (c.button !== null) assert.equal(view.update.text, c.button);
      const lines = logLines(view.log);
      assert.equal(lines.length, c.log.length, lines.join("\n"));
      c.log.forEach((pattern, i) => assert.match(lines[i], pattern));
    });
  }
});

test("the port list follows the machine: a vanished port, no ports, a failed listing", async (t) => {
  const stack = await startStack(browser, t, { board: null });
  await stack.started();

  // The selected bridge disappears: the first remaining port is selected instead.
  await stack.setPorts([{ name: stack.unknownLink }]);
  await stack.page.click("#refresh");
  let view = await stack.waitFor((v) => v.status === "Найдено портов: 1", "one port");
  assert.deepEqual(view.options, [unknownOption(stack.unknownLink)]);
  assert.equal(view.port, stack.unknownLink);
  assert.equal(view.portDetails, "Неизвестное устройство");
  assert.equal(view.progressLabel, "Найдено портов: 1");
  assert.equal(view.run.disabled, false);

  await stack.setPorts([]);
  await stack.page.click("#refresh");
  view = await stack.waitFor((v) => v.status === "Устройство не найдено", "no ports");
  assert.deepEqual(view.options, [{ value: "", text: "Порты не найдены", className: "" }]);
  assert.equal(view.progressLabel, "Последовательные порты не найдены");
  assert.equal(view.portDetails, "Подключите монитор по USB");
  // Every operation but the support archive needs a port.
  for (const operation of ["diagnose", "flash", "startup", "erase", "monitor", "support"]) {
    await stack.page.click(`[data-operation="${operation}"]`);
    assert.equal((await stack.view()).run.disabled, operation !== "support", operation);
  }

  // A listing that fails keeps the last list and says so.
  await stack.setPorts([{ name: stack.boardLink, isUSB: true, vendorID: "10C4", productID: "EA60" }]);
  await stack.page.click("#refresh");
  await stack.waitFor((v) => v.options.length === 1 && v.options[0].value === stack.boardLink, "the bridge back");
  await stack.setPorts("this is no list");
  await stack.page.click("#refresh");
  view = await stack.waitFor((v) => v.status === "Ошибка поиска портов", "the failed listing");
  assert.equal(view.dot, "error");
  assert.equal(view.progressLabel, "Не удалось обновить список портов");
  assert.equal(view.progressValue, "ОШИБКА");
  assert.equal(view.options.length, 1);
  assert.equal(view.refreshDisabled, false);
  const lines = logLines(view.log);
  assert.match(lines.at(-1), /^не удалось получить список портов: .*not a JSON array/);
});

// Where the regions are, read in the page.
function measure() {
  const box = (selector) => {
    const element = document.querySelector(selector);
    const style = getComputedStyle(element);
    const rect = element.getBoundingClientRect();
    return { shown: style.display !== "none" && rect.width > 0, left: rect.left, right: rect.right, top: rect.top, bottom: rect.bottom, width: rect.width };
  };
  const columns = (selector) => getComputedStyle(document.querySelector(selector)).gridTemplateColumns.split(" ").length;
  return {
    scrollWidth: document.documentElement.scrollWidth,
    scrollHeight: document.documentElement.scrollHeight,
    width: innerWidth,
    height: innerHeight,
    workspaceColumns: columns(".workspace"),
    connectionColumns: columns(".connection"),
    nav: box(".workspace > :first-child"),
    operation: box(".operation-panel"),
    log: box(".log-panel"),
    refresh: box("#refresh"),
    ports: box("#port-select"),
    portHint: box("#port-details"),
    dock: box(".progress-dock"),
    header: box(".header"),
    run: box("#run-operation"),
  };
}

test("the layout at 1280x840 and at 1000x700", async (t) => {
  const sizes = [
    { width: 1280, height: 840, workspaceColumns: 3, connectionColumns: 4, log: true },
    { width: 1000, height: 700, workspaceColumns: 2, connectionColumns: 3, log: false },
  ];
  for (const size of sizes) {
    await t.test(`${size.width}x${size.height}`, async (tt) => {
      const stack = await startStack(browser, tt, { viewport: { width: size.width, height: size.height } });
      await stack.started();
      const m = await stack.page.evaluate(measure);
      await stack.screenshot(`layout-${size.width}x${size.height}`);

      // The page itself never scrolls.
      assert.ok(m.scrollWidth <= m.width, `scroll width ${m.scrollWidth}`);
      assert.ok(m.scrollHeight <= m.height, `scroll height ${m.scrollHeight}`);
      assert.equal(m.workspaceColumns, size.workspaceColumns);
      assert.equal(m.connectionColumns, size.connectionColumns);
      assert.equal(m.log.shown, size.log);
      assert.equal(m.portHint.shown, size.log);
      if (!size.log) {
        assert.equal(Math.round(m.nav.width), 200);
        assert.ok(m.operation.width >= 280, `operation panel ${m.operation.width}`);
      }
      // Everything that is shown lies inside the window, and the refresh button never covers
      // the drop-down beside it.
      for (const name of ["header", "nav", "operation", "dock", "run", "refresh", "ports"]) {
        assert.ok(m[name].shown, name);
        assert.ok(m[name].left >= 0 && m[name].right <= m.width && m[name].bottom <= m.height, `${name}: ${JSON.stringify(m[name])}`);
      }
      assert.ok(m.refresh.right <= m.ports.left || m.refresh.bottom <= m.ports.top, `refresh ${JSON.stringify(m.refresh)} ports ${JSON.stringify(m.ports)}`);
    });
  }
});
