// The page shell's contract with its panels.
//
// All script files share one module scope (joined in file-name order). The shell's files
// (10-29, 90) declare the names listed here; a panel file declares only names of its own
// (the graph file: names beginning "graph"/"Graph"). Everything below is stable: names are
// added, never renamed.
//
// A panel registers a factory at load time:
//   registerPanel(id, factory)          id is one of MODULES' ids ("graph", "globe", ...)
// The shell builds the panels at start-up, once each, calling
//   factory(ctx) -> panel object
// with ctx = { id, module, frame, body, setSub(text), setCaption(text) }:
//   module   the MODULES row (name, caption, sub, least size)
//   frame    the panel's outer element (frame, caption, corner brackets; the shell moves it)
//   body     the element to draw in; absolutely positioned, filling the frame below the caption
//   setSub   sets the sub-caption (always as text, never markup)
// The panel object may have any of these; the shell calls only those present:
//   view                 a View (below): the shell sizes it, and renders it each drawn frame
//                        while the panel is on screen (after frame())
//   data(kind, doc)      a document arrived: "graph" (the /api/graph document), "spheres",
//                        "recent" ({recent, geo}: the two documents together), "forecasts",
//                        "activity", "forces", "places", "pulse"
//   frame(dt, t)         each drawn frame while on screen: dt seconds since the last drawn
//                        frame (0..0.05), t seconds since start
//   resize(w, h)         the body's size in CSS pixels changed (after view.setSize)
//   shown(on)            came on screen / left the screen
//   select(links|null)   the selection (the /api/links document) was set, or cleared
//   feature(event)       an event of the recent document is featured; may return false when
//                        the panel cannot show it
//   flash(id)            light a node (an event let out in the log, an opened article)
//   link(state)          the page's link to Drovi changed after start-up began: "lost" (no
//                        answer at all), "refused" (the key was refused) or "online" (Drovi
//                        answers again); what a panel shows meanwhile is no longer current
//   settingChanged(key, value)  a setting changed (key null: every setting, after RESET)
//   dispose()            the panel is thrown away; free what it made
// Calls the shell makes of particular panels (besides the above):
//   graph     feature(event) as above (false when the node is absent)
//   globe     loadGeography() once after the first documents; data("places", doc)
//   log       queue(items, {first}) with items {time, text, event?} oldest first (on the first
//             pulse, `first` is true: show 8 at once without typing); say(text) an engine line;
//             notice(text) a line of the page's own about its link, shown at once;
//             article(eventDoc), question(questionDoc), force(forceDoc) the opened cards
//   feature   next() once at start-up: feature the first event (then on its own timer, calling
//             featureEvent(event) so that the graph and the Earth follow)
//   waterfall data("waterfall", {source: "forecasts" | "activity", doc}) at start, every 300 s,
//             and when its source or the accent changes
// The crawl at the foot of the page is a panel too: registerPanel("crawl", factory), its body the
// crawl strip; it gets data() and, while the crawl setting is on, frame().
//
// What the shell offers the panels:
//   THREE, EffectComposer, RenderPass, UnrealBloomPass, OutputPass, CSS2DRenderer, CSS2DObject,
//     OrbitControls, topojson     the imports (00-imports.js)
//   View                  the shared 3D view: new View(body, {background, fog, glowBase,
//                         bloomThreshold}); .camera .scene .renderer .labels .composer .bloom
//                         .zoom (bloom factor, 1) .beforeRender/.afterRender (hooks)
//                         .afterLabels (hook, after the label layer has placed its labels)
//                         .labelPoint(object) (a label's place in the view's pixels, or null)
//                         .setSize(w, h) .render() .memory() .dispose()
//   panelEmpty(body, text)  one quiet line saying the panel has nothing yet and what fills it
//                         (null takes it away)
//   softPointsMaterial(parameters, largest)  a PointsMaterial drawing soft round dots
//   fitLabels(entries)    hides the labels that would cover one placed before them (their
//                         boxes given), shows them again once there is room
//   disposeObject(obj)    frees the geometries, materials, textures and label elements of an
//                         object tree (and takes it out of its parent)
//   setting(key)          the current value of one setting; settings (the object) read-only
//   setSetting(key, v)    change, save and apply one setting
//   api(path)             the one request function: resolves the JSON body. A busy answer
//                         (503 or 429) is no failure yet: it is asked again after the wait its
//                         Retry-After gives (1 to 30 s; 2 s without a readable one), up to 3
//                         times. Rejects with Error("KEY") on 401; Error("BUSY") when the busy
//                         answers kept coming; Error(text) on another failure status whose JSON
//                         body has an "error" text, Error("HTTP " + status) on one without;
//                         Error("LOST") when no answer came. An answer's error carries .status
//                         and .text (its "error" text, or ""). Each outcome tells the shell's
//                         link to Drovi (19-top.js) what it found: a busy Drovi answers, so
//                         the link stays online while it is asked again
//   mapUrl(name)          the address of a map layer ("/maps/" + name, with the key)
//   SPHERES, sphereColour(id)  the twelve sphere ids in order; a sphere's colour ("#rrggbb")
//   ACCENTS, accentHex()  accent colours by name; the current accent as "#rrggbb"
//   TIERS, tier(), motion(), glowFactor()  tempo tiers; the current tier's row; speed × the
//                         tier's motion; glow × the tier's glow
//   MODULES, PRESETS      the panel table and the preset layout trees
//   pointer               { px, py }: the pointer's parallax offset, −0.5..0.5 each way
//   selection()           the selection's links document, or null
//   select(id)            asks /api/links for a node and makes it the selection (latest wins)
//   clearSelection()
//   openEvent(id), openQuestion(id), openForce(id)  open an article / question / force card
//                         (the event and force also become the selection)
//   openSource(url)       opens an http(s) address through the host, or in a new tab
//   featureEvent(event)   the feature panel's choice, passed to the graph and the Earth
//   toggleFullscreen()    through the host, or the browser's own full screen
//   panel(id)             the panel object of an id (or undefined)
//   hq                    window.__hq: { panels, requests, settings(), selection(), tree(),
//                         layout: {...}, memory(), saver(on, tier) }; a panel may add its own entry
//                         (hq.graph = {...}) for tests; memory() gives each panel's view by id,
//                         `total` (summed over every live View, panels' extra views included)
//                         and `elements` (the page's element count); busyWaitSeconds(header)
//                         (the wait api() takes for a Retry-After value)
//   el(tag, className, text)  makes an element, with its text set as text

// ---- colours, tiers, panels, presets -------------------------------------------------------

const SPHERES = ["geopolitics", "conflict", "politics", "monetary", "markets", "business",
  "energy", "technology", "society", "power", "belief", "environment"];

const SPHERE_COLOURS = {
  geopolitics: "#4fc3ff", conflict: "#ff4d5e", politics: "#ff7ac6", monetary: "#ffcf5c",
  markets: "#3dff9a", business: "#5fe0d0", energy: "#ff9640", technology: "#9d8cff",
  society: "#ffb3a7", power: "#d6dcff", belief: "#e6a8ff", environment: "#9be15d",
};

function sphereColour(id) {
  return Object.prototype.hasOwnProperty.call(SPHERE_COLOURS, id) ? SPHERE_COLOURS[id] : "#cfe6f0";
}

const ACCENTS = {
  cyan: "#4fe3ff", phosphor: "#39ff8a", amber: "#ffb000", red: "#ff4d5e", violet: "#b07cff",
  ice: "#cfe9ff",
};

const TIERS = {
  live: { id: "live", name: "Live", motion: 1, feature: 1, pace: 1, glow: 1, dim: 0, evolve: 20, morph: 4, fade: 2.5, fps: 0 },
  relaxed: { id: "relaxed", name: "Relaxed", motion: 0.6, feature: 1.5, pace: 1.6, glow: 0.95, dim: 0, evolve: 14, morph: 6, fade: 3.5, fps: 0 },
  ambient: { id: "ambient", name: "Ambient", motion: 0.35, feature: 2.2, pace: 2.5, glow: 0.85, dim: 0.08, evolve: 10, morph: 9, fade: 5, fps: 30 },
  deep: { id: "deep", name: "Deep", motion: 0.18, feature: 3.5, pace: 4, glow: 0.7, dim: 0.18, evolve: 7, morph: 13, fade: 7, fps: 30 },
};

const MODULES = [
  { id: "graph", name: "Graph", caption: "GRAPH // FLY-THROUGH", sub: "ASSEMBLING", w: 340, h: 240 },
  { id: "globe", name: "Earth", caption: "EARTH // TACTICAL", sub: "LOADING GEOGRAPHY", w: 300, h: 240 },
  { id: "log", name: "Log", caption: "LOG // LIVE", sub: "BUFFERED", w: 220, h: 180 },
  { id: "feature", name: "Feature", caption: "FEATURE // RECENT EVENT", sub: "NEXT IN 20 S", w: 250, h: 170 },
  { id: "forecasts", name: "Forecasts", caption: "FORECASTS // INSTRUMENTS", sub: "CONNECTING", w: 240, h: 180 },
  { id: "waterfall", name: "Waterfall", caption: "SPECTRUM // WATERFALL", sub: "LOADING", w: 300, h: 190 },
  { id: "forces", name: "Forces", caption: "FORCES // PATTERNS AND DRIVERS", sub: "WHAT IS DRIVING THE NEWS", w: 220, h: 180 },
  { id: "tempo", name: "Spheres", caption: "SPHERES // LOAD AND TEMPO", sub: "PACE AGAINST EACH SPHERE'S OWN MONTH", w: 170, h: 150 },
];

function moduleOf(id) {
  return MODULES.find((m) => m.id === id) || null;
}

// A tree is a panel id (a leaf) or { dir: "h" | "v", shares: [...], kids: [...] }.
function branch(dir, shares, kids) {
  return { dir, shares, kids };
}

// Whether a value is a well-formed tree of known panels, each at most once (stored trees are
// checked before use).
function isTree(value) {
  const seen = new Set();
  const walk = (node, depth) => {
    if (depth > 12) return false;
    if (typeof node === "string") {
      if (!MODULES.some((m) => m.id === node) || seen.has(node)) return false;
      seen.add(node);
      return true;
    }
    if (!node || typeof node !== "object" || (node.dir !== "h" && node.dir !== "v")) return false;
    if (!Array.isArray(node.kids) || !Array.isArray(node.shares) || node.kids.length < 1) return false;
    if (node.kids.length !== node.shares.length) return false;
    if (!node.shares.every((s) => typeof s === "number" && Number.isFinite(s) && s > 0)) return false;
    return node.kids.every((kid) => walk(kid, depth + 1));
  };
  return walk(value, 0);
}

const PRESETS = {
  main: branch("h", [0.2, 0.8], [
    branch("v", [0.56, 0.44], ["log", "forces"]),
    branch("v", [0.58, 0.42], [
      branch("h", [0.575, 0.425], ["graph", "globe"]),
      branch("h", [0.3, 0.275, 0.425], ["feature", "forecasts", "waterfall"]),
    ]),
  ]),
  side: branch("h", [0.12, 0.31, 0.27, 0.3], [
    "log", "graph",
    branch("v", [0.6, 0.4], ["globe", "feature"]),
    branch("v", [0.4, 0.28, 0.32], ["waterfall", "forecasts", branch("h", [0.6, 0.4], ["forces", "tempo"])]),
  ]),
  stack: branch("v", [0.25, 0.21, 0.15, 0.13, 0.1, 0.16], [
    "graph", "globe", "waterfall", "forecasts", "feature", branch("h", [0.5, 0.5], ["log", "forces"]),
  ]),
  desk: branch("h", [0.66, 0.34], [
    branch("v", [0.56, 0.44], ["waterfall", "forecasts"]),
    branch("v", [0.32, 0.32, 0.36], ["feature", "forces", "log"]),
  ]),
  analyst: branch("h", [0.3, 0.4, 0.3], [
    "forces",
    branch("v", [0.62, 0.38], ["graph", "feature"]),
    branch("v", [0.68, 0.32], ["log", "tempo"]),
  ]),
  story: branch("h", [0.62, 0.38], ["globe", branch("v", [0.46, 0.54], ["feature", "log"])]),
  graph: "graph",
  globe: "globe",
};

// ---- small helpers ---------------------------------------------------------------------------

// Makes an element; any text goes in as text, never as markup.
function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

function clamp(x, lo, hi) {
  return Math.min(hi, Math.max(lo, x));
}

function clone(value) {
  return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
}

// ---- settings in browser storage ---------------------------------------------------------------

const SETTINGS_KEY = "drovi.hq";
const KEY_KEY = "drovi.hq.key";

const DEFAULTS = Object.freeze({
  layout: "auto", accent: "cyan", speed: 0.6, camera: "fly", labels: "some", glow: 1,
  budget: 600, scanlines: true, grid: true, quality: "balanced", pace: "calm", feature: 20,
  tour: true, crawl: true, waterfall: "forecasts", epiSummary: true, orbits: false,
  mapDetail: true, cables: true, lanes: true, lights: true, links: "main", minText: 8,
  drift: true, tempo: "relaxed", evolve: true, customTree: null, pages: {}, page: null,
});

// Storage may be missing or throw (blocked cookies, private modes): every access is guarded and a
// failure reads as nothing stored.
function storageGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function storageSet(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Nothing is kept; the page runs on what it has in memory.
  }
}

// A stored value replaces a default only when it is of the default's type, so a damaged or
// foreign object cannot put, say, a number where a name is expected.
function readSettings(text) {
  const out = clone(DEFAULTS);
  let stored = null;
  try {
    stored = text ? JSON.parse(text) : null;
  } catch {
    stored = null;
  }
  if (!stored || typeof stored !== "object" || Array.isArray(stored)) return out;
  for (const key of Object.keys(DEFAULTS)) {
    if (!Object.prototype.hasOwnProperty.call(stored, key)) continue;
    const value = stored[key];
    const base = DEFAULTS[key];
    if (key === "customTree") out[key] = value === null || isTree(value) ? value : null;
    else if (key === "pages") out[key] = value && typeof value === "object" && !Array.isArray(value) ? value : {};
    else if (key === "page") out[key] = typeof value === "string" ? value : null;
    else if (typeof value === typeof base && (typeof value !== "number" || Number.isFinite(value))) out[key] = value;
  }
  return out;
}

let settings = readSettings(storageGet(SETTINGS_KEY));

function saveSettings() {
  storageSet(SETTINGS_KEY, JSON.stringify(settings));
}

function setting(key) {
  return settings[key];
}

// Hooks of the shell's own parts, run on every change before the panels hear of it.
const settingHooks = [];

function setSetting(key, value) {
  settings[key] = value;
  saveSettings();
  for (const hook of settingHooks) hook(key, value);
  panelsCall("settingChanged", key, value);
}

function accentHex() {
  return ACCENTS[settings.accent] || ACCENTS.cyan;
}

// The tempo tier in force: the screensaver's while it runs, else the setting's (unknown: Live).
let saverTier = null;

function tier() {
  return TIERS[saverTier || settings.tempo] || TIERS.live;
}

function motion() {
  return settings.speed * tier().motion;
}

function glowFactor() {
  return settings.glow * tier().glow;
}

// ---- the address, the key and the one request function ------------------------------------

const address = new URL(window.location.href);
const forcedView = address.searchParams.has("view") ? address.searchParams.get("view") : null;
const embedded = address.searchParams.get("embedded") === "1";

let viewerKey = (() => {
  const given = address.searchParams.get("key");
  if (given) {
    storageSet(KEY_KEY, given);
    return given;
  }
  return storageGet(KEY_KEY) || "";
})();

function withKey(path) {
  if (!viewerKey) return path;
  return path + (path.includes("?") ? "&" : "?") + "key=" + encodeURIComponent(viewerKey);
}

// The paths asked for, newest last (for inspection).
const requestLog = [];

// A busy Drovi (503, or 429) says how long to wait in Retry-After: whole seconds, or an HTTP
// date ("Wed, 21 Oct 2026 07:28:00 GMT"). The wait is held to 1..30 s, and is 2 s when the
// header is missing or unreadable.
const BUSY_STATUSES = [429, 503];
const BUSY_RETRIES = 3;
const BUSY_WAIT_DEFAULT_S = 2;
const BUSY_WAIT_MIN_S = 1;
const BUSY_WAIT_MAX_S = 30;

function busyWaitSeconds(header) {
  const text = header === null || header === undefined ? "" : String(header).trim();
  let seconds = NaN;
  if (/^\d+$/.test(text)) {
    seconds = Number(text);
  } else if (/ GMT$/.test(text)) {
    const at = Date.parse(text);
    if (Number.isFinite(at)) seconds = (at - Date.now()) / 1000;
  }
  if (!Number.isFinite(seconds)) seconds = BUSY_WAIT_DEFAULT_S;
  return clamp(seconds, BUSY_WAIT_MIN_S, BUSY_WAIT_MAX_S);
}

// The "error" text of a failure answer's JSON body ({"error": "..."}, as Drovi's servers answer
// failures), or "" when it has none.
async function answerErrorText(response) {
  try {
    const doc = await response.json();
    return doc && typeof doc === "object" && typeof doc.error === "string" ? doc.error.trim() : "";
  } catch {
    return "";
  }
}

function answerError(message, status, text) {
  const error = new Error(message);
  error.status = status;
  error.text = text;
  return error;
}

async function api(path) {
  requestLog.push(path);
  if (requestLog.length > 200) requestLog.splice(0, requestLog.length - 200);
  for (let retry = 0; ; retry += 1) {
    let response;
    try {
      response = await fetch(withKey(path), { cache: "no-store" });
    } catch {
      noteLink("lost");
      throw new Error("LOST");
    }
    if (response.status === 401) {
      noteLink("refused");
      throw new Error("KEY");
    }
    noteLink("online");
    if (response.ok) return response.json();
    const busy = BUSY_STATUSES.includes(response.status);
    if (busy && retry < BUSY_RETRIES) {
      const seconds = busyWaitSeconds(response.headers.get("Retry-After"));
      response.body?.cancel().catch(() => {});
      await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
      continue;
    }
    const text = await answerErrorText(response);
    throw answerError(busy ? "BUSY" : text || "HTTP " + response.status, response.status, text);
  }
}

function mapUrl(name) {
  return "/maps/" + name + (viewerKey ? "?key=" + encodeURIComponent(viewerKey) : "");
}

// ---- panels ----------------------------------------------------------------------------------

const panelFactories = {};
const panels = {}; // id -> panel object
const frames = {}; // id -> { frame, body, caption, sub }

function registerPanel(id, factory) {
  panelFactories[id] = factory;
}

function hasPanel(id) {
  return Object.prototype.hasOwnProperty.call(panelFactories, id);
}

function panel(id) {
  return panels[id];
}

// Calls one method of one panel when it has it. A panel's fault is reported and stays in that
// panel: the page and the other panels go on.
function panelCall(id, method, ...args) {
  const target = panels[id];
  if (!target || typeof target[method] !== "function") return undefined;
  try {
    return target[method](...args);
  } catch (error) {
    console.error("panel " + id + " failed in " + method + ":", error);
    return undefined;
  }
}

function panelsCall(method, ...args) {
  for (const id of Object.keys(panels)) panelCall(id, method, ...args);
}

// ---- the shared 3D view --------------------------------------------------------------------

function pixelRatio() {
  return Math.min(window.devicePixelRatio || 1, settings.quality === "high" ? 2 : 1.25);
}

// Frees everything an object tree holds on the graphics card, and its label elements.
function disposeObject(root) {
  if (!root) return;
  root.traverse((object) => {
    if (object.geometry) object.geometry.dispose();
    const materials = Array.isArray(object.material) ? object.material : object.material ? [object.material] : [];
    for (const material of materials) {
      for (const value of Object.values(material)) if (value && value.isTexture) value.dispose();
      if (material.uniforms) {
        for (const uniform of Object.values(material.uniforms)) {
          if (uniform && uniform.value && uniform.value.isTexture) uniform.value.dispose();
        }
      }
      material.dispose();
    }
    if (object.isCSS2DObject && object.element) object.element.remove();
  });
  if (root.parent) root.parent.remove(root);
}

// Every View alive on the page: a panel may make more than one (and drop them again), so the
// page's memory is the sum over these, not over the panels' main views.
const liveViews = new Set();

class View {
  constructor(host, { background = 0x02050a, fog = 0.0018, glowBase = 1, bloomThreshold = 0.2 } = {}) {
    liveViews.add(this);
    this.host = host;
    this.glowBase = glowBase;
    this.zoom = 1;
    this.beforeRender = null;
    this.afterRender = null;
    this.width = 1;
    this.height = 1;
    this.camera = new THREE.PerspectiveCamera(55, 1, 0.1, 4000);
    this.scene = new THREE.Scene();
    this.scene.background = new THREE.Color(background);
    if (fog) this.scene.fog = new THREE.FogExp2(background, fog);
    this.renderer = new THREE.WebGLRenderer({ antialias: true });
    this.renderer.setPixelRatio(pixelRatio());
    this.renderer.domElement.className = "view-canvas";
    host.appendChild(this.renderer.domElement);
    this.labels = new CSS2DRenderer();
    this.labels.domElement.className = "view-labels";
    host.appendChild(this.labels.domElement);
    const target = new THREE.WebGLRenderTarget(1, 1, { type: THREE.UnsignedByteType, samples: 4 });
    this.composer = new EffectComposer(this.renderer, target);
    this.composer.addPass(new RenderPass(this.scene, this.camera));
    this.bloom = new UnrealBloomPass(new THREE.Vector2(1, 1), 1.1, 0.5, bloomThreshold);
    this.composer.addPass(this.bloom);
    this.composer.addPass(new OutputPass());
  }

  setSize(width, height) {
    this.width = Math.max(1, Math.floor(width));
    this.height = Math.max(1, Math.floor(height));
    const ratio = pixelRatio();
    this.renderer.setPixelRatio(ratio);
    this.renderer.setSize(this.width, this.height);
    this.composer.setPixelRatio(ratio);
    this.composer.setSize(this.width, this.height);
    this.labels.setSize(this.width, this.height);
    this.camera.aspect = this.width / this.height;
    this.camera.updateProjectionMatrix();
  }

  render() {
    const strength = this.glowBase * glowFactor() * this.zoom;
    this.bloom.strength = strength;
    this.bloom.enabled = strength > 0;
    if (this.beforeRender) this.beforeRender();
    this.composer.render();
    if (this.afterRender) this.afterRender();
    this.labels.render(this.scene, this.camera);
    if (this.afterLabels) this.afterLabels();
  }

  // Where a label object stands in the view, in CSS pixels from the view's top left; null when
  // the label layer does not draw it (hidden, or outside the camera's depth range).
  labelPoint(object, target = { x: 0, y: 0 }) {
    if (!object.visible || object.element.style.display === "none") return null;
    viewPoint.setFromMatrixPosition(object.matrixWorld).project(this.camera);
    if (!(viewPoint.z >= -1 && viewPoint.z <= 1)) return null;
    target.x = (viewPoint.x * 0.5 + 0.5) * this.width;
    target.y = (-viewPoint.y * 0.5 + 0.5) * this.height;
    return target;
  }

  // The renderer's live counts (geometries, textures) and the label elements on the page: they
  // stay flat across rebuilds when the rebuilds free what they replace.
  memory() {
    const info = this.renderer.info;
    return {
      geometries: info.memory.geometries,
      textures: info.memory.textures,
      programs: info.programs ? info.programs.length : 0,
      labels: this.labels.domElement.childElementCount,
    };
  }

  dispose() {
    liveViews.delete(this);
    const kids = [...this.scene.children];
    for (const kid of kids) disposeObject(kid);
    for (const pass of this.composer.passes) if (pass.dispose) pass.dispose();
    this.composer.renderTarget1.dispose();
    this.composer.renderTarget2.dispose();
    this.renderer.dispose();
    this.renderer.domElement.remove();
    this.labels.domElement.remove();
  }
}

const viewPoint = new THREE.Vector3();

// ---- a panel with nothing to show ----------------------------------------------------------

// One quiet line in a panel's body saying that it has nothing to show yet and what fills it
// (its element has the class "panel-empty"); a null text takes the line away.
function panelEmpty(body, text) {
  let line = body.querySelector(":scope > .panel-empty");
  if (!text) {
    if (line) line.remove();
    return;
  }
  if (!line) {
    line = el("div", "panel-empty");
    body.appendChild(line);
  }
  if (line.textContent !== text) line.textContent = text;
}

// ---- point clouds ----------------------------------------------------------------------------

// What every point cloud's fragment shader does first: the square sprite cut to a disc whose
// edge fades out, so that a point is a soft round dot whatever its size.
const SOFT_POINT_GLSL = `
  float pointRadius = length(gl_PointCoord - vec2(0.5)) * 2.0;
  if (pointRadius > 1.0) discard;
  diffuseColor.a *= 1.0 - smoothstep(0.3, 1.0, pointRadius);
`;

// A PointsMaterial (colour, size, opacity and fog as its own) drawing soft round dots, none
// wider than `largest` device pixels, so that dust drifting past the camera stays dust.
function softPointsMaterial(parameters, largest = 5) {
  const material = new THREE.PointsMaterial(parameters);
  const cap = Number(largest).toFixed(1);
  material.onBeforeCompile = (shader) => {
    shader.vertexShader = shader.vertexShader.replace("#include <logdepthbuf_vertex>",
      "gl_PointSize = min(gl_PointSize, " + cap + ");\n#include <logdepthbuf_vertex>");
    shader.fragmentShader = shader.fragmentShader.replace("#include <alphatest_fragment>",
      SOFT_POINT_GLSL + "#include <alphatest_fragment>");
  };
  material.customProgramCacheKey = () => "soft-points-" + cap;
  return material;
}

// ---- labels that give way ------------------------------------------------------------------

// The labels that gave way last time: one of them comes back only with a wider clearance, so
// that a label on the edge of room does not blink on and off as the camera moves.
const labelsGivingWay = new WeakSet();
const LABEL_GAP = 2;
const LABEL_COMEBACK_GAP = 8;

// Shows the labels that fit and hides (visibility) those that would cover one before them.
// `entries`, first the one that keeps its place whatever: {element, x, y, w, h, fits} with the
// label's box in pixels of one frame shared by all of them (the view's own, or the one turned
// with a set of slanted labels); `fits` false hides the label whatever (it cannot be placed
// inside its panel). `obstacle` true marks a box that is always shown and only kept clear of.
// Returns the entries shown.
function fitLabels(entries) {
  const kept = [];
  for (const entry of entries) {
    let show = entry.fits !== false;
    if (show && !entry.obstacle) {
      const pad = labelsGivingWay.has(entry.element) ? LABEL_COMEBACK_GAP : LABEL_GAP;
      show = !kept.some((k) => entry.x < k.x + k.w + pad && k.x < entry.x + entry.w + pad
        && entry.y < k.y + k.h + pad && k.y < entry.y + entry.h + pad);
    }
    if (show) {
      kept.push(entry);
      labelsGivingWay.delete(entry.element);
    } else {
      labelsGivingWay.add(entry.element);
    }
    const visibility = show ? "" : "hidden";
    if (entry.element.style.visibility !== visibility) entry.element.style.visibility = visibility;
  }
  return kept.filter((entry) => !entry.obstacle);
}

// ---- window.__hq ---------------------------------------------------------------------------

// The page's inside, for the host and the tests. The layout, selection and saver entries are
// filled in by the files that own them.
const hq = {
  panels,
  requests: requestLog,
  frames,
  settings: () => settings,
  selection: () => null,
  tree: () => null,
  layout: {},
  // Each panel's main view by panel id; `total`, the sum over every live View (with their
  // number); `elements`, the page's element count. All stay flat while rebuilds free what they
  // replace.
  memory() {
    const out = {};
    for (const id of Object.keys(panels)) if (panels[id] && panels[id].view) out[id] = panels[id].view.memory();
    const total = { views: 0, geometries: 0, textures: 0, programs: 0, labels: 0 };
    for (const view of liveViews) {
      const counts = view.memory();
      total.views += 1;
      for (const key of ["geometries", "textures", "programs", "labels"]) total[key] += counts[key];
    }
    out.total = total;
    out.elements = document.getElementsByTagName("*").length;
    return out;
  },
};
hq.busyWaitSeconds = busyWaitSeconds;
window.__hq = hq;
