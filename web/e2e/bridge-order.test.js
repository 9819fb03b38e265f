// The order in which the page learns things over the loopback bridge. Connect emits the
// connected "serial:connection" event and the monitor's step lines before it answers, Disconnect
// the closed ones; events and answers travel on different connections, so the page must hold an
// answer until it has seen the events sent before it, as the window's single channel gives them.
// An answer that overtook its events would leave the dock showing the monitor's own step line
// instead of the page's final text.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { launchChromium, startStack } from "./support/stack.js";

let browser;
before(async () => {
  browser = await launchChromium();
});
after(() => browser?.close());

const rounds = 10;

async function settled(page, runText) {
  await page.waitForFunction((text) => {
    const run = document.getElementById("run-operation");
    return run.textContent === text && !run.disabled;
  }, runText);
  // Room for an event that would arrive late.
  await page.waitForTimeout(150);
  return page.evaluate(() => ({ label: document.getElementById("progress-label").textContent }));
}

test("every event emitted before an answer reaches the page before that answer", async (t) => {
  const stack = await startStack(browser, t, { board: { steps: [{ sleep_ms: 60000 }] } });
  await stack.started();
  const page = stack.page;
  await page.click('[data-operation="monitor"]');
  for (let i = 0; i < rounds; i++) {
    await page.click("#run-operation");
    const opened = await settled(page, "Закрыть лог порта");
    assert.equal(opened.label, "Читаю данные последовательного порта", `round ${i + 1}`);
    await page.click("#run-operation");
    const closed = await settled(page, "Открыть лог порта");
    assert.equal(closed.label, "Лог порта закрыт и сохранен", `round ${i + 1}`);
  }
});
