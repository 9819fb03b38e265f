// Wires the page together. The bridge is made as soon as the script runs, so that the window
// shell learns early that the page is listening; everything else waits for the document.

import { createBridge } from "./bridge.js";
import { createController } from "./controller.js";
import { createRuns } from "./runs.js";
import { createViews } from "./views.js";

const bridge = createBridge(window);

function start() {
  const views = createViews(document);
  const controller = createController({ doc: document, bridge, views });
  const runs = createRuns({ doc: document, bridge, views, controller });
  views.onRefreshControls = controller.refreshControls;
  controller.subscribe();
  runs.subscribe();
  controller.start();
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
else start();
