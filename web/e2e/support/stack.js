// The whole program under one test: the virtual board on a pseudo-terminal, the loopback release
// server, the esptool stand-in and the page host (the real App serving the compiled-in page),
// each a real child process in a temporary directory of its own, and the page opened in headless
// Chromium. close() ends every one of them and fails the test if any process outlived it.
//
// startWindowsStack puts the Windows program in the page host's place: the real ordelt-tool.exe
// under Wine in its window mode, its board behind a COM name and registered as a USB adapter in
// Wine's device database, and the Windows build of the stand-in.

import { execFile, spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { chmod, copyFile, link, mkdir, mkdtemp, readdir, readFile, rm, symlink, writeFile } from "node:fs/promises";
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
// The Windows build tree and Wine's loader; scripts/wine-ctest --host sets both, and WINEPREFIX.
export const windowsBuild = process.env.ORDELT_WINDOWS_BUILD || "";
const wine64 = process.env.ORDELT_WINE64 || "/usr/lib/wine/wine64";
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

  // How it ended, once it has, or null when it is still running after `timeoutMs`.
  async endedWithin(timeoutMs) {
    let timer;
    const late = new Promise((resolve) => (timer = setTimeout(() => resolve(null), timeoutMs)));
    const exit = await Promise.race([this.exited, late]);
    clearTimeout(timer);
    return exit;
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

// The board the stand-in's chip answers are recognised as.
export const detectedBoard = "WT32-SC01 Plus, ESP32-S3, 16 MB";

// The firmware release of the compiled-in manifest for the detected board, added to `release`:
// plain bytes for its images (no application image header), so that the board holds exactly
// what was served. The images with their contents, and the manifest's target.
export async function addFirmwareRelease(release) {
  const manifest = JSON.parse(await readFile(path.join(supportDir, "..", "..", "resources", "manifest.json"), "utf8"));
  const target = manifest.targets.find((candidate) => candidate.name === detectedBoard);
  const images = target.images.map((image, i) => ({ ...image, content: Buffer.alloc(3000 + 1000 * i, 0x41 + i) }));
  const assets = [];
  for (const image of images) {
    const route = "/firmware/" + image.asset;
    release[route] = { body_hex: image.content.toString("hex") };
    assets.push({ name: image.asset, size: image.content.length, digest: `sha256:{sha256:${route}}`, browser_download_url: "{base}" + route });
  }
  release[`/repos/${manifest.firmwareRepository}/releases/tags/v${manifest.firmwareVersion}`] = {
    body_json: { tag_name: "v" + manifest.firmwareVersion, draft: false, assets },
  };
  return { images, target };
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
  const { ports = standardPorts, captureMs = 1200, hostEnv = {} } = options;
  const { stack, env, releasePort } = await startAround(browser, t, new Stack(await newTestDir()), options, async (stack) => {
    await stack.setPorts(ports(stack.boardLink, stack.unknownLink));
  });

  stack.host = new Child("page host", hostBinary, [], {
    ...env,
    HOME: path.join(stack.tmp, "home"),
    XDG_CONFIG_HOME: path.join(stack.tmp, "config"),
    TMPDIR: path.join(stack.tmp, "tmp"),
    ORDELT_ESPTOOL: stack.esptool,
    ORDELT_GITHUB_API_URL: `http://127.0.0.1:${releasePort}`,
    ORDELT_TEST_PORTS: stack.portsFile,
    ORDELT_TEST_REVEALED: stack.revealedFile,
    ORDELT_TEST_CAPTURE_MS: String(captureMs),
    ...hostEnv,
  });
  return openPage(stack);
}

// The Windows program, started as a technician starts it, in place of the page host; Chromium
// opens the address it prints. Its device log captures keep their full length. `com` is the
// board's COM name, one per test; the prefix's user is one, so such tests run one at a time.
//   com:      the board's COM name
//   board, esptool, release, viewport: as for startStack
export async function startWindowsStack(browser, t, options = {}) {
  const { com } = options;
  const prefix = process.env.WINEPREFIX;
  if (!windowsBuild || !prefix) throw new Error("ORDELT_WINDOWS_BUILD and WINEPREFIX name no Windows build and Wine prefix (scripts/wine-ctest --host)");
  const roaming = path.join(prefix, "drive_c", "users", await wineUser(prefix), "AppData", "Roaming");
  const stack = new WindowsStack(await newTestDir(), path.join(roaming, "Ordelt Tool", "diagnostics"));
  stack.sessionsBefore = new Set(await readdir(stack.sessionsRoot).catch(() => []));
  const board = { ...(options.board ?? {}), own_terminal: true };
  const { env, releasePort } = await startAround(browser, t, stack, { ...options, board }, async (stack, env) => {
    // Wine finds "COMn" as dosdevices/comn; the link is the board's while the test runs.
    stack.comLink = path.join(prefix, "dosdevices", com.toLowerCase());
    await rm(stack.comLink, { force: true });
    await symlink(stack.boardLink, stack.comLink);
    // The board as Windows lists a CP2102 adapter: the port of a USB device in the ports class.
    stack.fakePort = new Child("fake port", wine64, [path.join(windowsBuild, "tests", "ordelt-fake-port.exe"), com, "USB\\VID_10C4&PID_EA60\\ORDELTE2E" + com, `Silicon Labs CP210x USB to UART Bridge (${com})`, "Silicon Labs"], env);
    await stack.fakePort.waitForLine((line) => line.trim() === "ready", { timeoutMs: 60000 });
  });

  stack.host = new Child("Windows program", wine64, [path.join(windowsBuild, "ordelt-tool.exe")], {
    ...env,
    ORDELT_ESPTOOL: windowsPath(stack.esptool),
    ORDELT_GITHUB_API_URL: `http://127.0.0.1:${releasePort}`,
    // Wine has no Edge, and its default browser is this machine's, of which there is none.
    BROWSER: "/bin/false",
    DISPLAY: "",
    WAYLAND_DISPLAY: "",
  });
  return openPage(stack, 120000);
}

async function newTestDir() {
  return mkdtemp(path.join(os.tmpdir(), "ordelt-e2e-"));
}

// The board, the release server, the stand-in and the browser's context, started side by side;
// `prepareHost` readies what the host finds besides.
async function startAround(browser, t, stack, options, prepareHost) {
  const { board = {}, esptool = {}, release = toolRelease("v0.4.10"), viewport = { width: 1280, height: 840 } } = options;
  const tmp = stack.tmp;
  t.after(() => stack.close());

  for (const dir of ["home", "config", "tmp"]) await mkdir(path.join(tmp, dir), { recursive: true });
  // Marks every process of this test, so that close() can find any that outlived it.
  const env = { ...process.env, ORDELT_E2E_RUN: tmp, WINEDEBUG: "-all" };
  for (const name of ["http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"]) delete env[name];
  env.no_proxy = env.NO_PROXY = "*";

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
  await link(stack.esptoolBuilt, stack.esptool).catch(async () => {
    await copyFile(stack.esptoolBuilt, stack.esptool);
    await chmod(stack.esptool, 0o700);
  });
  const [releasePort] = await Promise.all([stack.release.waitForLine((line) => /^\d+$/.test(line)), boardReady, contextReady]);
  await prepareHost(stack, env);
  return { stack, env, releasePort };
}

// Waits for the address the host prints and opens it.
async function openPage(stack, timeoutMs = 10000) {
  stack.url = await stack.host.waitForLine((line) => line.startsWith("http://127.0.0.1:"), { timeoutMs });
  stack.url = stack.url.trim();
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
    this.esptoolBuilt = esptoolStandIn;
    this.esptoolScenario = path.join(tmp, "esptool.json");
    this.flashFile = path.join(tmp, "flash.bin");
    this.esptoolCalls = path.join(tmp, "esptool-calls.jsonl");
    this.portsFile = path.join(tmp, "ports.json");
    this.revealedFile = path.join(tmp, "revealed.txt");
    this.releaseScenario = path.join(tmp, "release.json");
    this.releaseLog = path.join(tmp, "release-requests.jsonl");
    this.sessionsRoot = path.join(tmp, "config", "Ordelt Tool", "diagnostics");
    this.downloads = path.join(tmp, "home", "Downloads");
    this.sessionsBefore = new Set();
    this.pageErrors = [];
    this.consoleErrors = [];
  }

  // The stand-in reads its settings at every start, so a test may change them between runs.
  setEsptool(settings) {
    return writeFile(this.esptoolScenario, JSON.stringify({ FLASH: this.shown(this.flashFile), LOG: this.shown(this.esptoolCalls), ...settings }));
  }

  // A path of this machine as the program is given it.
  shown(file) {
    return file;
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
    const sessions = (await readdir(this.sessionsRoot, { withFileTypes: true })).filter((e) => e.isDirectory() && !this.sessionsBefore.has(e.name)).map((e) => e.name);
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
    await this.stopHost(problems);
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

  async stopHost(problems) {
    if (!this.host) return;
    const exit = await this.host.stop();
    if (exit.code !== 0) problems.push(`the page host did not end cleanly on SIGTERM: ${JSON.stringify(exit)}; ${this.host.stderr}`);
  }
}

// The Windows program's side: its stand-in is the Windows build, given by its Z: path, and its
// records are in the prefix's user's folder. It ends by itself once its page has gone.
class WindowsStack extends Stack {
  constructor(tmp, sessionsRoot) {
    super(tmp);
    this.esptool = path.join(tmp, "esptool.exe");
    this.esptoolBuilt = path.join(windowsBuild, "tests", "ordelt-fake-esptool.exe");
    this.sessionsRoot = sessionsRoot;
  }

  shown(file) {
    return windowsPath(file);
  }

  async stopHost(problems) {
    if (this.host) {
      const exit = (await this.host.endedWithin(60000)) ?? (await this.host.stop());
      if (exit.code !== 0) problems.push(`the Windows program did not end by itself once its page had gone: ${JSON.stringify(exit)}; ${this.host.stderr}`);
      this.host.process.stdin.destroy();
    }
    // Its standard input's end removes the device again.
    if (this.fakePort) {
      this.fakePort.process.stdin.end();
      const exit = (await this.fakePort.endedWithin(30000)) ?? (await this.fakePort.stop());
      if (exit.code !== 0) problems.push(`the fake port was not removed: ${JSON.stringify(exit)}; ${this.fakePort.stderr}`);
    }
    if (this.comLink) await rm(this.comLink, { force: true });
  }
}

// "Z:\tmp\x\esptool.exe" for /tmp/x/esptool.exe: Wine's drive for the whole Linux file tree.
export function windowsPath(file) {
  return "Z:" + file.replaceAll("/", "\\");
}

// The prefix's user, whose folders the Windows program uses.
async function wineUser(prefix) {
  const users = await readdir(path.join(prefix, "drive_c", "users"), { withFileTypes: true });
  const found = users.find((entry) => entry.isDirectory() && entry.name !== "Public");
  if (!found) throw new Error("no user's folder in " + prefix);
  return found.name;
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
