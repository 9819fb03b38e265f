// The loopback HTTP transport: the same built page served with /bridge/call and /bridge/events,
// as the program serves it to a browser.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { launchBrowser, logLines, manifest, pageDirectory, startServer } from "./support/harness.js";

const token = "t0k&en/ü";

let page;
let server;
let browser;
const calls = [];
const eventStreams = [];
let answer = () => null;

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on("data", (chunk) => chunks.push(chunk));
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
  });
}

async function bridgeRoutes(req, res) {
  const url = new URL(req.url, "http://127.0.0.1");
  if (url.pathname === "/bridge/events") {
    eventStreams.push({ token: url.searchParams.get("token"), res });
    res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
    res.write(": ready\n\n");
    return true;
  }
  if (url.pathname === "/bridge/call") {
    const call = JSON.parse(await readBody(req));
    calls.push({
      call,
      method: req.method,
      token: req.headers["x-ordelt-token"],
      contentType: req.headers["content-type"],
    });
    const reply = answer(call);
    if (reply === "drop") {
      req.socket.destroy();
    } else if (reply.raw) {
      res.writeHead(reply.status, { "Content-Type": "text/plain" }).end(reply.raw);
    } else {
      res.writeHead(reply.status || 200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ id: call.id, ...reply.envelope }));
    }
    return true;
  }
  return false;
}

before(async () => {
  page = await pageDirectory();
  server = await startServer(page.dir, bridgeRoutes);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
  await page?.cleanup();
});

test("calls, replies, errors and events over loopback HTTP", async () => {
  let listCount = 0;
  answer = (call) => {
    switch (call.method) {
      case "GetToolInfo":
        return { envelope: { ok: true, result: manifest } };
      case "ListPorts":
        listCount++;
        return listCount === 1 ? { status: 500, raw: "internal error" } : "drop";
      case "CheckForUpdate":
        return { status: 403, envelope: { ok: false, error: "неверный ключ доступа" } };
      default:
        return { envelope: { ok: false, error: "unexpected" } };
    }
  };
  const context = await browser.newContext({ viewport: { width: 1280, height: 840 } });
  const tab = await context.newPage();
  try {
    await tab.goto(server.url + "?token=" + encodeURIComponent(token));
    await tab.waitForFunction(() => document.getElementById("progress-label").textContent === "Проверка обновлений пропущена");

    assert.deepEqual(
      calls.map((c) => [c.call.method, c.method, c.token, c.contentType]),
      [
        ["GetToolInfo", "POST", token, "application/json"],
        ["ListPorts", "POST", token, "application/json"],
        ["CheckForUpdate", "POST", token, "application/json"],
      ],
    );
    assert.deepEqual(calls[0].call, { id: 1, method: "GetToolInfo", args: [] });
    assert.equal(eventStreams.length, 1);
    assert.equal(eventStreams[0].token, token);
    assert.equal(await tab.textContent("#tool-version"), "v0.4.10");
    let lines = logLines(await tab.textContent("#log"));
    assert.deepEqual(lines, ["HTTP 500", "Проверка обновлений пропущена: неверный ключ доступа"]);

    // Events come through the event stream, in order.
    for (const payload of ["boot ", "ok\n"]) {
      eventStreams[0].res.write("data: " + JSON.stringify({ event: "serial:data", payload }) + "\n\n");
    }
    eventStreams[0].res.write(
      "data: " + JSON.stringify({ event: "serial:connection", payload: { connected: true, device: "/dev/ttyUSB0", baudRate: 115200 } }) + "\n\n",
    );
    await tab.waitForFunction(() => document.getElementById("status-text").textContent === "/dev/ttyUSB0 · 115200 бод");
    assert.ok((await tab.textContent("#log")).endsWith("boot ok\n"));

    // A connection that breaks rejects with the browser's own message.
    eventStreams[0].res.write("data: " + JSON.stringify({ event: "serial:connection", payload: { connected: false, device: "", baudRate: 0 } }) + "\n\n");
    await tab.waitForFunction(() => !document.getElementById("refresh").disabled);
    await tab.click("#refresh");
    await tab.waitForFunction(() => document.getElementById("status-text").textContent === "Ошибка поиска портов");
    lines = logLines(await tab.textContent("#log"));
    assert.ok(lines.at(-1).length > 0 && !lines.at(-1).startsWith("HTTP"), lines.at(-1));
  } finally {
    await context.close();
  }
});

test("a browser without fetch or EventSource is told so in Russian and nothing starts", async () => {
  for (const missing of ["EventSource", "fetch"]) {
    calls.length = 0;
    eventStreams.length = 0;
    const context = await browser.newContext();
    await context.addInitScript((name) => delete window[name], missing);
    const tab = await context.newPage();
    try {
      await tab.goto(server.url + "?token=" + encodeURIComponent(token));
      await tab.waitForSelector("#browser-unsupported", { state: "visible" });
      const text = await tab.textContent("#browser-unsupported");
      assert.match(text, /Этот браузер не может показать страницу Ordelt Tool/);
      assert.match(text, new RegExp("В нем нет " + missing + ","));
      assert.deepEqual(calls, [], missing);
      assert.deepEqual(eventStreams, [], missing);
    } finally {
      await context.close();
    }
  }
});

test("a browser that runs no script of the page shows the notice after a moment", async () => {
  const context = await browser.newContext({ javaScriptEnabled: false });
  const tab = await context.newPage();
  try {
    await tab.goto(server.url + "?token=" + encodeURIComponent(token));
    await tab.waitForSelector("#browser-unsupported", { state: "visible", timeout: 10000 });
  } finally {
    await context.close();
  }
});

test("a browser with everything the page needs never shows the notice", async () => {
  answer = () => ({ envelope: { ok: false, error: "unexpected" } });
  const context = await browser.newContext();
  const tab = await context.newPage();
  try {
    await tab.goto(server.url + "?token=" + encodeURIComponent(token));
    await tab.waitForFunction(() => document.getElementById("browser-unsupported") === null);
  } finally {
    await context.close();
  }
});
