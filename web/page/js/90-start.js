// Start-up: frames and panels, settings applied, the first documents, then the timers and the
// frame loop.

function buildFrame(row) {
  const frame = el("section", "panel");
  frame.id = "panel-" + row.id;
  frame.dataset.panel = row.id;
  frame.hidden = true;
  const inner = el("div", "inner");
  for (const corner of ["tl", "tr", "bl", "br"]) inner.appendChild(el("i", "corner " + corner));
  const cap = el("div", "cap");
  const caption = el("b", "", row.caption);
  const sub = el("span", "", row.sub);
  cap.append(caption, sub);
  const body = el("div", "body");
  const bar = el("div", "bar");
  const rest = el("button", "rest", "×");
  rest.type = "button";
  rest.title = "Rest this panel";
  rest.addEventListener("pointerdown", (event) => event.stopPropagation());
  rest.addEventListener("click", () => restPanel(row.id));
  bar.append(el("span", "grip", "⠿"), el("span", "name", row.name.toUpperCase()), rest);
  bar.addEventListener("pointerdown", (event) => startPanelDrag(event, row.id, false));
  inner.append(cap, body, bar);
  frame.appendChild(inner);
  document.getElementById("area").appendChild(frame);
  frames[row.id] = { frame, body, caption, sub };
}

function makePanel(id, module, frame, body, caption, sub) {
  const factory = panelFactories[id];
  const ctx = {
    id, module, frame, body,
    setSub: (text) => {
      if (sub) sub.textContent = String(text ?? "");
    },
    setCaption: (text) => {
      if (caption) caption.textContent = String(text ?? "");
    },
  };
  let made = {};
  if (factory) {
    try {
      made = factory(ctx) || {};
    } catch (error) {
      console.error("panel " + id + " could not be made:", error);
      made = {};
    }
  }
  panels[id] = made;
}

async function start() {
  for (const row of MODULES) buildFrame(row);
  applyAccent();
  for (const row of MODULES) {
    const f = frames[row.id];
    makePanel(row.id, row, f.frame, f.body, f.caption, f.sub);
  }
  makePanel("crawl", null, document.getElementById("crawl"), document.getElementById("crawl"), null, null);
  window.__droviStarted = true;
  applyTempo();
  applyScanlines();
  applyCrawl();
  applyLayout(false);
  initStanding(performance.now());
  applyMinText();
  installInput();
  document.getElementById("keyform").addEventListener("submit", submitKey);
  tickClock();

  await Promise.allSettled([requestGraph(), requestSpheres(), requestRecent(), requestForecasts(),
    requestForces(), requestWaterfall()]);
  requestPlaces();
  panelCall("globe", "loadGeography");
  await requestPulse();
  startSchedule();
  // The online line only once the graph and the pulse have arrived (now, or when Drovi answers).
  startedUp = true;
  announceOnline();
  panelCall("feature", "next");
  requestAnimationFrame(frameLoop);
}

start();
