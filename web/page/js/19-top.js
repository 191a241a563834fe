// The top row (clock and counts), the pulse, and the document schedule.

const COUNT_KEYS = ["events", "links", "questions", "signals"];
const countShown = { events: 0, links: 0, questions: 0, signals: 0 };
const countTarget = { events: 0, links: 0, questions: 0, signals: 0 };
const numberFormat = new Intl.NumberFormat("en-GB");

function pad2(n) {
  return String(n).padStart(2, "0");
}

function clockText(date) {
  return date.getUTCFullYear() + "-" + pad2(date.getUTCMonth() + 1) + "-" + pad2(date.getUTCDate()) + " " +
    pad2(date.getUTCHours()) + ":" + pad2(date.getUTCMinutes()) + ":" + pad2(date.getUTCSeconds()) + " UTC";
}

function tickClock() {
  document.getElementById("clock").textContent = clockText(new Date());
}

// Counts roll 3% of the way each frame, snapping when within 0.5.
function countsFrame() {
  for (const key of COUNT_KEYS) {
    const gap = countTarget[key] - countShown[key];
    if (gap === 0) continue;
    countShown[key] = Math.abs(gap) <= 0.5 ? countTarget[key] : countShown[key] + gap * 0.03;
    document.getElementById("count-" + key).textContent = numberFormat.format(Math.round(countShown[key]));
  }
}

// ---- the pulse --------------------------------------------------------------------------------

let pulseSince = Date.now() / 1000 - 3600;
let firstPulse = true;

function pulseItems(doc) {
  const items = [];
  for (const line of Array.isArray(doc.log) ? doc.log : []) {
    if (line && typeof line === "object") items.push({ time: Number(line.at) || 0, text: String(line.line ?? "") });
  }
  for (const event of Array.isArray(doc.events) ? doc.events : []) {
    if (event && typeof event === "object") items.push({ time: Number(event.c) || 0, text: String(event.t ?? ""), event });
  }
  items.sort((a, b) => a.time - b.time);
  return items;
}

function applyPulse(doc) {
  if (!doc || typeof doc !== "object") return;
  if (typeof doc.now === "number" && Number.isFinite(doc.now)) pulseSince = doc.now;
  const counts = doc.counts && typeof doc.counts === "object" ? doc.counts : {};
  for (const key of COUNT_KEYS) {
    const value = Number(counts[key]);
    if (Number.isFinite(value)) countTarget[key] = value;
  }
  const items = pulseItems(doc);
  const first = firstPulse;
  firstPulse = false;
  if (first) {
    // The first pulse brings an hour back: drop up to 10 of the oldest while more than 30 wait;
    // the log then shows 8 at once without typing.
    let dropped = 0;
    while (items.length > 30 && dropped < 10) {
      items.shift();
      dropped++;
    }
  }
  panelCall("log", "queue", items, { first });
  panelsCall("data", "pulse", doc);
}

async function requestPulse() {
  try {
    applyPulse(await api("/api/pulse?since=" + encodeURIComponent(String(pulseSince))));
  } catch {
    // A missed pulse is asked again in five seconds.
  }
}

// ---- the documents ------------------------------------------------------------------------------

const documents = { graph: null, spheres: null, recent: null, geo: null, forecasts: null, forces: null, places: null };
let graphOk = false;
let graphTicket = 0;

function showCentre(text) {
  const centre = document.getElementById("centre");
  if (text === null) {
    centre.hidden = true;
    centre.textContent = "";
    return;
  }
  centre.textContent = text;
  centre.hidden = false;
}

async function requestGraph() {
  const ticket = ++graphTicket;
  let doc;
  try {
    doc = await api("/api/graph?budget=" + encodeURIComponent(String(settings.budget)));
  } catch (error) {
    if (ticket !== graphTicket) return;
    if (error && error.message === "KEY") {
      showCentre("THIS VIEWER NEEDS ITS KEY");
      showKeyPrompt();
    } else {
      showCentre("DROVI IS NOT ANSWERING. IS THE APP RUNNING?");
    }
    return;
  }
  if (ticket !== graphTicket) return;
  graphOk = true;
  showCentre(null);
  hideKeyPrompt();
  documents.graph = doc;
  panelsCall("data", "graph", doc);
}

async function requestSpheres() {
  try {
    documents.spheres = await api("/api/spheres");
    panelsCall("data", "spheres", documents.spheres);
  } catch {
    // Kept as it was.
  }
}

async function requestRecent() {
  try {
    const [recent, geo] = await Promise.all([api("/api/recent?limit=80"), api("/api/geo")]);
    documents.recent = recent;
    documents.geo = geo;
    panelsCall("data", "recent", { recent, geo });
  } catch {
    // Kept as it was.
  }
}

async function requestForecasts() {
  try {
    documents.forecasts = await api("/api/forecasts");
    panelsCall("data", "forecasts", documents.forecasts);
  } catch {
    // Kept as it was.
  }
}

async function requestForces() {
  try {
    documents.forces = await api("/api/forces");
    panelsCall("data", "forces", documents.forces);
  } catch {
    // Kept as it was.
  }
}

// The waterfall's source: the forecasts document, or the activity of the last 48 hours.
async function requestWaterfall() {
  const source = settings.waterfall === "activity" ? "activity" : "forecasts";
  try {
    const doc = await api(source === "activity" ? "/api/activity?hours=48" : "/api/forecasts");
    panelsCall("data", "waterfall", { source, doc });
  } catch {
    // Kept as it was.
  }
}

async function requestPlaces() {
  try {
    documents.places = await api("/api/places");
    panelsCall("data", "places", documents.places);
  } catch {
    // The Earth goes on without cables and lanes.
  }
}

function startSchedule() {
  setInterval(tickClock, 1000);
  setInterval(requestGraph, 300000);
  setInterval(requestSpheres, 30000);
  setInterval(requestRecent, 120000);
  setInterval(requestForecasts, 60000);
  setInterval(requestForces, 60000);
  setInterval(requestWaterfall, 300000);
  setInterval(requestPulse, 5000);
  setInterval(() => evolveTick(), EVOLVE_CHECK_MS);
}

hq.documents = documents;

// The featured event: the feature panel picks it; the graph focuses it and the Earth's tour
// flies to it.
function featureEvent(event) {
  panelCall("graph", "feature", event);
  panelCall("globe", "feature", event);
}
