// build.mjs run as the program's build runs it.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdtemp, readFile, readdir, rm, writeFile, mkdir } from "node:fs/promises";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { promisify } from "node:util";

import { webDir } from "./support/harness.js";

const run = promisify(execFile);
const build = (...args) => run(process.execPath, [path.join(webDir, "build.mjs"), ...args]);

let temp;
before(async () => {
  temp = await mkdtemp(path.join(os.tmpdir(), "ordelt-build-"));
});
after(() => rm(temp, { recursive: true, force: true }));

// The unicode-range of each subset as the font package declares it.
async function packageRanges() {
  const require = createRequire(import.meta.url);
  const css = await readFile(require.resolve("@fontsource-variable/manrope/wght.css"), "utf8");
  const ranges = {};
  for (const [, body] of css.matchAll(/@font-face\s*\{([^}]*)\}/g)) {
    const subset = /manrope-(.+)-wght-normal\.woff2/.exec(body)[1];
    ranges[subset] = /unicode-range:\s*([^;]+);/.exec(body)[1].trim();
  }
  return ranges;
}

test("writes the document, the bundle, the stylesheet and five font files", async () => {
  const out = path.join(temp, "page");
  await build("--out", out);
  assert.deepEqual((await readdir(out)).sort(), ["assets", "index.html"]);
  assert.deepEqual((await readdir(path.join(out, "assets"))).sort(), [
    "app.css",
    "app.js",
    "manrope-cyrillic-wght-normal.woff2",
    "manrope-greek-wght-normal.woff2",
    "manrope-latin-ext-wght-normal.woff2",
    "manrope-latin-wght-normal.woff2",
    "manrope-vietnamese-wght-normal.woff2",
  ]);

  const html = await readFile(path.join(out, "index.html"), "utf8");
  const references = [...html.matchAll(/\b(?:src|href)="([^"#][^"]*)"/g)].map((m) => m[1]).sort();
  assert.deepEqual(references, ["assets/app.css", "assets/app.js"]);
  const csp = /http-equiv="Content-Security-Policy" content="([^"]+)"/.exec(html)[1];
  for (const directive of [
    "default-src 'none'",
    "script-src 'self'",
    "style-src 'self'",
    "font-src 'self' data:",
    "connect-src 'self'",
  ]) {
    assert.ok(csp.includes(directive), directive);
  }
  assert.match(html, /<html lang="ru">/);

  const script = await readFile(path.join(out, "assets", "app.js"), "utf8");
  assert.doesNotMatch(script, /^\s*(import|export)\b/m, "the bundle is a classic script");

  const css = await readFile(path.join(out, "assets", "app.css"), "utf8");
  const faces = [...css.matchAll(/@font-face\{([^}]*)\}/g)].map((m) => m[1]);
  assert.equal(faces.length, 6);
  const ranges = await packageRanges();
  for (const [subset, range] of Object.entries(ranges)) {
    const face = faces.find((body) => body.endsWith("unicode-range:" + range));
    assert.ok(face, "unicode-range of " + subset);
    assert.match(face, /font-family:"Manrope"/);
    assert.match(face, /font-weight:200 800/);
    if (subset === "cyrillic-ext") assert.match(face, /src:url\(data:font\/woff2;base64,/);
    else assert.ok(face.includes(`src:url("manrope-${subset}-wght-normal.woff2")`), subset);
  }
  assert.ok(/--copper:\s*#ef936b/.test(css), "the colour roles are custom properties");
});

test("replaces an earlier page completely", async () => {
  const out = path.join(temp, "again");
  await mkdir(path.join(out, "assets"), { recursive: true });
  await writeFile(path.join(out, "stale.txt"), "old");
  await writeFile(path.join(out, "assets", "old.js"), "old");
  await build("--out", out);
  const names = await readdir(out);
  assert.deepEqual(names.sort(), ["assets", "index.html"]);
  assert.ok(!(await readdir(path.join(out, "assets"))).includes("old.js"));
  assert.deepEqual((await readdir(temp)).filter((name) => name.startsWith(".")), []);
});

test("bad arguments fail with a message and write nothing", async () => {
  const cases = [
    [[], /usage: node build\.mjs --out <dir>/],
    [["--out"], /--out needs a directory/],
    [["--out", path.join(temp, "x"), "--minify"], /unknown argument: --minify/],
  ];
  for (const [args, message] of cases) {
    await assert.rejects(build(...args), (error) => {
      assert.equal(error.code, 1);
      assert.match(error.stderr, message);
      return true;
    });
  }
  assert.ok(!(await readdir(temp)).includes("x"));
});
