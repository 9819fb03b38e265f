// Builds the page the program carries: node build.mjs --out <dir>
//
// <dir>/index.html, <dir>/assets/app.js (the bundled script), <dir>/assets/app.css (the
// stylesheet, with the Cyrillic-extended Manrope subset inside it) and the five other Manrope
// subsets as .woff2 files under <dir>/assets/. Everything is written into a fresh directory beside
// <dir> first and moved into place only when complete, so an interrupted build leaves the
// previous page or none, never half of one.

import { randomBytes } from "node:crypto";
import { existsSync } from "node:fs";
import { mkdir, readFile, rename, rm, writeFile } from "node:fs/promises";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

import * as esbuild from "esbuild";

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = path.join(here, "src");
const require = createRequire(import.meta.url);

// The subset carried inside the stylesheet; the others are fetched by the engine only when a page
// text needs them.
const inlineSubset = "cyrillic-ext";
const fontSubsets = ["cyrillic-ext", "cyrillic", "greek", "vietnamese", "latin-ext", "latin"];

class BuildError extends Error {}

function parseArguments(argv) {
  let out = null;
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === "--out") {
      if (i + 1 >= argv.length || argv[i + 1] === "") throw new BuildError("--out needs a directory");
      out = argv[++i];
    } else if (arg.startsWith("--out=")) {
      out = arg.slice("--out=".length);
      if (out === "") throw new BuildError("--out needs a directory");
    } else {
      throw new BuildError("unknown argument: " + arg);
    }
  }
  if (out === null) throw new BuildError("usage: node build.mjs --out <dir>");
  return { out: path.resolve(out) };
}

// The @font-face rules of the font package, one per subset, with the unicode-range each declares.
async function readFontFaces() {
  const cssPath = require.resolve("@fontsource-variable/manrope/wght.css");
  const css = await readFile(cssPath, "utf8");
  const faces = new Map();
  const rule = /@font-face\s*\{([^}]*)\}/g;
  for (const match of css.matchAll(rule)) {
    const body = match[1];
    const url = /src:\s*url\(([^)]+)\)/.exec(body);
    const range = /unicode-range:\s*([^;]+);/.exec(body);
    if (!url || !range) continue;
    const file = path.basename(url[1].replace(/["']/g, ""));
    const subset = /^manrope-(.+)-wght-normal\.woff2$/.exec(file);
    if (!subset) continue;
    faces.set(subset[1], {
      file,
      source: path.join(path.dirname(cssPath), "files", file),
      unicodeRange: range[1].trim(),
    });
  }
  for (const subset of fontSubsets) {
    if (!faces.has(subset)) throw new BuildError("font package has no Manrope subset " + subset);
  }
  return fontSubsets.map((subset) => ({ subset, ...faces.get(subset) }));
}

function fontFaceRule(src, unicodeRange) {
  return (
    "@font-face{font-family:\"Manrope\";font-style:normal;font-display:swap;" +
    "font-weight:200 800;src:" +
    src +
    " format(\"woff2\");unicode-range:" +
    unicodeRange +
    "}\n"
  );
}

async function buildStylesheet(faces, assetsDir) {
  let fontCss =
    "/*! Manrope variable font: Copyright 2019 The Manrope Project Authors, " +
    "SIL Open Font License 1.1 */\n";
  for (const face of faces) {
    const bytes = await readFile(face.source);
    let src;
    if (face.subset === inlineSubset) {
      src = "url(data:font/woff2;base64," + bytes.toString("base64") + ")";
    } else {
      await writeFile(path.join(assetsDir, face.file), bytes);
      src = "url(\"" + face.file + "\")";
    }
    fontCss += fontFaceRule(src, face.unicodeRange);
  }
  const styles = await readFile(path.join(sourceDir, "styles.css"), "utf8");
  const minified = await esbuild.transform(styles, {
    loader: "css",
    minify: true,
    target: ["chrome100", "safari15"],
  });
  return fontCss + minified.code;
}

async function buildScript() {
  const result = await esbuild.build({
    entryPoints: [path.join(sourceDir, "main.js")],
    bundle: true,
    format: "iife",
    target: "es2020",
    minify: true,
    write: false,
    logLevel: "silent",
  });
  return result.outputFiles[0].text;
}

async function checkDocument() {
  const html = await readFile(path.join(sourceDir, "index.html"), "utf8");
  const references = [...html.matchAll(/\b(?:src|href)="([^"#][^"]*)"/g)].map((m) => m[1]);
  const expected = ["assets/app.css", "assets/app.js"];
  const sorted = [...references].sort();
  if (JSON.stringify(sorted) !== JSON.stringify(expected)) {
    throw new BuildError("index.html must reference only " + expected.join(" and "));
  }
  return html;
}

async function build(out) {
  const parent = path.dirname(out);
  await mkdir(parent, { recursive: true });
  const staging = path.join(
    parent,
    "." + path.basename(out) + ".build-" + process.pid + "-" + randomBytes(4).toString("hex"),
  );
  const assetsDir = path.join(staging, "assets");
  try {
    await mkdir(assetsDir, { recursive: true });
    const html = await checkDocument();
    const faces = await readFontFaces();
    const [script, stylesheet] = await Promise.all([buildScript(), buildStylesheet(faces, assetsDir)]);
    await writeFile(path.join(staging, "index.html"), html);
    await writeFile(path.join(assetsDir, "app.js"), script);
    await writeFile(path.join(assetsDir, "app.css"), stylesheet);

    // Swap the finished directory in; the previous page is moved aside and removed only after.
    let previous = null;
    if (existsSync(out)) {
      previous = staging + ".old";
      await rename(out, previous);
    }
    try {
      await rename(staging, out);
    } catch (error) {
      if (previous) await rename(previous, out);
      throw error;
    }
    if (previous) await rm(previous, { recursive: true, force: true });
  } catch (error) {
    await rm(staging, { recursive: true, force: true });
    throw error;
  }
}

try {
  const { out } = parseArguments(process.argv.slice(2));
  await build(out);
} catch (error) {
  const message =
    error instanceof BuildError
      ? error.message
      : error && error.errors
        ? error.errors.map((e) => e.text).join("\n")
        : String(error && error.message ? error.message : error);
  process.stderr.write("build.mjs: " + message + "\n");
  process.exitCode = 1;
}
