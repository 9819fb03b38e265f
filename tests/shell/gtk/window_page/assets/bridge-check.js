// A page for the window test: speaks the window's bridge protocol the way the real page does,
// records everything it receives in window.checkState and shows it.
//
// It says hello only when the test calls window.sayHello(), so that the test decides which
// events are emitted before the page's bridge is ready. Then it makes the three start-up calls
// in order, one after the other.

const state = {
  helloSent: false,
  eventsBeforeHello: 0,
  events: [],
  startup: [],
  startupDone: false,
  calls: {},
  blocked: {},
};
window.checkState = state;

const pending = new Map();
let nextId = 1;

function post(message) {
  window.webkit.messageHandlers.ordelt.postMessage(JSON.stringify(message));
}

window.__ordeltBridge = {
  receive(text) {
    const message = JSON.parse(text);
    if ('event' in message) {
      if (!state.helloSent) state.eventsBeforeHello += 1;
      state.events.push({ name: message.event, payload: message.payload });
      render();
      return;
    }
    const waiter = pending.get(message.id);
    if (!waiter) return;
    pending.delete(message.id);
    if (message.ok) {
      waiter.resolve(message.result);
    } else {
      waiter.reject(new Error(message.error));
    }
  },
};

function call(method, args) {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    post({ id, method, args });
  });
}

// The test starts calls by key and reads their outcome from checkState.calls[key].
window.checkCall = (key, method, args) => {
  state.calls[key] = { done: false };
  call(method, args || []).then(
    (value) => { state.calls[key] = { done: true, ok: true, value }; render(); },
    (error) => { state.calls[key] = { done: true, ok: false, error: error.message }; render(); },
  );
};

// Tries to reach the network in every way a page can; each attempt must fail.
window.tryToLeave = (base) => {
  fetch(base + '/page-fetch').then(
    () => { state.blocked.fetch = 'loaded'; },
    () => { state.blocked.fetch = 'refused'; },
  );
  const image = new Image();
  image.onload = () => { state.blocked.image = 'loaded'; };
  image.onerror = () => { state.blocked.image = 'refused'; };
  image.src = base + '/page-image.png';
  state.blocked.popup = window.open(base + '/page-popup') === null ? 'refused' : 'opened';
  const frame = document.createElement('iframe');
  frame.src = base + '/page-frame';
  document.body.appendChild(frame);
  window.location.href = base + '/page-navigation';
};

window.sayHello = async () => {
  state.helloSent = true;
  post({ hello: true });
  for (const method of ['GetToolInfo', 'ListPorts', 'CheckForUpdate']) {
    try {
      state.startup.push({ method, ok: true, value: await call(method, []) });
    } catch (error) {
      state.startup.push({ method, ok: false, error: error.message });
    }
    render();
  }
  state.startupDone = true;
  render();
};

function render() {
  document.getElementById('status').textContent = state.helloSent
    ? `Мост готов; событий: ${state.events.length}`
    : 'Ждёт приветствия';
  const list = document.getElementById('calls');
  list.replaceChildren(...state.startup.map((entry) => {
    const item = document.createElement('li');
    item.className = entry.ok ? 'ok' : 'failed';
    item.textContent = `${entry.method}: ${entry.ok ? JSON.stringify(entry.value) : entry.error}`;
    return item;
  }));
  document.getElementById('events').textContent = state.events
    .slice(-12)
    .map((e) => `${e.name} ${JSON.stringify(e.payload)}`)
    .join('\n');
}

render();
