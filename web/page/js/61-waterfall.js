// The spectral waterfall: ridges for each time slice, one behind another, channels across,
// height and colour for the value. Its source is the forecasts document (30 daily slices, a
// channel per open question) or the activity document (48 hourly slices, a channel per sphere).
// It is rebuilt only when the shell hands it a document (at start, every 300 s, and when its
// source or the accent changes); each rebuild frees what the last one made.

const WATERFALL_WIDTH = 220;
const WATERFALL_DEPTH = 230;
const WATERFALL_HEIGHT = 58;
const WATERFALL_DAYS = 30;
const WATERFALL_EMPTY = "#1b2a36";
const WATERFALL_BACKGROUND = 0x020409;
const WATERFALL_SPECTRUM = ["#1f2dff", "#0090ff", "#00d6d0", "#38f56e", "#d8ff3a", "#ffbe00", "#ff6a2e", "#ff2d6f"]
  .map((hex) => new THREE.Color(hex));
const WATERFALL_MAX_NAMES = 18;
// Channel names slant down to the right by this angle; they are cut (with an ellipsis) where
// the panel ends, and a name is left out when not this many pixels of it fit.
const WATERFALL_NAME_ANGLE = THREE.MathUtils.degToRad(32);
const WATERFALL_NAME_LEAST = 36;
const WATERFALL_LABEL_MARGIN = 3;

// A colour of the spectral scale for a value from 0 to 1, blended linearly between the stops.
function waterfallSpectral(value, target = new THREE.Color()) {
  const v = clamp(Number.isFinite(value) ? value : 0, 0, 1) * (WATERFALL_SPECTRUM.length - 1);
  const k = Math.min(WATERFALL_SPECTRUM.length - 2, Math.floor(v));
  return target.copy(WATERFALL_SPECTRUM[k]).lerp(WATERFALL_SPECTRUM[k + 1], v - k);
}

// A question's channel name: the title without a leading "Will " or "Will the ", cut to 26
// characters; shown in capitals up to 22.
function waterfallName(title) {
  const name = String(title ?? "").replace(/^will\s+(the\s+)?/i, "").slice(0, 26);
  return { name, label: name.toUpperCase().slice(0, 22) };
}

// A label's colour as legible on the page's near-black as its faint text at the least: a dark
// colour (a low forecast's deep blue, the dark of no forecast) is lifted towards white until its
// luminance reaches that of the faint colour.
function waterfallLabelColour(hex) {
  const luminance = (c) => {
    const lin = (v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    const [r, g, b] = [parseInt(c.slice(1, 3), 16), parseInt(c.slice(3, 5), 16), parseInt(c.slice(5, 7), 16)].map((v) => lin(v / 255));
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const least = luminance("#5d7383");
  const base = /^#[0-9a-f]{6}$/i.test(hex) ? hex : "#5d7383";
  const rgb = [1, 3, 5].map((k) => parseInt(base.slice(k, k + 2), 16));
  for (let t = 0; t <= 1.0001; t += 0.05) {
    const mixed = "#" + rgb.map((v) => Math.round(v + (255 - v) * t).toString(16).padStart(2, "0")).join("");
    if (luminance(mixed) >= least) return mixed;
  }
  return "#ffffff";
}

function waterfallFinite(value) {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

// The grid of values a document gives, oldest slice first: values[slice][channel] is a number
// from 0 to 1, or null where nothing was known yet (drawn dark, never filled from later).
function waterfallGrid(source, doc, nowSeconds) {
  if (source === "activity") {
    const spheres = doc && Array.isArray(doc.spheres) ? doc.spheres.filter((s) => s && typeof s === "object") : [];
    const slices = spheres.reduce((most, s) => Math.max(most, Array.isArray(s.v) ? s.v.length : 0), 0);
    const raw = spheres.map((s) => {
      const list = Array.isArray(s.v) ? s.v : [];
      return Array.from({ length: slices }, (_, k) => Math.max(0, waterfallFinite(list[k]) ?? 0));
    });
    // A window without any event has a largest value of 0: every share is then 0.
    const largest = raw.reduce((most, series) => Math.max(most, ...series, 0), 0);
    const values = Array.from({ length: slices }, (_, k) => raw.map((series) => (largest > 0 ? Math.sqrt(series[k] / largest) : 0)));
    const channels = spheres.map((s) => {
      const id = String(s.id ?? "");
      const title = String(s.title ?? id);
      return { id, name: title, label: title.toUpperCase().slice(0, 22), colour: sphereColour(id), question: null };
    });
    return { source, slices, channels, values, largest };
  }
  const questions = doc && Array.isArray(doc.questions) ? doc.questions.filter((q) => q && typeof q === "object") : [];
  const histories = questions.map((q) => (Array.isArray(q.history) ? q.history : [])
    .map((h) => ({ c: waterfallFinite(h && h.c), p: waterfallFinite(h && h.p) }))
    .filter((h) => h.c !== null && h.p !== null)
    .sort((a, b) => a.c - b.c));
  // Slice k (0 the oldest) ends (29 - k) days before now; its value is the newest entry at or
  // before that end.
  const values = Array.from({ length: WATERFALL_DAYS }, (_, k) => {
    const end = nowSeconds - (WATERFALL_DAYS - 1 - k) * 86400;
    return histories.map((history) => {
      let found = null;
      for (const entry of history) {
        if (entry.c > end) break;
        found = entry.p;
      }
      return found === null ? null : clamp(found, 0, 1);
    });
  });
  const channels = questions.map((q, k) => {
    const history = histories[k];
    const latest = history.length ? clamp(history[history.length - 1].p, 0, 1) : null;
    const { name, label } = waterfallName(q.t);
    return { id: waterfallFinite(q.id), name, label, title: String(q.t ?? ""), latest,
             colour: latest === null ? WATERFALL_EMPTY : "#" + waterfallSpectral(latest).getHexString(), question: waterfallFinite(q.id) };
  });
  return { source: "forecasts", slices: WATERFALL_DAYS, channels, values, largest: 1 };
}

// The line the panel shows when its source has nothing to draw yet, naming what fills it; null
// when there is something.
function waterfallEmptyText(grid) {
  if (grid.source === "forecasts") {
    if (!grid.channels.length) return "No open questions yet: drovi-cli ask adds one, drovi-cli forecast charts it.";
    const charted = grid.values.some((row) => row.some((value) => value !== null));
    return charted ? null : "No forecasts yet: drovi-cli forecast all gives the open questions their first.";
  }
  return grid.largest > 0 ? null : "No events in the last 48 hours: drovi-cli ingest brings them.";
}

// The width of one character of a name label and of its padding, read from the label as laid
// out (the names are set in the page's monospace type).
function waterfallAdvance(node, text) {
  const count = Array.from(text).length;
  const before = node.textContent;
  node.textContent = "";
  const empty = node.offsetWidth;
  node.textContent = text;
  const whole = node.offsetWidth;
  node.textContent = "…";
  const ellipsis = node.offsetWidth - empty;
  node.textContent = before;
  return { padding: empty, char: count ? (whole - empty) / count : 6, ellipsis };
}

// `text` if it fits `room` pixels; else its longest run of whole words that fits with "…"
// after it; "" when not even the first word does.
function waterfallFitWords(text, room, advance) {
  // A pixel kept spare: the widths are read rounded.
  const fits = (chars, ellipsis) => advance.padding + chars * advance.char + (ellipsis ? advance.ellipsis : 0) + 1 <= room;
  if (fits(Array.from(text).length, false)) return text;
  const words = text.split(" ");
  for (let n = words.length - 1; n >= 1; n -= 1) {
    const cut = words.slice(0, n).join(" ").replace(/[\s,;:.-]+$/, "");
    if (fits(Array.from(cut).length, true)) return cut + "…";
  }
  return "";
}

class WaterfallPanel {
  constructor(ctx) {
    this.ctx = ctx;
    this.view = new View(ctx.body, { background: WATERFALL_BACKGROUND, glowBase: 0.55 });
    this.view.scene.fog = new THREE.Fog(WATERFALL_BACKGROUND, 200, 470);
    this.legend = el("div", "wf-legend");
    ctx.body.appendChild(this.legend);
    // Materials live as long as the panel: a rebuild makes new geometries and labels only, so the
    // renderer keeps its compiled programs.
    this.lineMaterial = new THREE.LineBasicMaterial({ vertexColors: true });
    this.curtainMaterial = new THREE.MeshBasicMaterial({
      vertexColors: true, side: THREE.DoubleSide, polygonOffset: true, polygonOffsetFactor: 1, polygonOffsetUnits: 1,
    });
    this.laneMaterial = new THREE.LineBasicMaterial({ transparent: true, opacity: 0.12 });
    this.sweepMaterial = new THREE.MeshBasicMaterial({
      transparent: true, opacity: 0.045, depthWrite: false, side: THREE.DoubleSide, blending: THREE.AdditiveBlending,
    });
    this.group = null;
    this.sweep = null;
    this.grid = null;
    this.names = []; // {object, node, full, room, advance}: the channel names of the last build
    this.marks = []; // {object, node}: its other labels (now, scale, depth)
    this.view.afterLabels = () => this.fitNames();
    this.builds = 0;
    this.time = 0;
    this.swing = 0;
    this.bob = 0;
    this.sweepPhase = 0;
    this.placeCamera(0);
  }

  data(kind, doc) {
    if (kind !== "waterfall" || !doc || typeof doc !== "object") return;
    const source = doc.source === "activity" ? "activity" : "forecasts";
    this.build(source, doc.doc);
  }

  build(source, doc) {
    const grid = waterfallGrid(source, doc, Date.now() / 1000);
    this.clear();
    this.group = new THREE.Group();
    this.grid = grid;
    this.builds++;
    const accent = new THREE.Color(accentHex());
    this.laneMaterial.color.copy(accent);
    this.sweepMaterial.color.copy(accent);
    const slices = grid.slices;
    const n = grid.channels.length;
    const half = WATERFALL_WIDTH / 2;
    const zOf = (slice) => (slices > 1 ? -WATERFALL_DEPTH / 2 + (WATERFALL_DEPTH * slice) / (slices - 1) : WATERFALL_DEPTH / 2);
    const xOf = (channel) => -half + (WATERFALL_WIDTH * (channel + 0.5)) / Math.max(1, n);

    if (slices > 0 && n > 0) this.buildRidges(grid, zOf);

    // Faint lanes back from each channel along the floor.
    if (n > 0) {
      const lane = [];
      for (let c = 0; c < n; c++) lane.push(xOf(c), 0, -WATERFALL_DEPTH / 2, xOf(c), 0, WATERFALL_DEPTH / 2);
      const geometry = new THREE.BufferGeometry();
      geometry.setAttribute("position", new THREE.Float32BufferAttribute(lane, 3));
      const lanes = new THREE.LineSegments(geometry, this.laneMaterial);
      this.group.add(lanes);
    }

    // The sweep: a translucent band that passes from the oldest ridge to the newest.
    const sweepGeometry = new THREE.PlaneGeometry(WATERFALL_WIDTH, WATERFALL_HEIGHT * 1.1);
    sweepGeometry.translate(0, (WATERFALL_HEIGHT * 1.1) / 2, 0);
    this.sweep = new THREE.Mesh(sweepGeometry, this.sweepMaterial);
    this.sweep.position.z = -WATERFALL_DEPTH / 2;
    this.group.add(this.sweep);

    this.buildLabels(grid, zOf, xOf);
    this.view.scene.add(this.group);
    this.writeLegend(grid);
    panelEmpty(this.ctx.body, waterfallEmptyText(grid));
  }

  // Each ridge is a line over a dark curtain that hides the ridges behind it. Values are at the
  // channels; between two channels they are eased with a cosine so the shape reads as a landscape.
  buildRidges(grid, zOf) {
    const n = grid.channels.length;
    const slices = grid.slices;
    const samples = Math.max(80, 10 * n);
    const half = WATERFALL_WIDTH / 2;
    const empty = new THREE.Color(WATERFALL_EMPTY);
    const linePositions = [];
    const lineColours = [];
    const curtainPositions = [];
    const curtainColours = [];
    const colourAt = (value, target) => (value === null ? target.copy(empty) : waterfallSpectral(value, target));
    const a = new THREE.Color();
    const b = new THREE.Color();
    const ridge = new Array(samples);
    for (let s = 0; s < slices; s++) {
      const row = grid.values[s];
      const age = slices > 1 ? s / (slices - 1) : 1;
      const shade = 0.25 + 0.75 * age;
      const z = zOf(s);
      for (let i = 0; i < samples; i++) {
        const x = -half + (WATERFALL_WIDTH * i) / (samples - 1);
        const u = clamp(((x + half) / WATERFALL_WIDTH) * n - 0.5, 0, n - 1);
        const c0 = Math.min(n - 1, Math.floor(u));
        const c1 = Math.min(n - 1, c0 + 1);
        const t = (1 - Math.cos(Math.PI * (u - c0))) / 2;
        const v0 = row[c0];
        const v1 = row[c1];
        const height = ((v0 ?? 0) * (1 - t) + (v1 ?? 0) * t) * WATERFALL_HEIGHT;
        colourAt(v0, a);
        colourAt(v1, b);
        const colour = a.lerp(b, t).multiplyScalar(shade);
        ridge[i] = { x, y: Number.isFinite(height) ? height : 0, r: colour.r, g: colour.g, b: colour.b };
      }
      for (let i = 0; i < samples - 1; i++) {
        const p = ridge[i];
        const q = ridge[i + 1];
        linePositions.push(p.x, p.y, z, q.x, q.y, z);
        lineColours.push(p.r, p.g, p.b, q.r, q.g, q.b);
        // The curtain under the ridge: two triangles down to the floor, dark, a faint tint at the top.
        const top = 0.12;
        curtainPositions.push(p.x, p.y, z, q.x, q.y, z, p.x, -1, z, q.x, q.y, z, q.x, -1, z, p.x, -1, z);
        curtainColours.push(p.r * top, p.g * top, p.b * top, q.r * top, q.g * top, q.b * top, 0.008, 0.016, 0.035,
                            q.r * top, q.g * top, q.b * top, 0.008, 0.016, 0.035, 0.008, 0.016, 0.035);
      }
    }
    const lineGeometry = new THREE.BufferGeometry();
    lineGeometry.setAttribute("position", new THREE.Float32BufferAttribute(linePositions, 3));
    lineGeometry.setAttribute("color", new THREE.Float32BufferAttribute(lineColours, 3));
    const lines = new THREE.LineSegments(lineGeometry, this.lineMaterial);
    const curtainGeometry = new THREE.BufferGeometry();
    curtainGeometry.setAttribute("position", new THREE.Float32BufferAttribute(curtainPositions, 3));
    curtainGeometry.setAttribute("color", new THREE.Float32BufferAttribute(curtainColours, 3));
    const curtains = new THREE.Mesh(curtainGeometry, this.curtainMaterial);
    this.group.add(curtains, lines);
  }

  // A mark (now, scale, depth). `givesWay`: hidden while it would cover a mark before it (the
  // depth marks crowd together when the panel is low).
  label(text, className, x, y, z, givesWay = false) {
    const node = el("div", "wf-label " + className, text);
    const object = new CSS2DObject(node);
    object.position.set(x, y, z);
    this.group.add(object);
    this.marks.push({ object, node, givesWay });
    return node;
  }

  // A channel name: a point at the channel's foot, its text slanted down and to the right of it.
  nameLabel(text, x, y, z) {
    const anchor = el("div", "wf-name");
    const node = el("span", "wf-label name", text);
    node.style.transform = "rotate(" + THREE.MathUtils.radToDeg(WATERFALL_NAME_ANGLE) + "deg)";
    anchor.appendChild(node);
    const object = new CSS2DObject(anchor);
    object.position.set(x, y, z);
    this.group.add(object);
    this.names.push({ object, node, full: text, room: null, advance: null });
    return node;
  }

  buildLabels(grid, zOf, xOf) {
    const forecasts = grid.source === "forecasts";
    const front = WATERFALL_DEPTH / 2;
    const left = -WATERFALL_WIDTH / 2 - 8;
    this.label("NOW", "now", 0, -6, front + 10);
    const scale = forecasts ? [["0%", 0], ["50%", 0.5], ["100%", 1]] : [["0", 0], ["PEAK", 1]];
    // "NOW" and the scale's foot stand; the marks above it and the depth marks give way in a low panel.
    scale.forEach(([text, value], k) => this.label(text, "scale", left, value * WATERFALL_HEIGHT, front, k > 0));
    const marks = forecasts ? [["-7 D", 7], ["-14 D", 14], ["-21 D", 21]] : [["-12 H", 12], ["-24 H", 24], ["-36 H", 36]];
    const far = forecasts ? "-30 D" : "-48 H";
    const slices = grid.slices;
    this.label(far, "depth far", 0, 2, -front - 8, true);
    for (const [text, back] of marks) {
      if (slices > back) this.label(text, "depth", WATERFALL_WIDTH / 2 + 10, 0, zOf(slices - 1 - back), true);
    }
    // Channel names in front, slanted, at most 18 across (fewer in a narrow panel, about one per
    // 26 pixels, so that they stay readable).
    const n = grid.channels.length;
    const room = Math.max(1, Math.min(WATERFALL_MAX_NAMES, Math.floor(this.view.width / 26)));
    const every = Math.max(1, Math.ceil(n / room));
    for (let c = 0; c < n; c += every) {
      const channel = grid.channels[c];
      const node = this.nameLabel(channel.label, xOf(c), -2, front + 4);
      node.style.color = waterfallLabelColour(channel.colour);
      if (forecasts) {
        node.title = channel.title;
        node.classList.add("opens");
        const question = channel.question;
        node.addEventListener("click", () => {
          if (question !== null) openQuestion(question);
        });
      }
    }
  }

  // Once the label layer has placed the labels: each channel name is cut to the room left
  // between its foot and the panel's right and bottom edges, and one that would cover a label
  // before it (the scale and depth marks, a name to its left) is hidden until there is room.
  // The names share one slant, so their boxes are compared in the frame turned with it.
  fitNames() {
    const view = this.view;
    const cos = Math.cos(WATERFALL_NAME_ANGLE);
    const sin = Math.sin(WATERFALL_NAME_ANGLE);
    const margin = WATERFALL_LABEL_MARGIN;
    const turned = (x, y) => [x * cos + y * sin, -x * sin + y * cos];
    const point = { x: 0, y: 0 };
    // The marks, upright, first among themselves; those shown are then obstacles to the names.
    const upright = [];
    const placed = [];
    for (const mark of this.marks) {
      const { object, node, givesWay } = mark;
      if (!view.labelPoint(object, point)) {
        node.style.visibility = "hidden";
        continue;
      }
      const w = node.offsetWidth;
      const h = node.offsetHeight;
      const left = point.x - w * object.center.x;
      const top = point.y - h * object.center.y;
      const inside = left >= 0 && top >= 0 && left + w <= view.width && top + h <= view.height;
      // A mark that would cross the panel's edge (the scale's top in a low panel) waits until it fits.
      upright.push({ element: node, x: left, y: top, w, h, obstacle: !givesWay, fits: inside });
      placed.push({ node, left, top, w, h });
    }
    fitLabels(upright);
    const entries = [];
    for (const { node, left, top, w, h } of placed) {
      if (node.style.visibility === "hidden") continue;
      const corners = [turned(left, top), turned(left + w, top), turned(left, top + h), turned(left + w, top + h)];
      const us = corners.map((c) => c[0]);
      const vs = corners.map((c) => c[1]);
      const x = Math.min(...us);
      const y = Math.min(...vs);
      entries.push({ element: node, x, y, w: Math.max(...us) - x, h: Math.max(...vs) - y, obstacle: true });
    }
    for (const name of this.names) {
      if (!view.labelPoint(name.object, point)) continue;
      const node = name.node;
      const h = node.offsetHeight;
      const room = Math.floor(Math.min((view.width - margin - point.x) / cos, (view.height - margin - point.y - h * cos) / sin));
      // The name whole when it fits; else its first words that fit, followed by "…"; never a
      // word cut in two. Fitted again only when its room changes.
      if (name.room !== room) {
        name.room = room;
        node.textContent = waterfallFitWords(name.full, room, name.advance ?? (name.advance = waterfallAdvance(node, name.full)));
      }
      const fits = point.x - h * sin >= margin && room >= WATERFALL_NAME_LEAST && node.textContent !== "";
      const [x, y] = turned(point.x, point.y);
      entries.push({ element: node, x, y, w: node.offsetWidth, h, fits });
    }
    fitLabels(entries);
  }

  writeLegend(grid) {
    const forecasts = grid.source === "forecasts";
    const lines = forecasts
      ? ["ACROSS: EACH OPEN QUESTION", "DEPTH: DAYS AGO (TODAY IN FRONT)", "HEIGHT AND COLOUR: ENSEMBLE PROBABILITY", "DARK: NO FORECAST YET"]
      : ["ACROSS: THE 12 SPHERES", "DEPTH: HOURS AGO (NOW IN FRONT)", "HEIGHT AND COLOUR: EVENT WEIGHT IN THE HOUR"];
    this.legend.replaceChildren(...lines.map((line) => el("div", "", line)));
    this.ctx.setSub(forecasts ? "FORECASTS · DAILY · 30 D · " + grid.channels.length + " QUESTIONS" : "SPHERE ACTIVITY · HOURLY · 48 H");
  }

  // The camera sways slowly from side to side and up and down; its distance keeps the front
  // ridge across most of the panel's width, whatever the panel's shape.
  placeCamera(dt) {
    const m = motion();
    this.swing += 0.025 * m * dt;
    this.bob += 0.017 * m * dt;
    const angle = 0.32 * Math.sin(this.swing);
    const camera = this.view.camera;
    const aspect = Number.isFinite(camera.aspect) && camera.aspect > 0 ? camera.aspect : 1.5;
    const near = clamp(128 / (Math.tan(THREE.MathUtils.degToRad(camera.fov / 2)) * aspect), 100, 420);
    const distance = WATERFALL_DEPTH / 2 + near;
    camera.position.set(distance * Math.sin(angle), 92 + 10 * Math.sin(this.bob), distance * Math.cos(angle));
    camera.lookAt(0, 4, 12);
  }

  frame(dt) {
    this.time += dt;
    this.placeCamera(dt);
    if (this.sweep) {
      const period = 14 / Math.max(0.2, motion());
      this.sweepPhase = (this.sweepPhase + dt / period) % 1;
      this.sweep.position.z = -WATERFALL_DEPTH / 2 + WATERFALL_DEPTH * this.sweepPhase;
    }
  }

  // Whether every vertex the last build made is a finite number (nothing NaN reached the scene).
  finite() {
    let ok = true;
    if (this.group) {
      this.group.traverse((object) => {
        const position = object.geometry && object.geometry.getAttribute("position");
        if (position && !position.array.every(Number.isFinite)) ok = false;
      });
    }
    return ok;
  }

  state() {
    const g = this.grid;
    return {
      finite: this.finite(),
      builds: this.builds,
      source: g ? g.source : null,
      slices: g ? g.slices : 0,
      channels: g ? g.channels.map((c) => ({ id: c.id, name: c.name, label: c.label, colour: c.colour })) : [],
      values: g ? g.values : [],
      largest: g ? g.largest : 0,
      legend: [...this.legend.children].map((node) => node.textContent),
      labels: [...this.view.labels.domElement.children].map((node) => node.textContent),
      camera: this.view.camera.position.toArray(),
      sweep: this.sweep ? this.sweep.position.z : null,
    };
  }

  // Frees what the last build made: its geometries and its label elements (the materials stay).
  clear() {
    if (!this.group) return;
    this.group.traverse((object) => {
      if (object.geometry) object.geometry.dispose();
      if (object.isCSS2DObject && object.element) object.element.remove();
    });
    this.view.scene.remove(this.group);
    this.group = null;
    this.sweep = null;
    this.names = [];
    this.marks = [];
  }

  dispose() {
    this.clear();
    for (const material of [this.lineMaterial, this.curtainMaterial, this.laneMaterial, this.sweepMaterial]) material.dispose();
    this.legend.remove();
    this.view.dispose();
  }
}

registerPanel("waterfall", (ctx) => {
  const waterfall = new WaterfallPanel(ctx);
  hq.waterfall = {
    state: () => waterfall.state(),
    grid: () => waterfall.state(),
    rebuild: (source, doc) => {
      waterfall.build(source, doc);
      return waterfall.state();
    },
    memory: () => waterfall.view.memory(),
    frames: (count, dt = 1 / 60) => {
      for (let i = 0; i < count; i++) waterfall.frame(dt);
      return waterfall.state();
    },
    render: () => waterfall.view.render(),
    setSetting: (key, value) => setSetting(key, value),
    panel: waterfall,
  };
  return waterfall;
});
