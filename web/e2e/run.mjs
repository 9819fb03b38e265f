// Runs the end-to-end tests, two files at a time (each test starts the program, a board and its
// own browser page), or reports a skip (exit code 77) when there is no Chromium.
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const chromium = process.env.CHROMIUM || "/usr/bin/chromium";
if (!existsSync(chromium)) {
  console.log(`skipped: no Chromium at ${chromium}`);
  process.exit(77);
}
const here = path.dirname(fileURLToPath(import.meta.url));
const run = spawnSync(process.execPath, ["--test", "--test-concurrency=2", here], { stdio: "inherit" });
process.exit(run.status ?? 1);
