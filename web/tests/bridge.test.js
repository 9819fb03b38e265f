// The native transport with a stand-in for the web view's message handler, and the HTTP transport
// against a real server on 127.0.0.1.
import assert from "node:assert/strict";
import http from "node:http";
import { test } from "node:test";

import { createBridge } from "../src/bridge.js";

function fakeWindow() {
  const posted = [];
  const win = {
    webkit: { messageHandlers: { ordelt: { postMessage: (text) => posted.push(JSON.parse(text)) } } },
    console: { error: () => {} },
  };
  return { win, posted, receive: (message) => win.__ordeltBridge.receive(message) };
}

const tick = () => new Promise((resolve) => setImmediate(resolve));

test("says hello once and sends calls with growing ids", async () => {
  const { win, posted, receive } = fakeWindow();
  const bridge = createBridge(win);
  assert.deepEqual(posted, [{ hello: true }]);
  bridge.call("GetToolInfo");
  bridge.call("Connect", "COM3", 115200);
  bridge.call("RunOperation", { kind: "erase", device: "COM3", confirmation: "ERASE", dryRun: false });
  assert.deepEqual(posted.slice(1), [
    { id: 1, method: "GetToolInfo", args: [] },
    { id: 2, method: "Connect", args: ["COM3", 115200] },
    {
      id: 3,
      method: "RunOperation",
      args: [{ kind: "erase", device: "COM3", confirmation: "ERASE", dryRun: false }],
    },
  ]);
});

test("replies settle their own call, in any order, as text or object", async () => {
  const { win, receive } = fakeWindow();
  const bridge = createBridge(win);
  const first = bridge.call("ListPorts");
  const second = bridge.call("Disconnect");
  const third = bridge.call("CancelOperation");
  receive(JSON.stringify({ id: 2, ok: true, result: null }));
  receive({ id: 1, ok: true, result: [{ device: "COM3" }] });
  receive(JSON.stringify({ id: 3, ok: false, error: "отмена недоступна: Стираю flash" }));
  assert.deepEqual(await first, [{ device: "COM3" }]);
  assert.equal(await second, null);
  await assert.rejects(third, (error) => error.message === "отмена недоступна: Стираю flash");
});

test("an error reply's kind travels beside its text", async () => {
  const { win, receive } = fakeWindow();
  const bridge = createBridge(win);
  const stopped = bridge.call("RunOperation", {});
  const failed = bridge.call("RunOperation", {});
  receive(JSON.stringify({ id: 1, ok: false, error: "context canceled", kind: "cancelled" }));
  receive(JSON.stringify({ id: 2, ok: false, error: "операция отменена пользователем" }));
  await assert.rejects(stopped, (error) => error.message === "context canceled" && error.kind === "cancelled");
  await assert.rejects(failed, (error) => error.message === "операция отменена пользователем" && error.kind === undefined);
});

test("over loopback HTTP too, an error reply's kind travels beside its text", async () => {
  const replies = {
    1: { id: 1, ok: false, error: "context canceled", kind: "cancelled" },
    2: { id: 2, ok: false, error: "операция отменена пользователем" },
  };
  const server = http.createServer(async (req, res) => {
    let body = "";
    for await (const chunk of req) body += chunk;
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify(replies[JSON.parse(body).id]));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  try {
    const base = `http://127.0.0.1:${server.address().port}`;
    const win = {
      location: { search: "?token=t" },
      fetch: (url, init) => fetch(base + url, init),
      EventSource: class {
        addEventListener() {}
      },
      setTimeout,
      clearTimeout,
    };
    const bridge = createBridge(win);
    await assert.rejects(bridge.call("RunOperation", {}), (error) => error.message === "context canceled" && error.kind === "cancelled");
    await assert.rejects(bridge.call("RunOperation", {}), (error) => error.message === "операция отменена пользователем" && error.kind === undefined);
  } finally {
    server.closeAllConnections();
    await new Promise((resolve) => server.close(resolve));
  }
});

test("ignores replies nobody waits for and messages that are not JSON", async () => {
  const { win, receive } = fakeWindow();
  const bridge = createBridge(win);
  const call = bridge.call("GetToolInfo");
  receive(JSON.stringify({ id: 99, ok: true, result: "stray" }));
  receive("not json");
  receive(null);
  receive(JSON.stringify({ id: 1, ok: true, result: "mine" }));
  receive(JSON.stringify({ id: 1, ok: true, result: "late duplicate" }));
  assert.equal(await call, "mine");
});

test("a failing postMessage rejects the call with its text", async () => {
  const { win } = fakeWindow();
  const bridge = createBridge(win);
  win.webkit.messageHandlers.ordelt.postMessage = () => {
    throw new Error("handler gone");
  };
  await assert.rejects(bridge.call("ListPorts"), { message: "handler gone" });
});

test("events wait for their first handler and arrive in order", async () => {
  const { win, receive } = fakeWindow();
  const bridge = createBridge(win);
  receive(JSON.stringify({ event: "serial:data", payload: "a" }));
  receive({ event: "serial:data", payload: "b" });
  receive(JSON.stringify({ event: "operation:log", payload: { message: "x" } }));
  const data = [];
  bridge.on("serial:data", (payload) => data.push(payload));
  // Handed over after the subscriber's own synchronous set-up.
  assert.deepEqual(data, []);
  receive(JSON.stringify({ event: "serial:data", payload: "c" }));
  await tick();
  assert.deepEqual(data, ["a", "b", "c"]);
  receive(JSON.stringify({ event: "serial:data", payload: "d" }));
  assert.deepEqual(data, ["a", "b", "c", "d"]);

  const logs = [];
  bridge.on("operation:log", (payload) => logs.push(payload.message));
  await tick();
  assert.deepEqual(logs, ["x"]);
});

test("every handler of a name gets every event, and one that throws does not stop the others", async () => {
  const { win, receive } = fakeWindow();
  const errors = [];
  win.console.error = (error) => errors.push(error.message);
  const bridge = createBridge(win);
  const seen = [];
  bridge.on("serial:error", () => {
    throw new Error("broken handler");
  });
  bridge.on("serial:error", (text) => seen.push(text));
  receive(JSON.stringify({ event: "serial:error", payload: "Ошибка чтения COM3: EOF" }));
  receive(JSON.stringify({ event: "serial:error", payload: "again" }));
  assert.deepEqual(seen, ["Ошибка чтения COM3: EOF", "again"]);
  assert.deepEqual(errors, ["broken handler", "broken handler"]);
});
