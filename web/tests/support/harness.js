// Shared pieces of the browser tests: the built page, a static HTTP server on 127.0.0.1, headless
// Chromium, and a scripted stand-in for the window shell's message handler.

import { execFile } from "node:child_process";
import { mkdir, mkdtemp, readFile, rm } from "node:fs/promises";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

import { after, before } from "node:test";

import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const webDir = path.resolve(here, "..", "..");
export const artifactDir = process.env.ARTIFACT_DIR || path.join(webDir, "test-artifacts");

const contentTypes = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
};

// The page to test: PAGE_DIR when given, else a fresh build in a temporary directory.
export async function pageDirectory() {
  if (process.env.PAGE_DIR) return { dir: path.resolve(process.env.PAGE_DIR), cleanup: async () => {} };
  const temp = await mkdtemp(path.join(os.tmpdir(), "ordelt-page-"));
  const dir = path.join(temp, "page");
  await promisify(execFile)(process.execPath, [path.join(webDir, "build.mjs"), "--out", dir]);
  return { dir, cleanup: () => rm(temp, { recursive: true, force: true }) };
}

// Serves `dir` read-only; `extra(req, res)` may answer a request first (returns true if it did).
export async function startServer(dir, extra = null) {
  const server = http.createServer(async (req, res) => {
    try {
      if (extra && (await extra(req, res))) return;
      const url = new URL(req.url, "http://127.0.0.1");
      if (url.pathname === "/favicon.ico") {
        res.writeHead(204).end();
        return;
      }
      const relative = decodeURIComponent(url.pathname).replace(/^\/+/, "") || "index.html";
      const file = path.resolve(dir, relative);
      if (!file.startsWith(dir + path.sep)) {
        res.writeHead(404).end();
        return;
      }
      const body = await readFile(file);
      res.writeHead(200, { "Content-Type": contentTypes[path.extname(file)] || "application/octet-stream" });
      res.end(body);
    } catch {
      if (!res.headersSent) res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox"],
  });
}

export async function saveScreenshot(page, name) {
  await mkdir(artifactDir, { recursive: true });
  // Finite animations (the dialog's entry) are run to their end, so the picture shows what the
  // user sees once the page has settled rather than a half-faded frame.
  await page.screenshot({ path: path.join(artifactDir, name + ".png"), animations: "disabled" });
}

// Runs in the page before any of its scripts: plays the window shell. Its script for this load
// comes in the query parameter "fake" (the page itself ignores it). Every call is recorded;
// the first call of each method listed in `auto` is answered at once, the others wait for the
// test. `helloEvents` are
// delivered when the page says hello, before it has subscribed to anything.
function installFakeShell() {
  const script = new URLSearchParams(location.search).get("fake");
  if (script === null) return;
  const { auto, helloEvents } = JSON.parse(script);
  const fake = { calls: [], taken: new Set(), hello: 0 };
  window.__fake = fake;
  const deliver = (message) => window.__ordeltBridge.receive(message);
  window.webkit = {
    messageHandlers: {
      ordelt: {
        postMessage(text) {
          const message = JSON.parse(text);
          if (message.hello === true) {
            fake.hello++;
            for (const event of helloEvents) deliver(JSON.stringify(event));
            return;
          }
          fake.calls.push(message);
          const answer = auto[message.method];
          if (answer === undefined) return;
          delete auto[message.method];
          fake.taken.add(message.id);
          // The shell answers later, never inside the page's own call.
          Promise.resolve().then(() => deliver(JSON.stringify({ id: message.id, ...answer })));
        },
      },
    },
  };
}

export const manifest = {
  schema: 1,
  toolVersion: "0.4.10",
  firmwareVersion: "2026.3.4",
  firmwareRepository: "ordelt/firmware",
  targets: [
    { id: "esp32", name: "ESP32 DEVKIT1, 4 MB", chip: "esp32", flashSize: "4MB" },
    { id: "esp32s3-wt32", name: "WT32-SC01 Plus, ESP32-S3, 16 MB", chip: "esp32s3", flashSize: "16MB" },
  ],
};

export const knownPort = {
  device: "COM3",
  description: "Silicon Labs CP210x USB to UART Bridge",
  hardwareId: "VID 10C4 · PID EA60 · SN 0001",
  recognition: "Silicon Labs CP210x",
  recognized: true,
  recommended: true,
};

export const unknownPort = {
  device: "COM7",
  description: "Стандартный последовательный порт",
  hardwareId: "",
  recognition: "",
  recognized: false,
  recommended: false,
};

export const ok = (result) => ({ ok: true, result });
// `kind` as the program names it ("cancelled" for a stopped operation); plain failures have none.
export const fail = (error, kind) => (kind === undefined ? { ok: false, error } : { ok: false, error, kind });

// The usual start-up answers; a test replaces the ones it is about.
export function startupAnswers(overrides = {}) {
  return {
    GetToolInfo: ok(manifest),
    ListPorts: ok([knownPort, unknownPort]),
    CheckForUpdate: ok({ available: false, current: "0.4.10", latest: "0.4.10", releaseUrl: "" }),
    ...overrides,
  };
}

// What the tests of one file share, started before its first test and closed after its last:
// the served page, the browser and one session (`shared.session`).
export function useBrowserSession() {
  const shared = {};
  before(async () => {
    shared.pageDir = await pageDirectory();
    shared.server = await startServer(shared.pageDir.dir);
    shared.browser = await launchBrowser();
    shared.session = await createSession(shared.browser, shared.server.url);
  });
  after(async () => {
    await shared.session?.close();
    await shared.browser?.close();
    await shared.server?.close();
    await shared.pageDir?.cleanup();
  });
  return shared;
}

// One browser page that the tests of a file load again and again (a new page costs seconds on a
// busy machine). `clock` makes a page of its own with the fake clock installed.
export async function createSession(browser, url, { clock = null } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 840 }, locale: "ru-RU" });
  const page = await context.newPage();
  let errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  page.on("console", (message) => {
    if (message.type() === "error") errors.push(message.text());
  });
  if (clock) await page.clock.install(clock);
  await page.addInitScript(installFakeShell);
  let loads = 0;

  async function load(options = {}) {
    const {
      auto = startupAnswers(),
      helloEvents = [],
      viewport = { width: 1280, height: 840 },
      reducedMotion = "no-preference",
    } = options;
    errors = [];
    await page.setViewportSize(viewport);
    await page.emulateMedia({ reducedMotion });
    const query = new URLSearchParams({ load: String(++loads), fake: JSON.stringify({ auto, helloEvents }) });
    await page.goto(url + "?" + query);
    return fakeShell(page, () => errors);
  }

  return { page, load, close: () => context.close() };
}

function fakeShell(page, errors) {
  const fake = {
    page,
    get pageErrors() {
      return errors();
    },
    calls: () => page.evaluate(() => window.__fake.calls),
    methods: async () => (await fake.calls()).map((call) => call.method),
    // The first call of `method` that nobody has answered or taken yet.
    async nextCall(method) {
      const handle = await page.waitForFunction(
        (name) => {
          const shell = window.__fake;
          const call = shell.calls.find((c) => c.method === name && !shell.taken.has(c.id));
          if (!call) return null;
          shell.taken.add(call.id);
          return call;
        },
        method,
        { timeout: 5000, polling: 20 },
      );
      return handle.jsonValue();
    },
    reply: (call, answer) =>
      page.evaluate((message) => window.__ordeltBridge.receive(JSON.stringify(message)), {
        id: call.id,
        ...answer,
      }),
    emit: (event, payload) =>
      page.evaluate((message) => window.__ordeltBridge.receive(JSON.stringify(message)), {
        event,
        payload,
      }),
    text: (selector) => page.locator(selector).textContent(),
    // The visible state of the page in one round trip.
    view: () => page.evaluate(readView),
    // Until `predicate(view)` holds.
    async waitFor(predicate, what = "the page") {
      const deadline = Date.now() + 5000;
      for (;;) {
        const view = await fake.view();
        if (predicate(view)) return view;
        if (Date.now() > deadline) throw new Error("timed out waiting for " + what + ": " + JSON.stringify(view, null, 1));
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
    },
    // Until start-up has asked for everything it asks for and the answers are shown.
    started: () =>
      fake.waitFor(
        (view) => /Установлена актуальная версия|Доступно обновление|Проверка обновлений пропущена/.test(view.progressLabel),
        "start-up",
      ),
  };
  return fake;
}

// Everything the tests look at, read in the page.
export function readView() {
  const $ = (id) => document.getElementById(id);
  const classes = (id) => [...$(id).classList];
  const bar = $("operation-progress");
  return {
    status: $("status-text").textContent,
    dot: $("status-dot").dataset.state,
    progressLabel: $("progress-label").textContent,
    progressValue: $("progress-value").textContent,
    progressState: bar.dataset.state,
    progress: bar.hasAttribute("value") ? bar.value : null,
    progressMax: bar.max,
    remaining: $("remaining-time").hidden ? null : $("remaining-time").textContent,
    run: {
      text: $("run-operation").textContent,
      hidden: $("run-operation").hidden,
      disabled: $("run-operation").disabled,
      classes: classes("run-operation"),
    },
    steps: [...$("operation-steps").children].map((item) =>
      ["done", "current", "failed"].filter((mark) => item.classList.contains(mark)).join(" "),
    ),
    stepNames: [...$("operation-steps").children].map((item) => item.querySelector("span").textContent),
    tabsDisabled: [...document.querySelectorAll(".operation-tab")]
      .filter((tab) => tab.disabled)
      .map((tab) => tab.dataset.operation),
    activeTab: document.querySelector(".operation-tab.active").dataset.operation,
    portsDisabled: $("port-select").disabled,
    refreshDisabled: $("refresh").disabled,
    baudDisabled: $("baud-rate").disabled,
    port: $("port-select").value,
    portClasses: classes("port-select"),
    portDetails: $("port-details").textContent,
    portDetailsClasses: classes("port-details"),
    options: [...$("port-select").options].map((o) => ({ value: o.value, text: o.textContent, className: o.className })),
    target: $("target-details").textContent,
    targetClasses: classes("target-details"),
    banner: $("app-shell").classList.contains("operation-active"),
    bannerHidden: $("disconnect-warning").getAttribute("aria-hidden"),
    bannerShown: getComputedStyle($("disconnect-warning")).display !== "none",
    logCaption: $("log-caption").textContent,
    log: $("log").textContent,
    title: $("operation-title").textContent,
    support: $("support-panel").hidden
      ? null
      : {
          state: $("support-panel").dataset.state,
          kicker: $("support-kicker").textContent,
          title: $("support-title").textContent,
          description: $("support-description").textContent,
          path: $("support-path").hidden ? null : $("support-path").textContent,
          action: $("support-action").dataset.action,
          actionText: $("support-action").textContent,
          actionDisabled: $("support-action").disabled,
        },
    dialog: !$("safety-dialog").open
      ? null
      : {
          classes: classes("safety-dialog"),
          kicker: $("safety-kicker").textContent,
          title: $("safety-title").textContent,
          description: $("safety-description").textContent,
          deviceClasses: classes("safety-device"),
          deviceName: $("safety-device-name").textContent,
          deviceDescription: $("safety-device-description").textContent,
          targetNote: $("safety-target-note").textContent,
          consequences: [...$("safety-consequences").children].map((li) => li.textContent),
          confirm: $("safety-confirm").textContent,
          confirmClasses: classes("safety-confirm"),
          focused: document.activeElement && document.activeElement.id,
        },
    update: { hidden: $("update-button").hidden, text: $("update-button").textContent, disabled: $("update-button").disabled },
    version: $("tool-version").textContent,
    firmwareVersion: $("firmware-version").textContent,
    firmwareTargets: $("firmware-targets").textContent,
  };
}

// The log's lines without their time stamps ("[hh:mm:ss] "), for comparing texts.
export function logLines(log) {
  return log
    .split("\n")
    .filter((line) => line !== "")
    .map((line) => line.replace(/^\[\d\d:\d\d:\d\d\] /, ""));
}
