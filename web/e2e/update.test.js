// The update button against the loopback release server: a newer release's installer downloaded,
// checked against its published digest and saved in Downloads; one that fails the check leaves
// nothing behind.
import assert from "node:assert/strict";
import { readdir, readFile, stat } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";

import { installerName, latestReleasePath, launchChromium, logLines, startStack, toolRelease } from "./support/stack.js";

let browser;
before(async () => {
  browser = await launchChromium();
});
after(() => browser?.close());

const installer = "Ordelt Tool 0.5.0 installer for the tests";

test("the update button downloads the verified installer", async (t) => {
  const stack = await startStack(browser, t, { board: null, release: toolRelease("v0.5.0", installer) });
  let view = await stack.started();
  assert.deepEqual(view.update, { hidden: false, text: "Доступна версия 0.5.0", disabled: false });
  await stack.screenshot("update-available");

  await stack.page.click("#update-button");
  view = await stack.waitFor((v) => v.progressLabel === "Установщик обновления загружен", "the download");
  const saved = path.join(stack.downloads, installerName);
  assert.deepEqual(view.update, { hidden: false, text: "Установщик загружен", disabled: true });
  assert.equal(view.progressState, "success");
  // Once from the application's own line, once from the page.
  const savedLines = logLines(view.log).filter((line) => line === "Обновление проверено и сохранено: " + saved);
  assert.equal(savedLines.length, 2, view.log);

  assert.equal(await readFile(saved, "utf8"), installer);
  assert.equal((await stat(saved)).mode & 0o777, 0o700);
  assert.deepEqual(await readdir(stack.downloads), [installerName]);
  // The download checked the release again before fetching the installer.
  const paths = (await stack.releaseRequests()).map((r) => r.path);
  assert.deepEqual(paths, [latestReleasePath, latestReleasePath, "/download/" + installerName]);
});

test("an installer that does not match its digest is refused and not kept", async (t) => {
  const wrongDigest = "sha256:" + "0".repeat(64);
  const stack = await startStack(browser, t, { board: null, release: toolRelease("v0.5.0", installer, wrongDigest) });
  await stack.started();
  await stack.page.click("#update-button");

  const view = await stack.waitFor((v) => v.progressLabel === "Не удалось загрузить обновление", "the refused download");
  assert.equal(view.progressState, "error");
  assert.deepEqual(view.update, { hidden: false, text: "Доступна версия 0.5.0", disabled: false });
  const lines = logLines(view.log);
  assert.ok(lines.at(-1).length > 0 && !lines.at(-1).startsWith("Обновление проверено"), lines.join("\n"));
  const kept = await readdir(stack.downloads).catch(() => []);
  assert.deepEqual(kept, []);
});
