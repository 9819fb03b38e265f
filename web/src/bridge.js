// The one place that knows how calls reach the application and how its events come back.
//
// In the program's window the web view carries messages both ways: calls go out through the
// "ordelt" message handler and the shell hands replies and events to
// window.__ordeltBridge.receive. In a browser opened on the program's loopback address the same
// messages travel over HTTP: calls are POSTed and events arrive as server-sent events.

// Replies and events arrive as JSON text; the shell may also hand over a parsed object.
function parseMessage(message) {
  if (typeof message !== "string") return message;
  try {
    return JSON.parse(message);
  } catch {
    return null;
  }
}

// The error a call rejects with: the reply's text, and its "kind" ("cancelled" when the call
// ended because its operation was stopped) when the reply names one.
function replyError(text, kind) {
  const error = new Error(typeof text === "string" ? text : String(text));
  if (typeof kind === "string") error.kind = kind;
  return error;
}

// Subscribers by event name. Events that arrive before anyone listens for their name are held
// and handed over in order when the first handler subscribes, so that nothing the application
// sends while the page starts up is lost.
function createEventHub(reportError) {
  const handlers = new Map();
  const held = new Map();

  function dispatch(name, payload) {
    for (const handler of handlers.get(name)) {
      try {
        handler(payload);
      } catch (error) {
        reportError(error);
      }
    }
  }

  function drain(name) {
    const queue = held.get(name);
    while (queue && queue.length > 0) dispatch(name, queue.shift());
    held.delete(name);
  }

  return {
    deliver(name, payload) {
      // While held events of this name still wait for their turn, newer ones queue behind them.
      if (!handlers.has(name) || held.has(name)) {
        if (!held.has(name)) held.set(name, []);
        held.get(name).push(payload);
        return;
      }
      dispatch(name, payload);
    },
    on(name, handler) {
      if (typeof handler !== "function") throw new TypeError("handler must be a function");
      const first = !handlers.has(name);
      if (first) handlers.set(name, []);
      handlers.get(name).push(handler);
      // The subscriber finishes its own set-up before the held events reach it.
      if (first && held.has(name)) queueMicrotask(() => drain(name));
    },
  };
}

// `win` is the page's window; tests hand in a stand-in.
export function createBridge(win) {
  const reportError = (error) => win.console?.error?.(error);
  const hub = createEventHub(reportError);
  const pending = new Map();
  let nextId = 1;

  function handleMessage(message) {
    const envelope = parseMessage(message);
    if (!envelope || typeof envelope !== "object") return;
    if (typeof envelope.event === "string") {
      hub.deliver(envelope.event, envelope.payload);
      return;
    }
    const waiter = pending.get(envelope.id);
    if (!waiter) return;
    pending.delete(envelope.id);
    if (envelope.ok === true) waiter.resolve(envelope.result);
    else waiter.reject(replyError(envelope.error, envelope.kind));
  }

  const native = win.webkit?.messageHandlers?.ordelt;
  let send;

  if (native) {
    send = (call) =>
      new Promise((resolve, reject) => {
        pending.set(call.id, { resolve, reject });
        try {
          native.postMessage(JSON.stringify(call));
        } catch (error) {
          pending.delete(call.id);
          reject(replyError(error?.message ?? error));
        }
      });
    win.__ordeltBridge = { receive: handleMessage };
    native.postMessage(JSON.stringify({ hello: true }));
  } else {
    const token = new URLSearchParams(win.location.search).get("token") ?? "";

    // Replies and events come on different connections here, so a reply can overtake the events
    // its method emitted before returning. Events are numbered; a reply names the last one
    // emitted before it and is held until that one has been delivered (or the stream has been
    // silent for `eventWaitMs`, so that a broken stream cannot hold every call).
    let lastEvent = 0;
    const waiting = [];
    const eventWaitMs = 2000;
    function seen(number) {
      if (!(number > lastEvent)) return;
      lastEvent = number;
      for (let i = waiting.length - 1; i >= 0; i--) {
        if (waiting[i].number <= lastEvent) waiting.splice(i, 1)[0].release();
      }
    }
    function afterEvent(number) {
      if (!(number > lastEvent)) return Promise.resolve();
      return new Promise((resolve) => {
        const entry = {
          number,
          release: () => {
            win.clearTimeout(entry.timer);
            resolve();
          },
        };
        entry.timer = win.setTimeout(() => {
          const index = waiting.indexOf(entry);
          if (index !== -1) waiting.splice(index, 1);
          resolve();
        }, eventWaitMs);
        waiting.push(entry);
      });
    }

    send = async (call) => {
      let response;
      try {
        response = await win.fetch("/bridge/call", {
          method: "POST",
          headers: { "Content-Type": "application/json", "X-Ordelt-Token": token },
          body: JSON.stringify(call),
        });
      } catch (error) {
        throw replyError(error?.message ?? error);
      }
      const body = await response.text();
      await afterEvent(Number(response.headers.get("X-Ordelt-Events")));
      let envelope = null;
      try {
        envelope = JSON.parse(body);
      } catch {
        envelope = null;
      }
      if (!envelope || typeof envelope !== "object" || typeof envelope.ok !== "boolean") {
        throw new Error("HTTP " + response.status);
      }
      if (envelope.ok) return envelope.result;
      throw replyError(envelope.error, envelope.kind);
    };
    const events = new win.EventSource("/bridge/events?token=" + encodeURIComponent(token));
    events.addEventListener("message", (event) => {
      handleMessage(event.data);
      seen(Number(event.lastEventId));
    });
    // Where a stream opened after events were sent starts its count.
    events.addEventListener("sync", (event) => seen(Number(event.data)));
  }

  return {
    call(method, ...args) {
      return send({ id: nextId++, method, args });
    },
    on: hub.on,
  };
}
