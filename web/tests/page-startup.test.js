// Start-up, the port list, the update button and the layout, in Chromium with a scripted shell.
import assert from "node:assert/strict";
import { test } from "node:test";

import {
  fail,
  knownPort,
  logLines,
  manifest,
  ok,
  saveScreenshot,
  startupAnswers,
  unknownPort,
  useBrowserSession,
} from "./support/harness.js";

const shared = useBrowserSession();

test("start-up asks for the tool, the ports and the update in that order, one at a time", async () => {
  const fake = await shared.session.load({ auto: {} });
  const info = await fake.nextCall("GetToolInfo");
  assert.deepEqual(info.args, []);
  assert.deepEqual(await fake.methods(), ["GetToolInfo"]);
  assert.equal((await fake.view()).activeTab, "diagnose");
  await fake.reply(info, ok(manifest));

  const ports = await fake.nextCall("ListPorts");
  let view = await fake.view();
  assert.equal(view.version, "v0.4.10");
  assert.equal(view.firmwareVersion, "2026.3.4");
  assert.equal(view.firmwareTargets, "ESP32 · ESP32S3");
  assert.equal(view.progressLabel, "Поиск последовательных портов");
  assert.equal(view.progressValue, "ВЫПОЛНЯЕТСЯ");
  assert.equal(view.progress, null);
  assert.equal(view.refreshDisabled, true);
  assert.deepEqual(await fake.methods(), ["GetToolInfo", "ListPorts"]);
  await fake.reply(ports, ok([knownPort, unknownPort]));

  const update = await fake.nextCall("CheckForUpdate");
  view = await fake.view();
  assert.equal(view.progressLabel, "Проверка обновлений Ordelt Tool");
  assert.equal(view.progressValue, "ВЫПОЛНЯЕТСЯ");
  assert.equal(view.status, "Найдено портов: 2");
  assert.equal(view.refreshDisabled, false);
  await fake.reply(update, ok({ available: false, current: "0.4.10", latest: "0.4.10" }));
  await fake.started();

  view = await fake.view();
  assert.equal(view.progressLabel, "Установлена актуальная версия");
  assert.equal(view.progressValue, "ГОТОВО");
  assert.equal(view.update.hidden, true);
  assert.deepEqual(await fake.methods(), ["GetToolInfo", "ListPorts", "CheckForUpdate"]);
  assert.deepEqual(fake.pageErrors, []);
});

test("a failed tool-information call is logged and start-up goes on", async () => {
  const fake = await shared.session.load({
    auto: startupAnswers({ GetToolInfo: fail("ресурсы Ordelt Tool не загружены") }),
  });
  await fake.started();
  const view = await fake.view();
  assert.equal(view.version, "v…");
  assert.equal(view.firmwareVersion, "…");
  assert.equal(view.firmwareTargets, "Проверка манифеста");
  assert.deepEqual(logLines(view.log), ["ресурсы Ordelt Tool не загружены"]);
  assert.match(view.log, /^\[\d\d:\d\d:\d\d\] ресурсы/);
  assert.equal(view.status, "Найдено портов: 2");
  assert.deepEqual(await fake.methods(), ["GetToolInfo", "ListPorts", "CheckForUpdate"]);
});

test("events sent before the page subscribed are not lost", async () => {
  const fake = await shared.session.load({
    helloEvents: [
      { event: "serial:data", payload: "boot: " },
      { event: "operation:log", payload: { level: "info", message: "ранняя строка", step: 0, total: 0 } },
      { event: "serial:data", payload: "ready\n" },
      { event: "serial:connection", payload: { connected: true, device: "COM3", baudRate: 115200 } },
    ],
  });
  await fake.started();
  assert.equal(await fake.page.evaluate(() => window.__fake.hello), 1);
  const view = await fake.view();
  assert.ok(view.log.includes("boot: ready\n"), view.log);
  assert.ok(logLines(view.log).includes("ранняя строка"));
  // The monitor was reported open: only its tab stays usable.
  assert.deepEqual(view.tabsDisabled, ["diagnose", "flash", "startup", "erase", "support"]);
  assert.equal(view.portsDisabled, true);
});

test("port lists", async (t) => {
  const cases = [
    {
      name: "recognised first, unknown after",
      answer: ok([knownPort, unknownPort]),
      expect: {
        options: [
          {
            value: "COM3",
            text: "● COM3 — Silicon Labs CP210x USB to UART Bridge · Silicon Labs CP210x",
            className: "port-known",
          },
          {
            value: "COM7",
            text: "▲ COM7 — Стандартный последовательный порт · НЕИЗВЕСТНОЕ УСТРОЙСТВО",
            className: "port-unknown",
          },
        ],
        port: "COM3",
        portClasses: ["known-device"],
        portDetails: "Silicon Labs CP210x · VID 10C4 · PID EA60 · SN 0001 · рекомендуемый",
        status: "Найдено портов: 2",
        dot: "idle",
        runDisabled: false,
      },
    },
    {
      name: "only an unknown port",
      answer: ok([unknownPort]),
      expect: {
        options: [
          {
            value: "COM7",
            text: "▲ COM7 — Стандартный последовательный порт · НЕИЗВЕСТНОЕ УСТРОЙСТВО",
            className: "port-unknown",
          },
        ],
        port: "COM7",
        portClasses: ["unknown-device"],
        portDetails: "Неизвестное устройство",
        status: "Найдено портов: 1",
        dot: "idle",
        runDisabled: false,
      },
    },
    {
      name: "no ports",
      answer: ok([]),
      expect: {
        options: [{ value: "", text: "Порты не найдены", className: "" }],
        port: "",
        portClasses: [],
        portDetails: "Подключите монитор по USB",
        status: "Устройство не найдено",
        dot: "idle",
        runDisabled: true,
      },
    },
    {
      name: "listing fails",
      answer: fail("не удалось получить список портов: access denied"),
      expect: {
        options: [{ value: "", text: "Поиск портов…", className: "" }],
        port: "",
        portClasses: [],
        portDetails: "Подключите монитор по USB",
        status: "Ошибка поиска портов",
        dot: "error",
        runDisabled: true,
        log: ["не удалось получить список портов: access denied"],
      },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      // The update check never answers, so the port list's own progress texts stay visible.
      const fake = await shared.session.load({
        auto: { GetToolInfo: ok(manifest), ListPorts: c.answer },
      });
      await fake.nextCall("CheckForUpdate");
      await fake.page.evaluate(() => document.getElementById("progress-label").textContent);
      const view = await fake.view();
      assert.deepEqual(view.options, c.expect.options);
      assert.equal(view.port, c.expect.port);
      assert.deepEqual(view.portClasses, c.expect.portClasses);
      assert.deepEqual(
      view.portDetailsClasses.filter((name) => name !== "hint"),
      c.expect.portClasses,
    );
      assert.equal(view.portDetails, c.expect.portDetails);
      assert.equal(view.status, c.expect.status);
      assert.equal(view.dot, c.expect.dot);
      assert.equal(view.target, "Определится автоматически");
      assert.equal(view.run.disabled, c.expect.runDisabled);
      assert.deepEqual(logLines(view.log), c.expect.log ?? []);
      // The update check shows its own progress once it starts.
      assert.equal(view.progressLabel, "Проверка обновлений Ordelt Tool");
    });
  }
});

test("the port list's own progress texts", async (t) => {
  const cases = [
    [ok([knownPort]), "Найдено портов: 1", "ГОТОВО", "idle"],
    [ok([]), "Последовательные порты не найдены", "ГОТОВО", "idle"],
    [fail("boom"), "Не удалось обновить список портов", "ОШИБКА", "error"],
  ];
  for (const [answer, label, value, state] of cases) {
    await t.test(label, async () => {
      const fake = await shared.session.load();
      await fake.started();
      await fake.page.evaluate(() => {
        window.__fake.calls.length = 0;
      });
      await fake.page.click("#refresh");
      const call = await fake.nextCall("ListPorts");
      await fake.reply(call, answer);
      await fake.page.waitForFunction((text) => document.getElementById("progress-label").textContent === text, label);
      const view = await fake.view();
      assert.equal(view.progressValue, value);
      assert.equal(view.progressState, state);
    });
  }
});

test("a refresh keeps the chosen port while it is listed, and with no ports only the archive can run", async () => {
  const fake = await shared.session.load();
  await fake.started();
  await fake.page.selectOption("#port-select", "COM7");
  let view = await fake.view();
  assert.equal(view.portDetails, "Неизвестное устройство");
  assert.deepEqual(view.portClasses, ["unknown-device"]);

  const refresh = async (ports) => {
    await fake.page.click("#refresh");
    await fake.reply(await fake.nextCall("ListPorts"), ok(ports));
    await fake.page.waitForFunction(() => !document.getElementById("refresh").disabled);
    return fake.view();
  };
  const ch340 = { ...knownPort, device: "COM5", recognition: "WCH CH34x/CH910x", recommended: false };
  view = await refresh([ch340, knownPort, unknownPort]);
  assert.equal(view.port, "COM7");
  view = await refresh([ch340, knownPort]);
  assert.equal(view.port, "COM5", "the first listed port replaces one that disappeared");
  assert.equal(view.portDetails, "WCH CH34x/CH910x · VID 10C4 · PID EA60 · SN 0001 · распознан");

  view = await refresh([]);
  assert.equal(view.status, "Устройство не найдено");
  for (const operation of ["diagnose", "flash", "startup", "erase", "monitor", "support"]) {
    await fake.page.click(`[data-operation="${operation}"]`);
    const { run } = await fake.view();
    assert.equal(run.disabled, operation !== "support", operation);
  }
});

test("the update check and the update button", async (t) => {
  const newer = {
    available: true,
    current: "0.4.10",
    latest: "0.5.0",
    releaseUrl: "https://example.invalid/releases/v0.5.0",
    downloadUrl: "https://example.invalid/Ordelt-Tool-linux-amd64.deb",
    digest: "ab",
    assetName: "Ordelt-Tool-linux-amd64.deb",
  };
  await t.test("no newer version", async () => {
    const fake = await shared.session.load();
    await fake.started();
    const view = await fake.view();
    assert.equal(view.update.hidden, true);
    assert.equal(view.progressLabel, "Установлена актуальная версия");
  });
  await t.test("check fails", async () => {
    const fake = await shared.session.load({
      auto: startupAnswers({ CheckForUpdate: fail("GitHub недоступен: timeout") }),
    });
    await fake.started();
    const view = await fake.view();
    assert.equal(view.update.hidden, true);
    assert.equal(view.progressLabel, "Проверка обновлений пропущена");
    assert.equal(view.progressValue, "ГОТОВО");
    assert.deepEqual(logLines(view.log), ["Проверка обновлений пропущена: GitHub недоступен: timeout"]);
  });
  await t.test("download succeeds, after a failed attempt", async () => {
    const fake = await shared.session.load({ auto: startupAnswers({ CheckForUpdate: ok(newer) }) });
    await fake.started();
    let view = await fake.view();
    assert.deepEqual(view.update, { hidden: false, text: "Доступна версия 0.5.0", disabled: false });
    assert.equal(view.progressLabel, "Доступно обновление 0.5.0");

    await fake.page.click("#update-button");
    let call = await fake.nextCall("DownloadUpdate");
    view = await fake.view();
    assert.equal(view.update.disabled, true);
    assert.equal(view.progressLabel, "Загрузка обновления Ordelt Tool");
    assert.equal(view.progressValue, "ВЫПОЛНЯЕТСЯ");
    await fake.reply(call, fail("SHA-256 установщика не совпадает"));
    await fake.page.waitForFunction(() => !document.getElementById("update-button").disabled);
    view = await fake.view();
    assert.equal(view.progressLabel, "Не удалось загрузить обновление");
    assert.equal(view.progressValue, "ОШИБКА");
    assert.deepEqual(logLines(view.log), ["SHA-256 установщика не совпадает"]);

    await fake.page.click("#update-button");
    call = await fake.nextCall("DownloadUpdate");
    const path = "/home/tech/Downloads/Ordelt-Tool-linux-amd64.deb";
    await fake.emit("operation:log", {
      level: "success",
      message: "Обновление проверено и сохранено: " + path,
      step: 0,
      total: 0,
    });
    await fake.reply(call, ok(path));
    await fake.page.waitForFunction(() => document.getElementById("update-button").textContent === "Установщик загружен");
    view = await fake.view();
    assert.equal(view.update.disabled, true);
    assert.equal(view.progressLabel, "Установщик обновления загружен");
    assert.equal(view.progressValue, "100%");
    assert.equal(view.progressState, "success");
    const saved = logLines(view.log).filter((line) => line === "Обновление проверено и сохранено: " + path);
    assert.equal(saved.length, 2, "once from the application, once from the page");
  });
});

test("layout: three columns with the log at 1280x840, two without it at 1000x700", async (t) => {
  const measure = () => {
    const columns = (selector) =>
      getComputedStyle(document.querySelector(selector)).gridTemplateColumns.split(" ").length;
    const log = document.querySelector(".log-panel").getBoundingClientRect();
    const hint = document.getElementById("port-details").getBoundingClientRect();
    return {
      workspace: columns(".workspace"),
      connection: columns(".connection"),
      navWidth: Math.round(document.querySelector(".operations").getBoundingClientRect().width),
      logWidth: Math.round(log.width),
      logHeight: Math.round(log.height),
      hintShown: hint.width > 0,
      scrolls: document.documentElement.scrollHeight > innerHeight || document.documentElement.scrollWidth > innerWidth,
      fontsLoaded: [...document.fonts].filter((face) => face.status === "loaded").length,
      manrope: document.fonts.check('14px "Manrope"', "Проверка"),
    };
  };
  const cases = [
    { viewport: { width: 1280, height: 840 }, workspace: 3, connection: 4, log: true, hint: true },
    { viewport: { width: 1000, height: 700 }, workspace: 2, connection: 3, log: false, hint: false },
  ];
  for (const c of cases) {
    await t.test(`${c.viewport.width}x${c.viewport.height}`, async () => {
      const fake = await shared.session.load({ viewport: c.viewport });
      await fake.started();
      await fake.page.evaluate(() => document.fonts.ready);
      await fake.emit("operation:log", { level: "command", message: "esptool.py --chip auto chip_id", step: 0, total: 0 });
      await fake.emit("serial:data", "I (312) cpu_start: Pro cpu up.\nI (318) app_init: Ordelt firmware 2026.3.4\n");
      const m = await fake.page.evaluate(measure);
      assert.equal(m.workspace, c.workspace);
      assert.equal(m.connection, c.connection);
      assert.equal(m.logWidth > 0 && m.logHeight > 0, c.log);
      assert.equal(m.hintShown, c.hint);
      assert.equal(m.scrolls, false, "the page itself never scrolls");
      if (c.workspace === 2) assert.equal(m.navWidth, 200);
      assert.ok(m.fontsLoaded >= 2, "Manrope subsets load under the page's policy");
      assert.equal(m.manrope, true);
      assert.deepEqual(fake.pageErrors, []);
      await saveScreenshot(fake.page, `page-${c.viewport.width}x${c.viewport.height}`);
    });
  }
});

test("reduced motion stops the status pulse and the indeterminate bar", async (t) => {
  for (const [reducedMotion, animated] of [
    ["no-preference", true],
    ["reduce", false],
  ]) {
    await t.test(reducedMotion, async () => {
      const fake = await shared.session.load({ reducedMotion, auto: {} });
      await fake.nextCall("GetToolInfo");
      const names = await fake.page.evaluate(() => {
        document.getElementById("status-dot").dataset.state = "working";
        return [
          getComputedStyle(document.getElementById("status-dot")).animationName,
          getComputedStyle(document.getElementById("operation-progress")).animationName,
        ];
      });
      assert.deepEqual(names.map((name) => name !== "none"), [animated, false]);
      const bar = await fake.page.evaluate(() => {
        document.getElementById("operation-progress").removeAttribute("value");
        return getComputedStyle(document.getElementById("operation-progress")).animationName;
      });
      assert.equal(bar !== "none", animated);
    });
  }
});
