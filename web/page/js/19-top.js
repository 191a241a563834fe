// The top row (clock and counts), the pulse, the document schedule, and the page's link to
// Drovi.

// "events" counts the current events; the historical cases the first run brings are counted
// apart ("cases"), shown only while there are some.
const COUNT_KEYS = ["events", "cases", "links", "questions", "signals"];
const countShown = { events: 0, cases: 0, links: 0, questions: 0, signals: 0 };
const countTarget = { events: 0, cases: 0, links: 0, questions: 0, signals: 0 };
const countFrom = { events: 0, cases: 0, links: 0, questions: 0, signals: 0 };
const countSince = { events: 0, cases: 0, links: 0, questions: 0, signals: 0 }; // performance.now() of the change
const COUNT_ROLL_MS = 1000;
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

function showCount(key, value) {
  countShown[key] = value;
  document.getElementById("count-" + key).textContent = numberFormat.format(Math.round(value));
}

// A new target rolls from the value shown now.
function setCountTarget(key, value) {
  if (value === countTarget[key]) return;
  countTarget[key] = value;
  countFrom[key] = countShown[key];
  countSince[key] = performance.now();
  if (showAtOnce()) showCount(key, value);
}

// Counts roll to their targets in a second of time, however many frames that second draws,
// easing out; shown at once while the page is hidden or draws slowly.
function countsFrame(nowMs = performance.now()) {
  for (const key of COUNT_KEYS) {
    const target = countTarget[key];
    if (countShown[key] === target) continue;
    const x = showAtOnce() ? 1 : clamp((nowMs - countSince[key]) / COUNT_ROLL_MS, 0, 1);
    const eased = 1 - (1 - x) ** 3;
    const value = countFrom[key] + (target - countFrom[key]) * eased;
    showCount(key, x >= 1 || Math.abs(target - value) <= 0.5 ? target : value);
  }
}

// Back from hidden, the counts are already whole.
document.addEventListener("visibilitychange", () => countsFrame());

function countBox(key) {
  return document.getElementById("count-" + key).parentElement;
}

// The counts the header shows, by key.
hq.counts = () => Object.fromEntries(COUNT_KEYS.filter((key) => !countBox(key).hidden)
  .map((key) => [key, document.getElementById("count-" + key).textContent]));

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
    if (Number.isFinite(value)) setCountTarget(key, value);
  }
  const cases = Number(counts.cases);
  countBox("cases").hidden = !(Number.isFinite(cases) && cases > 0);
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

// Every 5 s while Drovi answers; while it does not, at the link's retry times only.
async function requestPulse() {
  if (!linkRetryDue()) return;
  try {
    applyPulse(await api("/api/pulse?since=" + encodeURIComponent(String(pulseSince))));
    pulsed = true;
    announceOnline();
  } catch {
    // A missed pulse is asked again: in five seconds, or at the link's next retry.
  }
}

// ---- the link to Drovi ----------------------------------------------------------------------------

// What the requests find of Drovi (api() tells each outcome), so that the page says what it
// knows instead of showing old documents as if they were current:
//   "connecting"  nothing has answered yet
//   "online"      Drovi answers
//   "refused"     Drovi refuses this viewer's key (401)
//   "lost"        a request got no answer at all (Drovi stopped, or the network is down)
// A busy Drovi (503 or 429) answers: api() asks it again after its Retry-After, and the link
// stays online.
// A refusal or a loss is told once, when it comes (at start-up too): a line in the log at once,
// the centre message, and the panels (link(state)); Drovi answering again likewise, with a line
// of its own once the online line has been written. That line itself waits until start-up has
// the graph and a pulse. While the link is down only the pulse is asked again, at growing
// intervals (10, 20, 40, then every 60 s), and the other periodic requests wait, so a stopped
// Drovi costs one failed request a minute rather than several every few seconds; nothing of the
// Earth's map layers is asked while the key is refused. When Drovi answers again every document
// is asked for at once.
const LINK_ONLINE = "HQ viewer online. Graph, Earth and log connected to Drovi.";
const LINK_LOST = "Lost the connection to Drovi; retrying.";
const LINK_BACK = "The connection to Drovi is back.";
const LINK_REFUSED = "Drovi refused this viewer's key: paste the key drovi-dashboard printed when it started.";
const LINK_NO_KEY = "This viewer needs its key: paste the key drovi-dashboard printed when it started.";
const LINK_DOWN = "DROVI IS NOT ANSWERING. IS DROVI-DASHBOARD RUNNING?";

// The centre message of a 401: a page that sent no key needs one; one that sent a key had it
// refused (a wrong or an old key).
function keyMessage() {
  return viewerKey ? "DROVI REFUSED THIS VIEWER'S KEY" : "THIS VIEWER NEEDS ITS KEY";
}
const LINK_RETRY_MS = [10000, 20000, 40000, 60000];

let link = "connecting";
let linkFailures = 0; // requests missed since the link went down (the one that took it down first)
let linkRetryAt = 0; // Date.now() of the next pulse while the link is down
let startedUp = false; // start-up has asked for its documents and the first pulse
let pulsed = false; // a pulse has been answered
let announced = false; // LINK_ONLINE has been written

function linkRetryDue() {
  if (link === "online" || link === "connecting") return true;
  if (Date.now() < linkRetryAt) return false;
  linkRetryAt = Date.now() + LINK_RETRY_MS[Math.min(linkFailures, LINK_RETRY_MS.length - 1)];
  linkFailures += 1;
  return true;
}

// The online line, once: when start-up is over and the graph and a pulse have arrived.
function announceOnline() {
  if (announced || !startedUp || !graphOk || !pulsed || link !== "online") return;
  announced = true;
  panelCall("log", "say", LINK_ONLINE);
}

function noteLink(state) {
  if (state === link) return;
  const before = link;
  link = state;
  if (state === "online") {
    linkFailures = 0;
    linkRetryAt = 0;
    if (before === "connecting") return;
    if (announced) panelCall("log", "notice", LINK_BACK);
    panelsCall("link", "online");
    if (startedUp) requestEverything();
    return;
  }
  linkFailures = 1;
  linkRetryAt = Date.now() + LINK_RETRY_MS[0];
  if (state === "refused") {
    panelCall("log", "notice", viewerKey ? LINK_REFUSED : LINK_NO_KEY);
    showCentre(keyMessage());
    showKeyPrompt();
  } else {
    panelCall("log", "notice", LINK_LOST);
    showCentre(LINK_DOWN);
  }
  panelsCall("link", state);
}

// Every document again, when Drovi answers after the link was down.
function requestEverything() {
  requestGraph();
  requestSpheres();
  requestRecent();
  requestForecasts();
  requestForces();
  requestWaterfall();
  if (!documents.places) requestPlaces();
}

hq.link = () => ({ state: link, failures: linkFailures, retryAt: linkRetryAt, announced });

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

// What the centre says when Drovi answered the graph's request with a failure: busy (503 or
// 429 still after api()'s own retries), or another status, with the answer's own text when it
// gave one.
const GRAPH_BUSY = "DROVI IS BUSY. ASKING AGAIN SHORTLY.";
const GRAPH_BUSY_AGAIN_MS = 30000;

function graphFailureMessage(error) {
  const text = error && typeof error.text === "string" ? error.text : "";
  if (error && error.message === "BUSY") return text ? "DROVI IS BUSY: " + text : GRAPH_BUSY;
  const status = error && error.status ? " (HTTP " + error.status + ")" : "";
  return text ? "DROVI COULD NOT SEND THE GRAPH: " + text : "DROVI COULD NOT SEND THE GRAPH" + status;
}

async function requestGraph() {
  const ticket = ++graphTicket;
  let doc;
  try {
    doc = await api("/api/graph?budget=" + encodeURIComponent(String(settings.budget)));
  } catch (error) {
    if (ticket !== graphTicket) return;
    const message = error && error.message;
    if (message === "KEY") {
      showCentre(keyMessage());
      showKeyPrompt();
    } else if (message === "LOST") {
      showCentre(LINK_DOWN);
    } else {
      // Drovi answered, without the graph: a graph already drawn stays; a busy Drovi is asked
      // again in a while rather than at the next five minutes.
      if (!graphOk) showCentre(graphFailureMessage(error));
      if (message === "BUSY") {
        setTimeout(() => {
          if (ticket === graphTicket && link === "online") requestGraph();
        }, GRAPH_BUSY_AGAIN_MS);
      }
    }
    return;
  }
  if (ticket !== graphTicket) return;
  graphOk = true;
  showCentre(null);
  hideKeyPrompt();
  documents.graph = doc;
  panelsCall("data", "graph", doc);
  announceOnline();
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

// The periodic documents are asked for while Drovi answers; the pulse keeps asking (at the
// link's retry times while it does not).
function startSchedule() {
  const whileOnline = (request) => () => {
    if (link === "online") request();
  };
  setInterval(tickClock, 1000);
  setInterval(whileOnline(requestGraph), 300000);
  setInterval(whileOnline(requestSpheres), 30000);
  setInterval(whileOnline(requestRecent), 120000);
  setInterval(whileOnline(requestForecasts), 60000);
  setInterval(whileOnline(requestForces), 60000);
  setInterval(whileOnline(requestWaterfall), 300000);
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
