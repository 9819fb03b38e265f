// Wires the page together. The bridge is made as soon as the script runs, so that the window
// shell learns early that the page is listening; everything else waits for the document.

import { createBridge } from "./bridge.js";
import { createController } from "./controller.js";
import { createRuns } from "./runs.js";
import { createViews } from "./views.js";

// What the page cannot work without in a browser (the window of the GTK build has both).
const needed = ["fetch", "EventSource"];

// The notice stays, with what is missing, where the page cannot work; else it goes at once.
function browserLacks() {
  const notice = document.getElementById("browser-unsupported");
  const missing = needed.filter((name) => typeof window[name] !== "function");
  if (missing.length === 0) {
    notice?.remove();
    return false;
  }
  if (notice) {
    document.getElementById("browser-unsupported-detail").textContent =
      "В нем нет " + missing.join(" и ") + ", без которых страница не работает.";
    notice.dataset.shown = "";
  }
  return true;
}

const lacking = browserLacks();
const bridge = lacking ? null : createBridge(window);

function start() {
  const views = createViews(document);
  const controller = createController({ doc: document, bridge, views });
  const runs = createRuns({ doc: document, bridge, views, controller });
  views.onRefreshControls = controller.refreshControls;
  controller.subscribe();
  runs.subscribe();
  controller.start();
}

// Where the browser lacks something, nothing starts: every call would fail behind the notice.
if (!lacking) {
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
}
