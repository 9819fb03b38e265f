// The log view under a flood of device output: "serial:data" at 400 KB/s into the real page in
// headless Chromium, through the same message path the window uses. Prints the longest stall of
// the page's main thread and the log's size before and after the next time-stamped line.
//
//   node bench/page_flood.mjs [seconds=30] [bytesPerSecond=400000]
//
// Needs `npm ci --prefix web` (scripts/setup does it) and /usr/bin/chromium.
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const harness = await import(path.join(here, "..", "web", "tests", "support", "harness.js"));

const seconds = Number(process.argv[2] ?? 30);
const rate = Number(process.argv[3] ?? 400000);
const limit = 1000000;
const kept = 750000;

const pageDir = await harness.pageDirectory();
const server = await harness.startServer(pageDir.dir);
const browser = await harness.launchBrowser();
try {
  const session = await harness.createSession(browser, server.url);
  const fake = await session.load();
  const page = session.page;
  await page.waitForFunction(() => window.__fake.calls.length >= 3);

  // The flood is produced inside the page, 40 chunks a second, so that the measurement is not
  // limited by the test driver's own round trips.
  const result = await page.evaluate(
    ({ seconds, rate }) =>
      new Promise((resolve) => {
        const line = "I (1234) can: кадр 0x1A2 принят, данные 01 02 03 04 05 06 07 08\n";
        const perTick = Math.max(1, Math.round(rate / 40));
        let chunk = "";
        while (chunk.length < perTick) chunk += line;
        chunk = chunk.slice(0, perTick);

        let longest = 0;
        let longestAt = 0;
        let last = performance.now();
        // A heartbeat on the main thread: any gap beyond its period is time the page could not
        // react to input.
        const beat = setInterval(() => {
          const now = performance.now();
          if (now - last - 10 > longest) {
            longest = now - last - 10;
            longestAt = (now - started) / 1000;
          }
          last = now;
        }, 10);
        const started = performance.now();
        let longTask = 0;
        const observer = new PerformanceObserver((list) => {
          for (const entry of list.getEntries()) longTask = Math.max(longTask, entry.duration);
        });
        observer.observe({ entryTypes: ["longtask"] });

        let sent = 0;
        const flood = setInterval(() => {
          const due = Math.floor(((performance.now() - started) / 1000) * rate);
          while (sent < due) {
            window.__ordeltBridge.receive(JSON.stringify({ event: "serial:data", payload: chunk }));
            sent += chunk.length;
          }
          if (performance.now() - started >= seconds * 1000) {
            clearInterval(flood);
            setTimeout(() => {
              clearInterval(beat);
              observer.disconnect();
              resolve({ longest, longestAt, longTask, sent, elapsed: (performance.now() - started) / 1000 });
            }, 200);
          }
        }, 25);
      }),
    { seconds, rate },
  );

  const before = await page.evaluate(() => document.getElementById("log").textContent.length);
  // The next time-stamped line: the page's own log append, here through a failed port refresh.
  await page.click("#refresh");
  await fake.reply(await fake.nextCall("ListPorts"), harness.fail("тест: нет портов"));
  await page.waitForFunction(() => document.getElementById("log").textContent.includes("тест: нет портов"));
  const after = await page.evaluate(() => document.getElementById("log").textContent.length);

  const rows = [
    ["metric", "target", "measured"],
    ["device data sent", `${seconds} s at ${rate} B/s`, `${result.sent} chars in ${result.elapsed.toFixed(1)} s`],
    ["longest main-thread stall (heartbeat)", "< 100 ms", `${result.longest.toFixed(1)} ms (at ${result.longestAt.toFixed(1)} s)`],
    ["longest task (PerformanceObserver)", "< 100 ms", `${result.longTask.toFixed(1)} ms`],
    ["log size before the next stamped line", "may exceed the limit", `${before} chars`],
    ["log size after it", `<= ${limit} (cut to ~${kept})`, `${after} chars`],
  ];
  const widths = rows[0].map((_, i) => Math.max(...rows.map((r) => r[i].length)));
  for (const row of rows) console.log(row.map((cell, i) => cell.padEnd(widths[i])).join("  "));
  await session.close();
} finally {
  await browser.close();
  await server.close();
  await pageDir.cleanup();
}
