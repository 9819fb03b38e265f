// Runs the end-to-end tests, two files at a time (each test starts the program, a board and its
// own browser page), or reports a skip (exit code 77) when there is no Chromium. With --windows,
// the Windows program's under Wine instead (web/e2e-windows), one at a time, skipped where
// scripts/wine-ctest --host has named no Windows build.
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const chromium = process.env.CHROMIUM || "/usr/bin/chromium";
if (!existsSync(chromium)) {
  console.log(`skipped: no Chromium at ${chromium}`);
  process.exit(77);
}
const windows = process.argv.includes("--windows");
if (windows && !(process.env.ORDELT_WINDOWS_BUILD && process.env.WINEPREFIX)) {
  console.log("skipped: no Windows build under Wine (scripts/wine-ctest --host)");
  process.exit(77);
}
const here = path.dirname(fileURLToPath(import.meta.url));
const dir = windows ? path.join(here, "..", "e2e-windows") : here;
const run = spawnSync(process.execPath, ["--test", `--test-concurrency=${windows ? 1 : 2}`, dir], { stdio: "inherit" });
process.exit(run.status ?? 1);
