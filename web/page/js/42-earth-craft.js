// Spacecraft on the Earth: the classes and their line drawings, orbit heights, the orbital layer
// ("◌ ORBITS") and the inspector card with its own small 3D view.

const EARTH_GEO_KM = 35786;
const EARTH_ORBIT_LIMIT_KM = 400000;
const EARTH_CRAFT_BLUE = "#9fe8ff";
const EARTH_CRAFT_AMBER = "#ffb000";
const EARTH_ORBIT_SAMPLES = 128;

// A number from a document, or the fallback when it is missing or not finite.
function earthCraftNumber(value, fallback = 0) {
  const n = typeof value === "number" ? value : typeof value === "string" && value.trim() !== "" ? Number(value) : NaN;
  return Number.isFinite(n) ? n : fallback;
}

// The radius an orbit is drawn at: heights are compressed so that low orbits sit just off the
// surface, navigation orbits near 2.4 globe radii and geostationary ones near 2.9. Null above
// 400,000 km (not drawn) and for a height that is not a number.
function earthOrbitRadius(R, altitudeKm) {
  const raw = earthCraftNumber(altitudeKm, NaN);
  if (Number.isNaN(raw) || raw > EARTH_ORBIT_LIMIT_KM) return null;
  const km = Math.max(0, raw);
  return R * (1 + Math.min(2.6, 1.9 * Math.pow(km / EARTH_GEO_KM, 0.55)));
}

// Digits grouped in threes with commas, as British English writes them.
function earthGrouped(n) {
  return String(Math.round(n)).replace(/\B(?=(\d{3})+(?!\d))/g, ",");
}

// A height as text: "1,234 KM" below 100,000 km, else the thousands and ",000 KM".
function earthHeightText(altitudeKm) {
  const km = Math.max(0, earthCraftNumber(altitudeKm, 0));
  if (km < 100000) return earthGrouped(km) + " KM";
  return earthGrouped(km / 1000) + ",000 KM";
}

// ---- the line drawings -----------------------------------------------------------------------

// Collects line segments (pairs of points) from a few shapes; each drawing is made of these.
class EarthSketch {
  constructor() {
    this.points = [];
  }

  line(a, b) {
    this.points.push(a[0], a[1], a[2], b[0], b[1], b[2]);
    return this;
  }

  // A closed polygon through the points.
  loop(points) {
    for (let i = 0; i < points.length; i++) this.line(points[i], points[(i + 1) % points.length]);
    return this;
  }

  // Points of a circle of radius r around (cx, cy, cz), in the plane across `axis` ("x", "y", "z").
  static circle(cx, cy, cz, r, axis, sides, turn = 0) {
    const out = [];
    for (let i = 0; i < sides; i++) {
      const a = turn + (2 * Math.PI * i) / sides;
      const u = r * Math.cos(a);
      const v = r * Math.sin(a);
      if (axis === "x") out.push([cx, cy + u, cz + v]);
      else if (axis === "y") out.push([cx + u, cy, cz + v]);
      else out.push([cx + u, cy + v, cz]);
    }
    return out;
  }

  box(cx, cy, cz, sx, sy, sz) {
    const x = sx / 2;
    const y = sy / 2;
    const z = sz / 2;
    const c = [];
    for (const dx of [-x, x]) for (const dy of [-y, y]) for (const dz of [-z, z]) c.push([cx + dx, cy + dy, cz + dz]);
    const edges = [[0, 1], [2, 3], [4, 5], [6, 7], [0, 2], [1, 3], [4, 6], [5, 7], [0, 4], [1, 5], [2, 6], [3, 7]];
    for (const [a, b] of edges) this.line(c[a], c[b]);
    return this;
  }

  // A flat panel of w × h cells (nx × ny) in the plane across `axis`, centred on (cx, cy, cz).
  grid(cx, cy, cz, w, h, nx, ny, axis = "y") {
    const at = (u, v) => (axis === "y" ? [cx + u, cy, cz + v] : axis === "z" ? [cx + u, cy + v, cz] : [cx, cy + u, cz + v]);
    for (let i = 0; i <= nx; i++) {
      const u = -w / 2 + (w * i) / nx;
      this.line(at(u, -h / 2), at(u, h / 2));
    }
    for (let j = 0; j <= ny; j++) {
      const v = -h / 2 + (h * j) / ny;
      this.line(at(-w / 2, v), at(w / 2, v));
    }
    return this;
  }

  // A cylinder of radius r and length `len` along `axis`.
  tube(cx, cy, cz, r, len, axis, sides = 8) {
    const shift = (p, d) => (axis === "x" ? [p[0] + d, p[1], p[2]] : axis === "y" ? [p[0], p[1] + d, p[2]] : [p[0], p[1], p[2] + d]);
    const ring = EarthSketch.circle(cx, cy, cz, r, axis, sides);
    const a = ring.map((p) => shift(p, -len / 2));
    const b = ring.map((p) => shift(p, len / 2));
    this.loop(a).loop(b);
    for (let i = 0; i < sides; i += 2) this.line(a[i], b[i]);
    return this;
  }

  ring(cx, cy, cz, r, axis, sides = 20) {
    return this.loop(EarthSketch.circle(cx, cy, cz, r, axis, sides));
  }

  hex(cx, cy, cz, r, axis) {
    return this.loop(EarthSketch.circle(cx, cy, cz, r, axis, 6, Math.PI / 6));
  }

  // A dish of radius r opening towards +axis: rim, an inner ring, spokes and the feed on a strut.
  dish(cx, cy, cz, r, axis) {
    const shift = (d) => (axis === "x" ? [cx + d, cy, cz] : axis === "y" ? [cx, cy + d, cz] : [cx, cy, cz + d]);
    const at = (d) => shift(d);
    const [rx, ry, rz] = at(r * 0.35);
    const rim = EarthSketch.circle(rx, ry, rz, r, axis, 16);
    const inner = EarthSketch.circle(...at(r * 0.12), r * 0.5, axis, 12);
    this.loop(rim).loop(inner);
    const base = at(0);
    for (let i = 0; i < rim.length; i += 4) this.line(base, rim[i]);
    this.line(base, at(r * 0.9));
    return this;
  }
}

// The drawings by model, in sketch units; each is scaled to about one unit across afterwards.
const EARTH_DRAWINGS = {
  station(s) {
    s.line([-2.2, 0, 0], [2.2, 0, 0]).box(0, 0, 0, 4.4, 0.12, 0.12);
    s.tube(0, 0, 0.5, 0.22, 1.4, "z").tube(0, 0, -0.45, 0.2, 1.0, "z").tube(0.5, 0, 0.6, 0.18, 0.8, "x");
    for (const x of [-1.9, -1.3, 1.3, 1.9]) {
      s.grid(x, 0, 0.9, 0.45, 1.5, 1, 4).grid(x, 0, -0.9, 0.45, 1.5, 1, 4);
    }
    s.grid(0, 0.35, -0.2, 0.6, 0.3, 2, 1, "z");
  },
  tiangong(s) {
    s.tube(0, 0, 0, 0.3, 2.0, "x").tube(1.25, 0, 0, 0.18, 0.5, "x");
    s.tube(-0.2, 0, 0.65, 0.22, 1.0, "z").tube(-0.2, 0, -0.65, 0.22, 1.0, "z");
    s.grid(0.5, 0, 1.35, 0.5, 1.2, 1, 3).grid(0.5, 0, -1.35, 0.5, 1.2, 1, 3);
    s.grid(-0.2, 0, 1.8, 1.2, 0.35, 3, 1).grid(-0.2, 0, -1.8, 1.2, 0.35, 3, 1);
  },
  telescope(s) {
    s.tube(0, 0, 0, 0.4, 2.0, "x", 12).ring(1.0, 0, 0, 0.4, "x", 16).box(-1.3, 0, 0, 0.6, 0.6, 0.6);
    s.grid(-0.2, 0, 0.9, 1.2, 0.6, 3, 1).grid(-0.2, 0, -0.9, 1.2, 0.6, 3, 1);
    s.line([1.0, 0.4, 0], [1.3, 0.6, 0]);
  },
  jwst(s) {
    const h = 0.32;
    const dx = h * Math.sqrt(3);
    const centres = [[0, 0], [dx, 0], [-dx, 0], [dx / 2, 1.5 * h], [-dx / 2, 1.5 * h], [dx / 2, -1.5 * h], [-dx / 2, -1.5 * h]];
    for (const [x, y] of centres) s.hex(x, y + 0.6, 0.2, h * 0.95, "z");
    s.line([0, 0.6, 0.2], [0, 0.6, 0.9]).line([0.4, 0.2, 0.2], [0, 0.6, 0.9]).line([-0.4, 0.2, 0.2], [0, 0.6, 0.9]);
    const shield = [[-1.6, -0.3, 0], [0, -0.45, 0.9], [1.6, -0.3, 0], [0, -0.45, -0.9]];
    s.loop(shield).loop(shield.map(([x, y, z]) => [x * 0.85, y - 0.08, z * 0.85])).loop(shield.map(([x, y, z]) => [x * 0.7, y - 0.16, z * 0.7]));
    s.box(0, -0.75, 0, 0.5, 0.3, 0.5);
  },
  comms(s) {
    s.box(0, 0, 0, 0.7, 0.7, 0.7);
    s.grid(-1.0, 0, 0, 1.2, 0.5, 4, 1, "z").grid(1.0, 0, 0, 1.2, 0.5, 4, 1, "z");
    s.line([-0.35, 0, 0], [-0.4, 0, 0]).line([0.35, 0, 0], [0.4, 0, 0]);
    s.dish(0, 0, 0.35, 0.35, "z").dish(0.2, 0.35, 0, 0.2, "y");
  },
  "comms-small"(s) {
    s.box(0, 0, 0, 0.5, 0.5, 0.5);
    s.grid(-0.7, 0, 0, 0.8, 0.4, 2, 1, "z").grid(0.7, 0, 0, 0.8, 0.4, 2, 1, "z");
    s.dish(0, 0, 0.25, 0.22, "z");
  },
  flatpanel(s) {
    s.grid(0, 0, 0, 2.0, 1.0, 6, 3, "y").box(0, 0.08, 0, 2.0, 0.06, 1.0);
    s.grid(1.6, 0.05, 0, 1.0, 0.9, 3, 2, "y").line([1.0, 0.05, 0], [1.1, 0.05, 0]);
  },
  phone(s) {
    s.grid(0, 0, 0, 2.0, 2.0, 6, 6, "y").box(0, 0.25, 0, 0.5, 0.4, 0.4);
    s.line([0, 0.05, 0], [0, 0.25, 0]);
  },
  nav(s) {
    s.box(0, 0, 0, 0.6, 0.8, 0.6);
    s.grid(-1.05, 0, 0, 1.4, 0.5, 4, 1, "z").grid(1.05, 0, 0, 1.4, 0.5, 4, 1, "z");
    s.line([-0.3, 0, 0], [-0.35, 0, 0]).line([0.3, 0, 0], [0.35, 0, 0]);
    for (const [x, y] of [[-0.15, -0.2], [0.15, -0.2], [-0.15, 0.2], [0.15, 0.2]]) s.ring(x, y, 0.32, 0.09, "z", 8);
  },
  eo(s) {
    s.box(0, 0, 0, 0.6, 0.6, 1.0).tube(0, -0.45, 0.2, 0.18, 0.3, "y");
    s.grid(0.95, 0, 0, 1.2, 0.6, 3, 1, "z").line([0.3, 0, 0], [0.35, 0, 0]);
  },
  sar(s) {
    s.box(0, 0.3, 0, 0.5, 0.5, 0.5).grid(0, 0, 0, 2.4, 0.5, 8, 1, "y");
    s.grid(0, 0.8, 0, 1.0, 0.4, 3, 1, "z").line([0, 0.55, 0], [0, 0.6, 0]);
  },
  radar(s) {
    s.box(0, -0.3, 0, 0.6, 0.6, 0.6).dish(0, 0.1, 0, 0.9, "y");
    s.grid(-1.0, -0.3, 0, 0.9, 0.4, 3, 1, "z").grid(1.0, -0.3, 0, 0.9, 0.4, 3, 1, "z");
  },
  surveillance(s) {
    s.box(0, 0, 0, 0.7, 0.7, 0.7).tube(0, -0.6, 0, 0.2, 0.6, "y", 10).ring(0, -0.9, 0, 0.2, "y", 10);
    s.grid(-1.05, 0, 0, 1.4, 0.5, 4, 1, "z").grid(1.05, 0, 0, 1.4, 0.5, 4, 1, "z");
  },
  relay(s) {
    s.box(0, 0, 0, 0.6, 0.6, 0.6).dish(-0.45, 0.45, 0, 0.45, "y").dish(0.45, 0.45, 0, 0.45, "y");
    s.grid(0, 0, 1.0, 0.5, 1.2, 1, 4, "y").grid(0, 0, -1.0, 0.5, 1.2, 1, 4, "y");
  },
  weather(s) {
    s.tube(0, 0, 0, 0.4, 0.9, "y", 12).dish(0, 0.45, 0, 0.25, "y");
    s.grid(0, 0, 1.1, 0.6, 1.3, 1, 4, "y").line([0, 0, 0.4], [0, 0, 0.45]);
  },
  spaceplane(s) {
    const body = [[1.2, 0, 0], [0.8, 0.12, 0.15], [-1.0, 0.15, 0.2], [-1.1, 0, 0], [-1.0, 0.15, -0.2], [0.8, 0.12, -0.15]];
    s.loop(body).line([1.2, 0, 0], [-1.1, 0, 0]);
    s.loop([[0.4, 0, 0.15], [-0.9, 0, 0.85], [-1.0, 0, 0.2]]).loop([[0.4, 0, -0.15], [-0.9, 0, -0.85], [-1.0, 0, -0.2]]);
    s.loop([[-0.6, 0.15, 0], [-1.05, 0.6, 0], [-1.1, 0.15, 0]]);
  },
  classified(s) {
    s.box(0, 0, 0, 1.0, 1.0, 1.0);
  },
};

// The label of each model's class; models not listed draw as comms and read "SPACECRAFT".
const SAT_CLASSES = {
  station: "CREWED STATION", tiangong: "CREWED STATION",
  telescope: "SPACE TELESCOPE", jwst: "SPACE TELESCOPE",
  comms: "COMMUNICATIONS", "comms-small": "COMMUNICATIONS",
  flatpanel: "BROADBAND CONSTELLATION",
  phone: "DIRECT-TO-PHONE",
  nav: "NAVIGATION",
  eo: "EARTH OBSERVATION",
  sar: "RADAR IMAGING",
  radar: "MILITARY SURVEILLANCE",
  surveillance: "MISSILE WARNING",
  relay: "DATA RELAY",
  weather: "WEATHER",
  spaceplane: "SPACEPLANE",
  classified: "CLASSIFIED · DETAILS WITHHELD",
};

function earthCraftModel(model) {
  const key = String(model ?? "").toLowerCase();
  return Object.prototype.hasOwnProperty.call(SAT_CLASSES, key) ? key : "comms";
}

// The class label of a model, or null for a model not listed.
function earthCraftClass(model) {
  const key = String(model ?? "").toLowerCase();
  return Object.prototype.hasOwnProperty.call(SAT_CLASSES, key) ? SAT_CLASSES[key] : null;
}

// The segments of the question mark on the classified drawing's front face (z = 0.5).
function earthQuestionMark(s) {
  const z = 0.501;
  const arc = [];
  for (let i = 0; i <= 8; i++) {
    const a = Math.PI * 1.05 - (Math.PI * 1.45 * i) / 8;
    arc.push([0.17 * Math.cos(a), 0.17 + 0.15 * Math.sin(a), z]);
  }
  for (let i = 0; i < arc.length - 1; i++) s.line(arc[i], arc[i + 1]);
  s.line(arc[arc.length - 1], [0, -0.05, z]).line([0, -0.05, z], [0, -0.14, z]);
  s.line([-0.025, -0.25, z], [0.025, -0.25, z]).line([0, -0.225, z], [0, -0.275, z]);
}

// A line drawing of a spacecraft model, about one unit across (stations and flat panels two
// thirds of that), in the given colour; the classified one is a dashed amber box with a question
// mark on its face. Unknown models draw as comms.
function earthCraftDrawing(model, colour) {
  const key = earthCraftModel(model);
  const sketch = new EarthSketch();
  EARTH_DRAWINGS[key](sketch);
  const geometry = new THREE.BufferGeometry();
  geometry.setAttribute("position", new THREE.Float32BufferAttribute(sketch.points, 3));
  geometry.computeBoundingBox();
  const size = new THREE.Vector3();
  geometry.boundingBox.getSize(size);
  const centre = new THREE.Vector3();
  geometry.boundingBox.getCenter(centre);
  const across = Math.max(size.x, size.y, size.z) || 1;
  const target = key === "station" || key === "tiangong" || key === "flatpanel" ? 2 / 3 : 1;
  geometry.translate(-centre.x, -centre.y, -centre.z);
  geometry.scale(target / across, target / across, target / across);
  const classified = key === "classified";
  const ink = classified ? EARTH_CRAFT_AMBER : colour || EARTH_CRAFT_BLUE;
  const material = classified
    ? new THREE.LineDashedMaterial({ color: ink, dashSize: 0.08, gapSize: 0.05, transparent: true })
    : new THREE.LineBasicMaterial({ color: ink, transparent: true });
  const drawing = new THREE.LineSegments(geometry, material);
  if (classified) {
    drawing.computeLineDistances();
    const mark = new EarthSketch();
    earthQuestionMark(mark);
    const markGeometry = new THREE.BufferGeometry();
    markGeometry.setAttribute("position", new THREE.Float32BufferAttribute(mark.points, 3));
    markGeometry.scale(target / across, target / across, target / across);
    drawing.add(new THREE.LineSegments(markGeometry, new THREE.LineBasicMaterial({ color: ink, transparent: true })));
  }
  drawing.userData.model = key;
  return drawing;
}

// ---- orbit geometry ------------------------------------------------------------------------

// A point of an entry's orbit: the circle at its compressed height through the direction of its
// longitude on the equator, tilted by its inclination; `phase` 0..1 goes once round, 0 at the
// entry's longitude. A world-space Vector3, or null when the orbit is not drawn.
function earthOrbitPoint(earth, entry, phase) {
  const radius = earthOrbitRadius(earth.R, entry && entry.alt);
  if (radius === null) return null;
  const lon = earthCraftNumber(entry.lon, 0);
  const start = earth.dir(0, lon).clone();
  const east = earth.dir(0, lon + 90).clone();
  const north = new THREE.Vector3(0, 1, 0);
  const tilt = THREE.MathUtils.degToRad(earthCraftNumber(entry.inc, 0));
  const across = east.multiplyScalar(Math.cos(tilt)).add(north.multiplyScalar(Math.sin(tilt)));
  const angle = 2 * Math.PI * earthCraftNumber(phase, 0);
  return start.multiplyScalar(Math.cos(angle)).add(across.multiplyScalar(Math.sin(angle))).multiplyScalar(radius);
}

// The closed line of an entry's orbit, in the colour and at the opacity given.
function earthOrbitLine(earth, entry, colour, opacity) {
  const points = [];
  for (let i = 0; i < EARTH_ORBIT_SAMPLES; i++) points.push(earthOrbitPoint(earth, entry, i / EARTH_ORBIT_SAMPLES));
  const geometry = new THREE.BufferGeometry().setFromPoints(points);
  const material = new THREE.LineBasicMaterial({ color: colour, transparent: true, opacity, depthWrite: false });
  return new THREE.LineLoop(geometry, material);
}

// An entry's inclination in degrees as text, to one decimal.
function earthIncText(entry) {
  return String(Math.round(earthCraftNumber(entry && entry.inc, 0) * 10) / 10);
}

function earthIsRegime(entry) {
  return Boolean(entry) && entry.k === "orbit";
}

// The hover card of a spacecraft or regime of the orbital layer.
function earthCraftCard(entry) {
  const cls = earthIsRegime(entry) ? "ORBITAL REGIME" : earthCraftClass(entry.m) || "SPACECRAFT";
  const lines = [
    { text: String(entry.n ?? ""), strong: true },
    { text: cls, colour: String(entry.m ?? "").toLowerCase() === "classified" ? EARTH_CRAFT_AMBER : undefined },
    { text: earthHeightText(entry.alt) + " · INCLINED " + earthIncText(entry) + "°" },
  ];
  if (entry.why) lines.push({ text: String(entry.why) });
  return lines;
}

// The stake line of the inspector: the country and the first three operators, each once.
function earthStakeText(entry) {
  const names = [];
  const add = (name) => {
    const text = String(name ?? "").trim();
    if (text && !names.some((known) => known.toLowerCase() === text.toLowerCase())) names.push(text);
  };
  add(entry.c);
  let operators = 0;
  for (const row of Array.isArray(entry.s) ? entry.s : []) {
    if (operators >= 3) break;
    const name = Array.isArray(row) ? row[0] : row;
    const before = names.length;
    add(name);
    if (names.length > before) operators++;
  }
  return names.length ? "STAKE: " + names.join(" · ") : "";
}

// The inspector's texts for an entry, in order (class is amber for classified).
function earthInspectorTexts(entry) {
  const regime = earthIsRegime(entry);
  const classified = !regime && String(entry.m ?? "").toLowerCase() === "classified";
  const count = earthCraftNumber(entry.cnt, 1);
  return {
    name: String(entry.n ?? ""),
    cls: regime ? "ORBITAL REGIME" : earthCraftClass(entry.m) || "SPACECRAFT",
    classified,
    height: earthHeightText(entry.alt) + " up · inclined " + earthIncText(entry) + "°" + (count > 1 ? " · constellation" : ""),
    why: String(entry.why ?? ""),
    stake: earthStakeText(entry),
    action: entry.id !== undefined && entry.id !== null && entry.id !== "" ? "SELECT IN THE GRAPH ›" : "NOT IN THE NEWS YET",
  };
}

// Renderers of inspector cards alive now (each frees its own on close).
let earthInspectorViews = 0;

// The inspector card: the spacecraft's drawing turning slowly over a small polar grid in its own
// 3D view (460 × 300), and its texts. close() frees the view and the card.
function earthInspector(overlay, entry, onClose) {
  const texts = earthInspectorTexts(entry);
  const card = el("div", "earth-inspector");
  card.addEventListener("pointerdown", (event) => event.stopPropagation());
  card.addEventListener("click", (event) => event.stopPropagation());
  const close = el("button", "earth-inspector-close", "✕");
  close.type = "button";
  const stage = el("div", "earth-inspector-stage");
  const body = el("div", "earth-inspector-text");
  body.append(el("b", "earth-inspector-name", texts.name));
  const cls = el("div", "earth-inspector-class", texts.cls);
  if (texts.classified) cls.classList.add("amber");
  body.append(cls, el("div", "earth-inspector-height", texts.height));
  if (texts.why) body.append(el("div", "earth-inspector-why", texts.why));
  if (texts.stake) body.append(el("div", "earth-inspector-stake", texts.stake));
  const action = el(entry.id !== undefined && entry.id !== null && entry.id !== "" ? "button" : "div", "earth-inspector-action", texts.action);
  if (action.tagName === "BUTTON") {
    action.type = "button";
    action.addEventListener("click", () => select(entry.id));
  }
  body.append(action);
  card.append(close, stage, body);
  overlay.appendChild(card);

  const renderer = new THREE.WebGLRenderer({ antialias: true, alpha: true });
  earthInspectorViews++;
  renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 1.25));
  renderer.setSize(460, 300, false);
  renderer.domElement.className = "earth-inspector-canvas";
  stage.appendChild(renderer.domElement);
  const scene = new THREE.Scene();
  const camera = new THREE.PerspectiveCamera(40, 460 / 300, 0.01, 50);
  camera.position.set(0, 0.7, 2.1);
  camera.lookAt(0, -0.05, 0);
  const grid = new THREE.PolarGridHelper(0.9, 12, 4, 48, accentHex(), accentHex());
  grid.material.transparent = true;
  grid.material.opacity = 0.25;
  grid.position.y = -0.55;
  scene.add(grid);
  const drawing = earthIsRegime(entry)
    ? new THREE.LineSegments(new THREE.EdgesGeometry(new THREE.OctahedronGeometry(0.4)),
      new THREE.LineBasicMaterial({ color: EARTH_CRAFT_BLUE, transparent: true }))
    : earthCraftDrawing(entry.m, EARTH_CRAFT_BLUE);
  drawing.scale.setScalar(1.1);
  scene.add(drawing);

  let open = true;
  const inspector = {
    entry,
    card,
    texts,
    frame(dt) {
      if (!open) return;
      drawing.rotation.y += dt * 0.35;
      drawing.rotation.x = 0.25 * Math.sin(drawing.rotation.y * 0.7);
      renderer.render(scene, camera);
    },
    close() {
      if (!open) return;
      open = false;
      disposeObject(grid);
      disposeObject(drawing);
      renderer.dispose();
      renderer.forceContextLoss();
      renderer.domElement.remove();
      earthInspectorViews--;
      card.remove();
      if (onClose) onClose();
    },
  };
  close.addEventListener("click", () => inspector.close());
  inspector.frame(0);
  return inspector;
}

// ---- the orbital layer -------------------------------------------------------------------------

// The orbital layer and the inspector of one Earth panel (see the `earth` object in 40-earth.js).
function earthOrbits(earth) {
  let on = false;
  let group = null; // orbit lines, drawings and labels while the layer is on
  let crafts = []; // { entry, drawing, base, laps, key }
  let regimes = []; // { entry, line }
  let lines = []; // every orbit line with its own opacity: { line, opacity, entry }
  let removers = [];
  let involved = null; // Set of normalised names, or null
  let inspector = null;

  const keysOf = (entry) => {
    const keys = [earth.norm(entry.n)];
    for (const alias of Array.isArray(entry.a) ? entry.a : []) keys.push(earth.norm(alias));
    return keys.filter(Boolean);
  };
  const isInvolved = (entry) => involved !== null && keysOf(entry).some((key) => involved.has(key));

  const teardown = () => {
    for (const remove of removers) remove();
    removers = [];
    if (group) disposeObject(group);
    group = null;
    crafts = [];
    regimes = [];
    lines = [];
  };

  const inspect = (entry) => {
    if (inspector) inspector.close();
    inspector = earthInspector(earth.overlay, entry, () => {
      inspector = null;
    });
  };

  const build = () => {
    teardown();
    group = new THREE.Group();
    group.name = "earth-orbits";
    const accent = accentHex();
    let labelNumber = 0;
    for (const entry of earth.spacecraft()) {
      if (!entry || typeof entry !== "object") continue;
      const radius = earthOrbitRadius(earth.R, entry.alt);
      if (radius === null) continue;
      const regime = earthIsRegime(entry);
      const line = earthOrbitLine(earth, entry, accent, regime ? 0.09 : 0.03);
      line.userData.entry = entry;
      group.add(line);
      lines.push({ line, opacity: regime ? 0.09 : 0.03, entry });
      const card = () => earthCraftCard(entry);
      if (regime) {
        const sample = (12 + 37 * labelNumber++) % EARTH_ORBIT_SAMPLES;
        const at = earthOrbitPoint(earth, entry, sample / EARTH_ORBIT_SAMPLES);
        const label = earth.label(String(entry.n ?? "").toUpperCase() + " · " + earthHeightText(entry.alt), accent, "earth-orbit-label");
        label.position.copy(at);
        group.add(label);
        regimes.push({ entry, line, label });
        removers.push(earth.hit({ position: () => label.getWorldPosition(new THREE.Vector3()), kind: "other", owner: "orbit",
          card, hint: "CLICK: INSPECT IT", action: () => inspect(entry) }));
        continue;
      }
      const count = Math.max(1, Math.min(10, Math.floor(earthCraftNumber(entry.cnt, 1))));
      const compression = radius / earth.R;
      const laps = 0.00025 + 0.0006 / compression;
      const base = (earthCraftNumber(entry.lon, 0) / 360 + 1) % 1;
      for (let i = 0; i < count; i++) {
        const drawing = earthCraftDrawing(entry.m);
        drawing.userData.entry = entry;
        group.add(drawing);
        const craft = { entry, drawing, offset: i / count, laps, spin: 0.3 + ((base * 7 + i * 0.37) % 1) * 0.5 };
        crafts.push(craft);
        removers.push(earth.hit({ position: () => drawing.getWorldPosition(new THREE.Vector3()), kind: "craft", owner: "orbit",
          card, hint: "CLICK: INSPECT IT", action: () => inspect(entry), craft: true }));
      }
    }
    earth.lines.add(group);
    place();
  };

  // Positions, sizes and fading of the drawings from the spacecraft clock and the zoom.
  const place = () => {
    if (!group) return;
    const clock = earthCraftNumber(earth.craftClock(), 0);
    const ticks = clock * 60;
    const zoom = clamp(earthCraftNumber(earth.zoom(), 1), 0.08, 1);
    for (const craft of crafts) {
      const phase = (craft.offset + ticks * craft.laps) % 1;
      const at = earthOrbitPoint(earth, craft.entry, phase);
      if (at) craft.drawing.position.copy(at);
      const grow = involved !== null && isInvolved(craft.entry) ? 1.8 : 1;
      craft.drawing.scale.setScalar(earth.R * 0.05 * (0.35 + 0.65 * zoom) * grow);
      craft.drawing.rotation.set(clock * craft.spin * 0.4, clock * craft.spin, clock * 0.1);
      const fade = involved !== null && !isInvolved(craft.entry) ? 0.25 : 1;
      craft.drawing.traverse((object) => {
        if (object.material) object.material.opacity = 0.9 * fade;
      });
    }
    for (const { line, opacity, entry } of lines) {
      line.material.opacity = opacity * (involved !== null && !isInvolved(entry) ? 0.25 : 1);
    }
  };

  const orbits = {
    setOn(value) {
      const next = Boolean(value);
      if (next === on) return;
      on = next;
      if (on) build();
      else teardown();
    },
    involve(names) {
      involved = names ? new Set([...names].map((name) => earth.norm(name))) : null;
      place();
    },
    frame(dt) {
      if (group) place();
      if (inspector) inspector.frame(earthCraftNumber(dt, 0));
    },
    rebuild() {
      if (on) build();
    },
    dispose() {
      teardown();
      if (inspector) inspector.close();
    },
    // For tests and the shell: what the layer holds now.
    state() {
      return {
        on,
        orbits: lines.map(({ entry }) => String(entry.n ?? "")),
        crafts: crafts.length,
        regimes: regimes.map(({ label }) => label.element.textContent),
        inspector: inspector ? { ...inspector.texts } : null,
        views: earthInspectorViews,
        involved: crafts.filter((craft) => isInvolved(craft.entry)).map((craft) => String(craft.entry.n ?? "")),
      };
    },
    // Where the drawings of the named entry are: latitude, longitude and distance from the centre.
    where(name) {
      return crafts.filter((craft) => String(craft.entry.n ?? "") === name).map((craft) => {
        const at = craft.drawing.getWorldPosition(new THREE.Vector3());
        return { ...earth.latLon(at), distance: at.length() };
      });
    },
    // Where on the page a drawing of the named entry is, facing the camera and well inside the
    // panel (the one nearest the panel's middle), or null.
    screenSpot(name) {
      const camera = earth.view.camera;
      const canvas = earth.view.renderer.domElement;
      const rect = canvas.getBoundingClientRect();
      const eye = camera.position.clone().normalize();
      let best = null;
      for (const craft of crafts) {
        if (String(craft.entry.n ?? "") !== name) continue;
        const at = craft.drawing.getWorldPosition(new THREE.Vector3());
        if (at.clone().normalize().dot(eye) < 0.3) continue;
        const p = at.clone().project(camera);
        const x = rect.left + ((p.x + 1) / 2) * rect.width;
        const y = rect.top + ((1 - p.y) / 2) * rect.height;
        if (x < rect.left + 30 || x > rect.right - 30 || y < rect.top + 30 || y > rect.bottom - 30) continue;
        const off = Math.hypot(x - (rect.left + rect.width / 2), y - (rect.top + rect.height / 2));
        if (!best || off < best.off) best = { x, y, off };
      }
      return best ? { x: best.x, y: best.y } : null;
    },
    inspect,
    closeInspector() {
      if (inspector) inspector.close();
    },
  };
  hq.earthOrbits = orbits;
  return orbits;
}

// Pure helpers of this file, for the browser tests.
hq.earthCraft = {
  radius: earthOrbitRadius,
  height: earthHeightText,
  classOf: earthCraftClass,
  inspectorTexts: earthInspectorTexts,
  drawing(model, colour) {
    const drawing = earthCraftDrawing(model, colour);
    const box = new THREE.Box3().setFromObject(drawing);
    const size = new THREE.Vector3();
    box.getSize(size);
    const out = { model: drawing.userData.model, across: Math.max(size.x, size.y, size.z),
      colour: "#" + drawing.material.color.getHexString(), dashed: Boolean(drawing.material.isLineDashedMaterial) };
    disposeObject(drawing);
    return out;
  },
};
