// The whole program under one test: the virtual board on a pseudo-terminal, the loopback release
// server, the esptool stand-in and the page host (the real App serving the compiled-in page),
// each a real child process in a temporary directory of its own, and the page opened in headless
// Chromium. close() ends every one of them and fails the test if any process outlived it.

import { execFile, spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { chmod, copyFile, link, mkdir, mkdtemp, readdir, readFile, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

import { chromium } from "playwright-core";

import { logLines, readView } from "../../tests/support/harness.js";

export { logLines };

const here = path.dirname(fileURLToPath(import.meta.url));
const repository = path.resolve(here, "..", "..", "..");
export const supportDir = process.env.ORDELT_TEST_SUPPORT_DIR || path.join(repository, "tests", "support");
export const hostBinary = process.env.ORDELT_PAGE_HOST || path.join(repository, "build", "tests", "ordelt_page_host");
// The built esptool stand-in; every test gets a link to it with its settings file beside it.
export const esptoolStandIn = process.env.ORDELT_FAKE_ESPTOOL || path.join(repository, "build", "tests", "ordelt-fake-esptool");
export const artifactDir = process.env.ARTIFACT_DIR || path.join(repository, "build", "test-artifacts", "e2e");
export const chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";
const releaseRepository = process.env.ORDELT_RELEASE_REPOSITORY || "ordelt/ordelt-tool";
export const latestReleasePath = `/repos/${releaseRepository}/releases/latest`;
export const installerName = "Ordelt-Tool-linux-amd64.deb";
// A version manager's python3 shim can cost a second per start of a helper.
const python = existsSync("/usr/bin/python3") ? "/usr/bin/python3" : "python3";

// Every child still running, so that even a runner that dies mid-test takes them along.
const live = new Set();
process.on("exit", () => {
  for (const child of live) child.process.kill("SIGKILL");
});

// A child process whose standard output is read line by line. Its standard input stays an open
// pipe: the board, the release server and the host all end by themselves when it closes.
class Child {
  constructor(name, command, args, env) {
    this.name = name;
    this.lines = [];
    this.stderr = "";
    this.waiters = new Set();
    this.exit = null;
    this.process = spawn(command, args, { env, stdio: ["pipe", "pipe", "pipe"] });
    live.add(this);
    this.exited = new Promise((resolve) => {
      this.process.on("exit", (code, signal) => {
        this.exit = { code, signal };
        live.delete(this);
        this.notify();
        resolve(this.exit);
      });
      this.process.on("error", (error) => {
        this.exit = { code: null, signal: null, error: String(error) };
        live.delete(this);
        this.notify();
        resolve(this.exit);
      });
    });
    this.process.stdin.on("error", () => {});
    createInterface({ input: this.process.stdout }).on("line", (line) => {
      this.lines.push(line);
      this.notify();
    });
    this.process.stderr.setEncoding("utf8");
    this.process.stderr.on("data", (text) => {
      this.stderr += text;
    });
  }

  notify() {
    for (const waiter of this.waiters) waiter();
  }

  // The first line at index `from` or later that `match` accepts.
  waitForLine(match, { from = 0, timeoutMs = 10000 } = {}) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const index = this.lines.findIndex((line, i) => i >= from && match(line));
        if (index >= 0) {
          done();
          resolve(this.lines[index]);
        } else if (this.exit) {
          done();
          reject(new Error(`${this.name} ended (${JSON.stringify(this.exit)}) before the line; output: ${this.lines.join(" | ")}; errors: ${this.stderr}`));
        }
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`${this.name}: no such line within ${timeoutMs} ms; output: ${this.lines.join(" | ")}; errors: ${this.stderr}`));
      }, timeoutMs);
      const done = () => {
        clearTimeout(timer);
        this.waiters.delete(check);
      };
      this.waiters.add(check);
      check();
    });
  }

  // SIGTERM, then SIGKILL if it has not ended within `graceMs`; resolves with how it ended.
  async stop(graceMs = 5000) {
    if (!this.exit) {
      this.process.kill("SIGTERM");
      const timer = setTimeout(() => this.process.kill("SIGKILL"), graceMs);
      await this.exited;
      clearTimeout(timer);
    }
    this.process.stdin.destroy();
    return this.exit;
  }
}

export async function launchChromium() {
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    // Chromium refuses to start as root inside its sandbox.
    args: process.getuid?.() === 0 ? ["--no-sandbox"] : [],
  });
}

// The latest release of the tool as the update check reads it; `installer` adds the .deb asset
// with its published digest (that of the served body unless `digest` is given) and the route
// that serves it.
export function toolRelease(tag, installer = null, digest = null) {
  const routes = {};
  const assets = [];
  if (installer !== null) {
    const installerPath = "/download/" + installerName;
    routes[installerPath] = { body: installer };
    assets.push({ name: installerName, digest: digest ?? `sha256:{sha256:${installerPath}}`, browser_download_url: "{base}" + installerPath });
  }
  routes[latestReleasePath] = { body_json: { tag_name: tag, html_url: "{base}/release", assets } };
  return routes;
}

// A recognised USB bridge on `device` (the board's link) and a plain port that is no known device.
export function standardPorts(device, unknownDevice) {
  return [
    {
      name: unknownDevice,
      isUSB: false,
    },
    {
      name: device,
      isUSB: true,
      vendorID: "10C4",
      productID: "EA60",
      serialNumber: "0001",
      manufacturer: "Silicon Labs",
      product: "CP2102N USB to UART Bridge Controller",
    },
  ];
}

// Starts everything and opens the page; `t` is the test, whose end closes it all.
//   board:    the virtual board's scenario, or null for none
//   ports:    (boardLink, unknownLink) => the port records the host lists
//   esptool:  settings of the esptool stand-in (keys of tests/support/fake_esptool/fake_esptool.cpp)
//   release:  routes of the release server (default: the current version is the latest)
//   captureMs: length of the device log captures of diagnose and startup
//   viewport: the window's size
//   hostEnv:  more environment for the page host (ORDELT_TEST_REVEAL_FAIL, for one)
export async function startStack(browser, t, options = {}) {
  const {
    board = {},
    ports = standardPorts,
    esptool = {},
    release = toolRelease("v0.4.10"),
    captureMs = 1200,
    viewport = { width: 1280, height: 840 },
    hostEnv = {},
  } = options;

  const tmp = await mkdtemp(path.join(os.tmpdir(), "ordelt-e2e-"));
  const stack = new Stack(tmp);
  t.after(() => stack.close());

  for (const dir of ["home", "config", "tmp"]) await mkdir(path.join(tmp, dir), { recursive: true });
  // Marks every process of this test, so that close() can find any that outlived it.
  const env = { ...process.env, ORDELT_E2E_RUN: tmp };
  for (const name of ["http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"]) delete env[name];
  env.no_proxy = env.NO_PROXY = "*";

  // The board, the release server and the browser's context start side by side.
  let boardReady = Promise.resolve();
  if (board !== null) {
    stack.board = new Child("virtual board", python, [path.join(supportDir, "virtual_board.py"), "--link", stack.boardLink, "--json", JSON.stringify(board)], env);
    boardReady = stack.board.waitForLine((line) => line === "ready");
  }
  await writeFile(stack.releaseScenario, JSON.stringify({ routes: release }));
  stack.release = new Child("release server", python, [path.join(supportDir, "release_server.py"), "--scenario", stack.releaseScenario, "--log", stack.releaseLog], env);
  const contextReady = browser.newContext({ viewport, locale: "ru-RU" }).then((context) => (stack.context = context));

  await stack.setEsptool(esptool);
  // The stand-in reads its settings from esptool.json beside it (stack.esptoolScenario).
  await link(esptoolStandIn, stack.esptool).catch(async () => {
    await copyFile(esptoolStandIn, stack.esptool);
    await chmod(stack.esptool, 0o700);
  });
  await stack.setPorts(ports(stack.boardLink, stack.unknownLink));
  const [releasePort] = await Promise.all([stack.release.waitForLine((line) => /^\d+$/.test(line)), boardReady, contextReady]);

  stack.host = new Child("page host", hostBinary, [], {
    ...env,
    HOME: path.join(tmp, "home"),
    XDG_CONFIG_HOME: path.join(tmp, "config"),
    TMPDIR: path.join(tmp, "tmp"),
    ORDELT_ESPTOOL: stack.esptool,
    ORDELT_GITHUB_API_URL: `http://127.0.0.1:${releasePort}`,
    ORDELT_TEST_PORTS: stack.portsFile,
    ORDELT_TEST_REVEALED: stack.revealedFile,
    ORDELT_TEST_CAPTURE_MS: String(captureMs),
    ...hostEnv,
  });
  stack.url = await stack.host.waitForLine((line) => line.startsWith("http://127.0.0.1:"));

  stack.page = await stack.context.newPage();
  stack.page.on("pageerror", (error) => stack.pageErrors.push(String(error)));
  stack.page.on("console", (message) => {
    if (message.type() === "error") stack.consoleErrors.push(message.text());
  });
  await stack.page.goto(stack.url);
  return stack;
}

class Stack {
  constructor(tmp) {
    this.tmp = tmp;
    this.boardLink = path.join(tmp, "ttyESP");
    this.unknownLink = path.join(tmp, "ttyS9");
    this.esptool = path.join(tmp, "esptool");
    this.esptoolScenario = path.join(tmp, "esptool.json");
    this.flashFile = path.join(tmp, "flash.bin");
    this.esptoolCalls = path.join(tmp, "esptool-calls.jsonl");
    this.portsFile = path.join(tmp, "ports.json");
    this.revealedFile = path.join(tmp, "revealed.txt");
    this.releaseScenario = path.join(tmp, "release.json");
    this.releaseLog = path.join(tmp, "release-requests.jsonl");
    this.sessionsRoot = path.join(tmp, "config", "Ordelt Tool", "diagnostics");
    this.downloads = path.join(tmp, "home", "Downloads");
    this.pageErrors = [];
    this.consoleErrors = [];
  }

  // The stand-in reads its settings at every start, so a test may change them between runs.
  setEsptool(settings) {
    return writeFile(this.esptoolScenario, JSON.stringify({ FLASH: this.flashFile, LOG: this.esptoolCalls, ...settings }));
  }

  // The host lists these at every ListPorts; text that is no JSON array makes the listing fail.
  setPorts(ports) {
    return writeFile(this.portsFile, typeof ports === "string" ? ports : JSON.stringify(ports));
  }

  view() {
    return this.page.evaluate(readView);
  }

  // Until `predicate(view)` holds; the last view is in the error otherwise.
  async waitFor(predicate, what, timeoutMs = 10000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const view = await this.view();
      if (predicate(view)) return view;
      if (Date.now() > deadline) {
        await this.screenshot("timeout-" + what.replace(/[^\p{L}\p{N}]+/gu, "-")).catch(() => {});
        const seen = { ...view, log: logLines(view.log), consoleErrors: this.consoleErrors, hostErrors: this.host?.stderr.split("\n").slice(-20) };
        throw new Error(`timed out waiting for ${what}: ${JSON.stringify(seen, null, 1)}`);
      }
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
  }

  started() {
    return this.waitFor((view) => /Установлена актуальная версия|Доступно обновление|Проверка обновлений пропущена/.test(view.progressLabel), "start-up");
  }

  async screenshot(name) {
    await mkdir(artifactDir, { recursive: true });
    await this.page.screenshot({ path: path.join(artifactDir, name + ".png"), animations: "disabled" });
  }

  async revealed() {
    const text = await readFile(this.revealedFile, "utf8").catch(() => "");
    return text.split("\n").filter((line) => line !== "");
  }

  async esptoolCommands() {
    const text = await readFile(this.esptoolCalls, "utf8").catch(() => "");
    return text
      .split("\n")
      .filter((line) => line !== "")
      .map((line) => JSON.parse(line).args);
  }

  async releaseRequests() {
    const text = await readFile(this.releaseLog, "utf8").catch(() => "");
    return text
      .split("\n")
      .filter((line) => line !== "")
      .map((line) => JSON.parse(line));
  }

  // The one session directory of this run.
  async sessionDir() {
    const sessions = (await readdir(this.sessionsRoot, { withFileTypes: true })).filter((e) => e.isDirectory()).map((e) => e.name);
    if (sessions.length !== 1) throw new Error("expected one session, found " + JSON.stringify(sessions));
    return path.join(this.sessionsRoot, sessions[0]);
  }

  // Every operation directory of the session, with its operation.json when written.
  async operations() {
    const session = await this.sessionDir();
    const entries = await readdir(session, { withFileTypes: true });
    const found = [];
    for (const entry of entries.filter((e) => e.isDirectory()).sort((a, b) => a.name.localeCompare(b.name))) {
      const dir = path.join(session, entry.name);
      const record = await readFile(path.join(dir, "operation.json"), "utf8").then(JSON.parse, () => null);
      found.push({ dir, name: entry.name, record });
    }
    return found;
  }

  async close() {
    const problems = [];
    await this.context?.close().catch(() => {});
    if (this.host) {
      const exit = await this.host.stop();
      if (exit.code !== 0) problems.push(`the page host did not end cleanly on SIGTERM: ${JSON.stringify(exit)}; ${this.host.stderr}`);
    }
    await this.release?.stop();
    await this.board?.stop();
    const leftovers = await processesOf(this.tmp);
    for (const pid of leftovers) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {}
    }
    if (leftovers.length > 0) problems.push(`processes left behind: ${leftovers.join(", ")}`);
    if (this.pageErrors.length > 0) problems.push(`errors in the page: ${this.pageErrors.join(" | ")}`);
    if (process.env.KEEP_E2E_TMP) console.log("kept " + this.tmp);
    else await rm(this.tmp, { recursive: true, force: true });
    if (problems.length > 0) throw new Error(problems.join("\n"));
  }
}

// The names of the files in a ZIP archive, read by an independent reader.
export async function zipEntries(archive) {
  const { stdout } = await promisify(execFile)(python, [path.join(supportDir, "zip_inspect.py"), archive]);
  return JSON.parse(stdout).entries.map((entry) => entry.name);
}

// Processes whose environment carries this test's mark.
async function processesOf(tmp) {
  const mark = Buffer.from("ORDELT_E2E_RUN=" + tmp + "\0");
  const pids = [];
  for (const name of await readdir("/proc")) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    const environ = await readFile(`/proc/${name}/environ`).catch(() => null);
    if (environ && environ.includes(mark)) pids.push(Number(name));
  }
  return pids;
}
