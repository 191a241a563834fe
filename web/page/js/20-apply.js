// Applying settings to the page: accent, tempo, scan lines, crawl, smallest text, quality.

// Smallest text: every pixel font size of the page's style sheets becomes at least the setting's
// size in points. The sheets' own sizes are remembered so that a smaller setting restores them.
const baseFontSizes = new Map();

function applyMinText() {
  const points = Number(settings.minText) || 0;
  const least = (points * 4) / 3;
  const visit = (rules) => {
    for (const rule of rules) {
      if (rule.cssRules) visit(rule.cssRules);
      if (!rule.style) continue;
      if (!baseFontSizes.has(rule)) {
        const size = rule.style.fontSize;
        if (!/^[\d.]+px$/.test(size)) continue;
        baseFontSizes.set(rule, parseFloat(size));
      }
      const base = baseFontSizes.get(rule);
      rule.style.fontSize = Math.max(base, least) + "px";
    }
  };
  for (const sheet of document.styleSheets) {
    try {
      visit(sheet.cssRules);
    } catch {
      // A sheet that cannot be read is left alone.
    }
  }
}

function applyAccent() {
  document.documentElement.style.setProperty("--accent", accentHex());
}

// The tier's veil dims the page (fading over 40 s).
function applyTempo() {
  document.getElementById("veil").style.opacity = String(tier().dim);
}

function applyScanlines() {
  document.body.classList.toggle("scanlines", Boolean(settings.scanlines));
}

function applyCrawl() {
  document.body.classList.toggle("no-crawl", !settings.crawl);
}

function resizeViews() {
  if (currentTree) settleViews();
}

function applySetting(key) {
  switch (key) {
    case "accent":
      applyAccent();
      requestWaterfall();
      break;
    case "tempo":
      applyTempo();
      break;
    case "scanlines":
      applyScanlines();
      break;
    case "crawl":
      applyCrawl();
      if (currentTree) placeTree(currentTree, { animate: false });
      break;
    case "minText":
      applyMinText();
      break;
    case "quality":
      resizeViews();
      break;
    case "layout":
      applyLayout(false);
      break;
    case "budget":
      requestGraph();
      break;
    case "waterfall":
      requestWaterfall();
      break;
    default:
      break;
  }
}

function applyAllSettings() {
  applyAccent();
  applyTempo();
  applyScanlines();
  applyCrawl();
  applyMinText();
  applyLayout(false);
  resizeViews();
  requestGraph();
  requestWaterfall();
}

settingHooks.push(applySetting);

// ---- the screensaver ----------------------------------------------------------------------------

let saverOn = false;
let saverEvolve = null;

// On: the named tier (Deep when unknown) and evolve on; arranging, the gearbox and the selection
// close; gearbox, chips and cursor are hidden. Off: all back as it was. Nothing is saved.
function hqSaver(on, tempoName) {
  if (on) {
    if (!saverOn) saverEvolve = settings.evolve;
    saverOn = true;
    saverTier = Object.prototype.hasOwnProperty.call(TIERS, tempoName) ? tempoName : "deep";
    settings.evolve = true;
    setArranging(false);
    closeGearbox();
    clearSelection();
    document.body.classList.add("saver");
  } else if (saverOn) {
    saverOn = false;
    saverTier = null;
    settings.evolve = saverEvolve;
    document.body.classList.remove("saver");
  }
  applyTempo();
  panelsCall("settingChanged", "tempo", tier().id);
}

window.hqSaver = hqSaver;
hq.saver = hqSaver;

// ---- the key prompt -----------------------------------------------------------------------------

// The key from what was pasted: the bare key, or a whole address carrying "?key=" or "&key="
// (the key runs to the next "&", "#" or white space, URL-decoded).
function keyFromPaste(text) {
  const input = String(text ?? "").trim();
  const match = /[?&]key=([^&#\s]*)/.exec(input);
  let key = match ? match[1] : input;
  if (match) {
    try {
      key = decodeURIComponent(key);
    } catch {
      // Left as pasted when it is not valid percent-encoding.
    }
  }
  return key.trim();
}

function showKeyPrompt() {
  const form = document.getElementById("keyform");
  if (!form.hidden) return;
  form.hidden = false;
  document.getElementById("keyfield").focus();
}

function hideKeyPrompt() {
  document.getElementById("keyform").hidden = true;
}

// The key goes into the address and the page reloads, so it also works where storage does not.
function submitKey(event) {
  if (event) event.preventDefault();
  const key = keyFromPaste(document.getElementById("keyfield").value);
  if (!key) return;
  storageSet(KEY_KEY, key);
  const url = new URL(window.location.href);
  url.searchParams.set("key", key);
  window.location.replace(url.toString());
}

hq.keyFromPaste = keyFromPaste;

// ---- the frame loop -------------------------------------------------------------------------------

const startMs = performance.now();
let lastFrameMs = 0;

// Frames further apart than this mean the page draws slowly (software WebGL, a busy machine):
// what shows a value (the counts, the dials) then shows it at once instead of easing towards it
// over frames that come seconds apart.
const SLOW_FRAME_MS = 250;
let renderingSlow = false;

// Whether values should be shown at once rather than eased: the page is hidden (no frame comes)
// or its frames come slowly.
function showAtOnce() {
  return renderingSlow || document.hidden;
}

function frameLoop(nowMs) {
  requestAnimationFrame(frameLoop);
  const elapsed = lastFrameMs ? nowMs - lastFrameMs : 0;
  if (tier().fps === 30 && lastFrameMs && elapsed < 1000 / 30 - 3) return;
  const dt = clamp(elapsed / 1000, 0, 0.05);
  renderingSlow = elapsed > SLOW_FRAME_MS;
  lastFrameMs = nowMs;
  const t = (nowMs - startMs) / 1000;
  drawFrame(dt, t, nowMs);
}

function drawFrame(dt, t, nowMs) {
  for (const id of shownPanels) panelCall(id, "frame", dt, t);
  if (settings.crawl) panelCall("crawl", "frame", dt, t);
  countsFrame(nowMs);
  glideFrame(nowMs);
  for (const id of shownPanels) {
    const view = panels[id] && panels[id].view;
    if (!view) continue;
    try {
      view.render();
    } catch (error) {
      console.error("panel " + id + " could not draw:", error);
    }
  }
}

hq.drawFrame = (dt = 0.016) => drawFrame(dt, (performance.now() - startMs) / 1000, performance.now());
