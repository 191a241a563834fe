// The graph view: the knowledge graph as a glowing cloud of points joined by faint links, laid
// out by a force simulation in which each kind of node keeps to its own region, watched by a
// camera that flies slowly through the heaviest nodes. The node ahead of the camera is named
// and its links lit; the heaviest nodes carry labels; a click opens what was clicked; the
// selection shows as bright links with pulses running along them.
//
// Every text that comes from a document reaches the page through textContent only.

const GRAPH_LAYOUT_STEPS = 320;
const GRAPH_REBUILD_STEP = 260; // a rebuild lets the layout run its last 60 steps
const GRAPH_RELAX_STEPS = 180; // steps granted when a selection is cleared
const GRAPH_FOCUS_LINKS = 600;
const GRAPH_SELECTION_LINKS = 64;
const GRAPH_SELECTION_LABELS = 9;
const GRAPH_LABEL_COUNTS = { none: 0, some: 26, many: 70 };
const GRAPH_LINK_SHARES = { all: 1, main: 0.35, strong: 0.15 };
const GRAPH_LINK_OPACITY = 0.42;
const GRAPH_LINK_OPACITY_SELECTED = 0.14;
const GRAPH_FRESH_SECONDS = 864000; // ten days from full colour to 30%
const GRAPH_HISTORICAL = "#8a7a5a";
const GRAPH_TINTS = { entity: "#b8c7d1", factor: "#e8d2b0", pattern: "#d9c8ff" };
const GRAPH_LABEL_INK = { entity: "#c9d8e2", factor: "#f0dcb8", pattern: "#e2d4ff" };
const GRAPH_TINT_SHARE = 0.42;
const GRAPH_START = [0, 140, 420];
const GRAPH_ARTICLE_HINT = "Open the article";
const GRAPH_CARD_HINT = "What it is, and the events expressing it";

// A point is a soft glow with a bright core, turning white while it flashes. Its size on
// screen shrinks with distance and is capped; points very near the camera fade out so they do
// not cover the view as it flies through them.
const GRAPH_POINT_VERTEX = `
attribute vec3 tint;
attribute float size;
attribute float flash;
uniform float scale;
varying vec3 vTint;
varying float vFlash;
varying float vFade;
void main() {
  vec4 mv = modelViewMatrix * vec4(position, 1.0);
  float dist = max(0.001, -mv.z);
  gl_PointSize = min(42.0, size * (1.0 + 2.5 * flash) * scale / dist);
  vFade = clamp((dist - 8.0) / 37.0, 0.0, 1.0);
  vTint = tint;
  vFlash = flash;
  gl_Position = projectionMatrix * mv;
}`;

const GRAPH_POINT_FRAGMENT = `
varying vec3 vTint;
varying float vFlash;
varying float vFade;
void main() {
  float r = length(gl_PointCoord - vec2(0.5)) * 2.0;
  if (r > 1.0) discard;
  float halo = pow(1.0 - r, 2.2);
  float core = 1.0 - smoothstep(0.0, 0.32, r);
  vec3 colour = vTint * (0.85 * halo + 1.6 * core) + vec3(1.0) * vFlash * (0.6 * core + 0.25 * halo);
  gl_FragColor = vec4(colour, vFade);
}`;

// The least room, in pixels, between a label and the panel's edge.
const GRAPH_LABEL_MARGIN = 4;

function graphNumber(value, fallback = 0) {
  const n = Number(value);
  return Number.isFinite(n) ? n : fallback;
}

function graphText(value) {
  return value === undefined || value === null ? "" : String(value);
}

function graphClamp(x, lo, hi) {
  return Math.min(hi, Math.max(lo, x));
}

// A title longer than 46 characters is cut to its first 44 and an ellipsis.
function graphShortTitle(title) {
  const chars = Array.from(graphText(title));
  return chars.length > 46 ? chars.slice(0, 44).join("") + "…" : chars.join("");
}

function graphRandom(lo, hi) {
  return lo + Math.random() * (hi - lo);
}

// Eases a value by the share of its remaining distance that a rate covers in `seconds`.
function graphEase(rate, seconds, calm) {
  return 1 - Math.exp(-seconds * rate * calm);
}

function graphIsEvent(node) {
  return node.k === "event";
}

function graphIsHistorical(node) {
  return node.k === "event" && node.s === "historical";
}

function graphIsCurrent(node) {
  return node.k === "event" && node.s !== "historical";
}

// One node of a document, with only the keys the view reads, as the view's own values.
function graphNodeOf(raw) {
  if (!raw || typeof raw !== "object") return null;
  if (raw.id === undefined || raw.id === null || raw.id === "") return null;
  const node = {
    key: String(raw.id),
    id: raw.id,
    k: graphText(raw.k),
    s: graphText(raw.s),
    t: graphText(raw.t),
    d: graphText(raw.d),
    w: graphNumber(raw.w),
    c: graphNumber(raw.c),
    y: raw.y === undefined || raw.y === null || !Number.isFinite(Number(raw.y)) ? null : Number(raw.y),
  };
  return node;
}

// The anchor a node's region gives it; the layout pulls the node towards it.
function graphAnchor(node) {
  if (node.k === "pattern") return [graphRandom(-75, 75), graphRandom(-40, 40), graphRandom(-75, 75)];
  if (node.k === "factor") return [graphRandom(-55, 55), graphRandom(-35, 35), graphRandom(-55, 55)];
  if (node.k === "entity") {
    const angle = Math.random() * Math.PI * 2;
    const radius = graphRandom(90, 125);
    return [Math.cos(angle) * radius, graphRandom(-35, 35), Math.sin(angle) * radius];
  }
  if (graphIsHistorical(node)) {
    const angle = Math.random() * Math.PI * 2;
    const radius = graphRandom(70, 140);
    return [Math.cos(angle) * radius, -95 + graphRandom(-10, 10), Math.sin(angle) * radius];
  }
  let place = SPHERES.indexOf(node.d);
  if (place < 0) place = Math.floor(Math.random() * SPHERES.length);
  const angle = ((place + Math.random() * 0.8) / SPHERES.length) * Math.PI * 2;
  const radius = graphRandom(165, 210);
  return [Math.cos(angle) * radius, graphRandom(-30, 30), Math.sin(angle) * radius];
}

// The label line under the focus node's title: what it is, its weight and its link count.
function graphFocusLine(node, links) {
  let kind;
  if (graphIsHistorical(node)) kind = "HISTORY " + (node.y === null ? "" : String(Math.floor(node.y)));
  else if (graphIsCurrent(node)) kind = node.d ? node.d.toUpperCase() : "EVENT";
  else kind = node.k.toUpperCase();
  return kind + " · WEIGHT " + node.w.toFixed(2) + " · " + links + " LINKS";
}

// The pointer's parallax offset (−0.5..0.5 each way), kept by the page's pointer handling.
function graphParallax() {
  const source = typeof pointer === "object" && pointer ? pointer : null;
  return { px: source ? graphNumber(source.px) : 0, py: source ? graphNumber(source.py) : 0 };
}

function graphRelationText(relation) {
  const text = graphText(relation).replace(/_/g, " ").trim().toUpperCase();
  return text || "LINKED";
}

class GraphPanel {
  constructor(ctx) {
    this.ctx = ctx;
    this.accent = accentHex();
    this.view = new View(ctx.body, { background: 0x02050a, glowBase: 0.75 });
    this.camera = this.view.camera;
    this.view.afterLabels = () => this.fitLabels();
    this.camera.position.set(...GRAPH_START);
    this.look = new THREE.Vector3(0, 0, 0);
    this.camera.lookAt(this.look);
    this.root = new THREE.Group();
    this.view.scene.add(this.root);
    this.time = 0;

    // The graph of the last build.
    this.nodes = [];
    this.edges = [];
    this.byKey = new Map();
    this.pos = new Float32Array(0);
    this.vel = new Float32Array(0);
    this.force = new Float32Array(0);
    this.anchor = new Float32Array(0);
    this.flashes = new Float32Array(0);
    this.step = GRAPH_LAYOUT_STEPS;
    this.built = false;
    this.document = null;
    this.extra = null; // the selection's nodes and edges, merged into every build while shown
    this.positionsDirty = false;
    this.flashDirty = false;

    // Scene objects remade per build (points, links) or kept for the view's life (the rest).
    this.points = null;
    this.links = null;
    this.linkOrder = []; // edge indices in the order of the link buffer (strongest first)
    this.pointMaterial = new THREE.ShaderMaterial({
      uniforms: { scale: { value: 100 } },
      vertexShader: GRAPH_POINT_VERTEX,
      fragmentShader: GRAPH_POINT_FRAGMENT,
      transparent: true,
      depthWrite: false,
      blending: THREE.AdditiveBlending,
    });
    this.linkMaterial = new THREE.LineBasicMaterial({
      vertexColors: true, transparent: true, opacity: GRAPH_LINK_OPACITY,
      depthWrite: false, blending: THREE.AdditiveBlending,
    });
    this.focusLines = this.makeLines(GRAPH_FOCUS_LINKS, new THREE.LineBasicMaterial({
      color: new THREE.Color(this.accent), transparent: true, opacity: 0.9, depthWrite: false, blending: THREE.AdditiveBlending,
    }));
    this.selectionLines = this.makeLines(GRAPH_SELECTION_LINKS, new THREE.LineBasicMaterial({
      vertexColors: true, transparent: true, opacity: 0.95, depthWrite: false, blending: THREE.AdditiveBlending,
    }));
    this.pulses = this.makePulses();
    this.dust = this.makeDust();
    this.grid = null;
    this.makeGrid();

    // Labels: the heaviest nodes', the focus node's and the selection's.
    this.labelGroup = new THREE.Group();
    this.root.add(this.labelGroup);
    this.labels = []; // { object, index, fresh }
    this.labelKind = null;
    this.focusLabel = this.makeLabel("graph-label graph-focus");
    this.focusLabel.object.visible = false;
    this.root.add(this.focusLabel.object);
    this.selectionLabels = [];
    for (let i = 0; i < GRAPH_SELECTION_LABELS; i++) {
      const label = this.makeLabel("graph-label graph-linked");
      label.object.visible = false;
      this.root.add(label.object);
      this.selectionLabels.push(label);
    }

    // Camera and focus.
    this.route = null; // { curve, length, points }
    this.routeU = 0;
    this.routeAge = 0;
    this.centre = new THREE.Vector3();
    this.centreAge = Infinity;
    this.orbitAngle = Math.atan2(GRAPH_START[2], GRAPH_START[0]);
    this.bob = 0;
    this.circleAngle = 0;
    this.focus = -1;
    this.focusAge = Infinity;
    this.focusHeld = 0; // seconds the featured focus stays
    this.focusLinks = 0;

    // Selection as drawn: { centre: index, links: [{ index, rel, lw, r }] }.
    this.shown = null;

    this.colours = null; // THREE.Color per node
    this.fresh = null; // freshness per node
    this.linksSetting = null;

    this.pointerDown = null;
    this.bindPointer();
    this.setSub("ASSEMBLING");
  }

  setSub(text) {
    this.ctx.setSub(text);
  }

  // ---- objects made once ------------------------------------------------------------------

  makeLines(capacity, material) {
    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute("position", new THREE.BufferAttribute(new Float32Array(capacity * 6), 3));
    if (material.vertexColors) geometry.setAttribute("color", new THREE.BufferAttribute(new Float32Array(capacity * 6), 3));
    geometry.setDrawRange(0, 0);
    const lines = new THREE.LineSegments(geometry, material);
    lines.frustumCulled = false;
    lines.visible = false;
    this.root.add(lines);
    return lines;
  }

  makePulses() {
    const geometry = new THREE.BufferGeometry();
    const n = GRAPH_SELECTION_LINKS;
    geometry.setAttribute("position", new THREE.BufferAttribute(new Float32Array(n * 3), 3));
    geometry.setAttribute("tint", new THREE.BufferAttribute(new Float32Array(n * 3), 3));
    geometry.setAttribute("size", new THREE.BufferAttribute(new Float32Array(n), 1));
    geometry.setAttribute("flash", new THREE.BufferAttribute(new Float32Array(n), 1));
    geometry.setDrawRange(0, 0);
    const points = new THREE.Points(geometry, this.pointMaterial);
    points.frustumCulled = false;
    points.visible = false;
    this.root.add(points);
    return points;
  }

  makeDust() {
    const n = 2500;
    const positions = new Float32Array(n * 3);
    for (let i = 0; i < n; i++) {
      // Uniform in a ball of radius 900, squashed to 0.6 of its height.
      const r = 900 * Math.cbrt(Math.random());
      const u = Math.random() * 2 - 1;
      const a = Math.random() * Math.PI * 2;
      const s = Math.sqrt(1 - u * u);
      positions[i * 3] = r * s * Math.cos(a);
      positions[i * 3 + 1] = r * u * 0.6;
      positions[i * 3 + 2] = r * s * Math.sin(a);
    }
    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute("position", new THREE.BufferAttribute(positions, 3));
    const material = softPointsMaterial({
      size: 1.6, color: new THREE.Color(this.accent), transparent: true, opacity: 0.35, depthWrite: false,
    });
    const dust = new THREE.Points(geometry, material);
    this.view.scene.add(dust);
    return dust;
  }

  // The floor grid carries the accent in its vertex colours, so a new accent makes a new grid.
  makeGrid() {
    const angle = this.grid ? this.grid.rotation.y : 0;
    if (this.grid) disposeObject(this.grid);
    const colour = new THREE.Color(this.accent);
    const grid = new THREE.PolarGridHelper(420, 24, 12, 96, colour, colour);
    grid.material.transparent = true;
    grid.material.opacity = 0.09;
    grid.material.depthWrite = false;
    grid.position.y = -160;
    grid.rotation.y = angle;
    grid.visible = setting("grid") !== false;
    this.view.scene.add(grid);
    this.grid = grid;
  }

  makeLabel(className) {
    const element = el("div", className);
    const title = el("div", "graph-label-title");
    const line = el("div", "graph-label-line");
    element.append(title, line);
    const object = new CSS2DObject(element);
    object.center.set(0.5, 1.25);
    // In the label layer from the start (hidden until drawn), so the layer holds exactly the
    // labels that exist, drawn yet or not.
    element.style.display = "none";
    this.view.labels.domElement.appendChild(element);
    const label = { object, element, title, line, index: -1, action: null };
    element.addEventListener("pointerdown", (e) => e.stopPropagation());
    element.addEventListener("click", (e) => {
      e.stopPropagation();
      if (label.action) label.action();
    });
    return label;
  }

  // ---- build --------------------------------------------------------------------------------

  build(document) {
    this.document = document && typeof document === "object" ? document : { nodes: [], edges: [] };
    const first = !this.built;
    this.built = true;
    const rawNodes = Array.isArray(this.document.nodes) ? this.document.nodes : [];
    const rawEdges = Array.isArray(this.document.edges) ? this.document.edges : [];

    const nodes = [];
    const byKey = new Map();
    const add = (raw) => {
      const node = graphNodeOf(raw);
      if (!node || byKey.has(node.key)) return null;
      node.index = nodes.length;
      node.edges = [];
      byKey.set(node.key, node.index);
      nodes.push(node);
      return node;
    };
    for (const raw of rawNodes) add(raw);
    const extraNew = [];
    if (this.extra) for (const raw of this.extra.nodes) { const node = add(raw); if (node) extraNew.push(node); }

    const edges = [];
    const pairs = new Set();
    const addEdge = (raw) => {
      if (!raw || typeof raw !== "object") return;
      const a = byKey.get(String(raw.a));
      const b = byKey.get(String(raw.b));
      if (a === undefined || b === undefined || a === b) return;
      const pair = a < b ? a + ":" + b : b + ":" + a;
      const edge = { a, b, r: graphText(raw.r), w: graphNumber(raw.w), index: edges.length };
      edges.push(edge);
      pairs.add(pair);
      return edge;
    };
    for (const raw of rawEdges) addEdge(raw);
    if (this.extra) {
      for (const raw of this.extra.edges) {
        const a = byKey.get(String(raw.a));
        const b = byKey.get(String(raw.b));
        if (a === undefined || b === undefined) continue;
        if (pairs.has(a < b ? a + ":" + b : b + ":" + a)) continue;
        addEdge(raw);
      }
    }
    for (const edge of edges) {
      nodes[edge.a].edges.push(edge.index);
      nodes[edge.b].edges.push(edge.index);
    }

    // Positions: survivors stay where they were, with their anchors; new nodes start near their
    // anchors and flash, except on the very first build.
    const n = nodes.length;
    const pos = new Float32Array(n * 3);
    const anchor = new Float32Array(n * 3);
    const flash = new Float32Array(n);
    // Nodes the selection brings in (other than the selected node itself) are placed below.
    const besideSelected = new Set(extraNew.filter((node) => node.key !== this.extra.key).map((node) => node.key));
    for (const node of nodes) {
      const i = node.index;
      const old = this.byKey.get(node.key);
      if (old !== undefined) {
        for (let k = 0; k < 3; k++) {
          pos[i * 3 + k] = this.pos[old * 3 + k];
          anchor[i * 3 + k] = this.anchor[old * 3 + k];
        }
        flash[i] = this.flashes[old];
      } else if (!besideSelected.has(node.key)) {
        const a = graphAnchor(node);
        for (let k = 0; k < 3; k++) {
          anchor[i * 3 + k] = a[k];
          pos[i * 3 + k] = a[k] + graphRandom(-15, 15);
        }
        flash[i] = first ? 0 : 1;
      }
    }
    // The selection's new neighbours are placed, and anchored, within 40 of the selected node.
    if (besideSelected.size) {
      const centre = byKey.get(this.extra.key);
      for (const node of extraNew) {
        if (!besideSelected.has(node.key) || this.byKey.has(node.key)) continue;
        const i = node.index;
        for (let k = 0; k < 3; k++) {
          const v = pos[centre * 3 + k] + graphRandom(-40, 40);
          anchor[i * 3 + k] = v;
          pos[i * 3 + k] = v;
        }
        flash[i] = first ? 0 : 1;
      }
    }

    const focusKey = this.focus >= 0 ? this.nodes[this.focus].key : null;
    this.nodes = nodes;
    this.edges = edges;
    this.byKey = byKey;
    this.pos = pos;
    this.anchor = anchor;
    this.flashes = flash;
    this.vel = new Float32Array(n * 3);
    this.force = new Float32Array(n * 3);
    this.step = first ? 0 : GRAPH_REBUILD_STEP;
    this.focus = focusKey !== null && byKey.has(focusKey) ? byKey.get(focusKey) : -1;
    if (this.focus < 0) this.focusHeld = 0;

    this.colourNodes();
    this.makeBuffers();
    this.makeLabels();
    this.resolveSelection();
    this.centreAge = Infinity;
    this.focusLabel.index = -1;
    // A new route through the new graph, joined where it passes nearest the camera.
    this.makeRoute();
    this.placeFocus();
    this.setSub(n + " NODES · " + edges.length + " LINKS");
    panelEmpty(this.ctx.body, n ? null : "The graph is empty: drovi-cli ingest brings the first events.");
  }

  // Node colours: a current event in its sphere's colour, faded with age; other kinds in pale
  // tints, so a vivid colour always means a current event.
  colourNodes() {
    const now = Date.now() / 1000;
    const accent = new THREE.Color(this.accent);
    this.colours = [];
    this.fresh = new Float32Array(this.nodes.length);
    for (const node of this.nodes) {
      let colour;
      let fresh = 1;
      if (graphIsCurrent(node)) {
        if (node.c > 0) fresh = graphClamp(1 - (now - node.c) / GRAPH_FRESH_SECONDS, 0.3, 1);
        colour = new THREE.Color(sphereColour(node.d)).multiplyScalar(fresh);
      } else if (graphIsHistorical(node)) {
        colour = new THREE.Color(GRAPH_HISTORICAL);
      } else if (Object.prototype.hasOwnProperty.call(GRAPH_TINTS, node.k)) {
        colour = new THREE.Color(GRAPH_TINTS[node.k]).multiplyScalar(GRAPH_TINT_SHARE);
      } else {
        colour = accent.clone().multiplyScalar(GRAPH_TINT_SHARE);
      }
      this.colours.push(colour);
      this.fresh[node.index] = fresh;
    }
  }

  // Buffers sized for this build; the ones they replace are freed.
  makeBuffers() {
    if (this.points) {
      this.root.remove(this.points);
      this.points.geometry.dispose();
      this.points = null;
    }
    if (this.links) {
      this.root.remove(this.links);
      this.links.geometry.dispose();
      this.links = null;
    }
    const n = this.nodes.length;
    if (n === 0) return;
    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute("position", new THREE.BufferAttribute(this.pos, 3).setUsage(THREE.DynamicDrawUsage));
    const tint = new Float32Array(n * 3);
    const size = new Float32Array(n);
    for (const node of this.nodes) {
      const i = node.index;
      const colour = this.colours[i];
      tint[i * 3] = colour.r;
      tint[i * 3 + 1] = colour.g;
      tint[i * 3 + 2] = colour.b;
      const w = Math.min(1.5, Math.max(0, node.w));
      size[i] = graphIsEvent(node) ? 5 + w * 9 : 4 + w * 5;
    }
    geometry.setAttribute("tint", new THREE.BufferAttribute(tint, 3));
    geometry.setAttribute("size", new THREE.BufferAttribute(size, 1));
    geometry.setAttribute("flash", new THREE.BufferAttribute(this.flashes, 1).setUsage(THREE.DynamicDrawUsage));
    this.points = new THREE.Points(geometry, this.pointMaterial);
    this.points.frustumCulled = false;
    this.root.add(this.points);

    // Links in rank order, so "strong" draws a prefix of the buffer.
    const m = this.edges.length;
    const score = (edge) => edge.w * Math.sqrt(Math.max(0.05, this.nodes[edge.a].w) * Math.max(0.05, this.nodes[edge.b].w));
    this.linkOrder = this.edges.map((edge) => edge.index);
    const scores = this.edges.map(score);
    this.linkOrder.sort((x, y) => scores[y] - scores[x] || x - y);
    if (m > 0) {
      const lineGeometry = new THREE.BufferGeometry();
      lineGeometry.setAttribute("position", new THREE.BufferAttribute(new Float32Array(m * 6), 3).setUsage(THREE.DynamicDrawUsage));
      lineGeometry.setAttribute("color", new THREE.BufferAttribute(new Float32Array(m * 6), 3));
      this.links = new THREE.LineSegments(lineGeometry, this.linkMaterial);
      this.links.frustumCulled = false;
      this.root.add(this.links);
    }
    this.linksSetting = null;
    this.colourLinks();
    this.positionsDirty = true;
    this.flashDirty = true;
  }

  // Link brightness by rank: the top share by the links setting fades from bright to faint;
  // the rest are barely there, or left out with "strong".
  colourLinks() {
    const choice = setting("links");
    this.linksSetting = choice;
    if (!this.links) return;
    const m = this.linkOrder.length;
    const share = Object.prototype.hasOwnProperty.call(GRAPH_LINK_SHARES, choice) ? GRAPH_LINK_SHARES[choice] : GRAPH_LINK_SHARES.main;
    const shown = Math.min(m, Math.max(1, Math.round(m * share)));
    const colour = this.links.geometry.getAttribute("color");
    const c = colour.array;
    for (let rank = 0; rank < m; rank++) {
      const edge = this.edges[this.linkOrder[rank]];
      const bright = rank < shown ? 0.035 + 0.13 * (1 - rank / shown) : 0.008;
      const ca = this.colours[edge.a];
      const cb = this.colours[edge.b];
      c[rank * 6] = ca.r * bright;
      c[rank * 6 + 1] = ca.g * bright;
      c[rank * 6 + 2] = ca.b * bright;
      c[rank * 6 + 3] = cb.r * bright;
      c[rank * 6 + 4] = cb.g * bright;
      c[rank * 6 + 5] = cb.b * bright;
    }
    colour.needsUpdate = true;
    this.links.geometry.setDrawRange(0, (choice === "strong" ? shown : m) * 2);
  }

  // Recolours after the accent changed (nodes of unknown kinds, dust, grid, focus lines).
  recolour() {
    this.accent = accentHex();
    this.dust.material.color.set(this.accent);
    this.focusLines.material.color.set(this.accent);
    this.makeGrid();
    if (!this.nodes.length) return;
    this.colourNodes();
    const tint = this.points.geometry.getAttribute("tint");
    for (let i = 0; i < this.nodes.length; i++) {
      tint.array[i * 3] = this.colours[i].r;
      tint.array[i * 3 + 1] = this.colours[i].g;
      tint.array[i * 3 + 2] = this.colours[i].b;
    }
    tint.needsUpdate = true;
    this.colourLinks();
    this.paintLabels();
    this.drawSelectionState();
    this.focusLabel.index = -1;
    this.placeFocus();
  }

  // The heaviest nodes' labels; the ones they replace are thrown away with their elements.
  makeLabels() {
    for (const label of this.labels) {
      this.labelGroup.remove(label.object);
      label.element.remove();
    }
    this.labels = [];
    const choice = setting("labels");
    this.labelKind = choice;
    const count = Object.prototype.hasOwnProperty.call(GRAPH_LABEL_COUNTS, choice) ? GRAPH_LABEL_COUNTS[choice] : GRAPH_LABEL_COUNTS.some;
    if (!count) return;
    const heaviest = this.nodes.map((node) => node.index).sort((a, b) => this.nodes[b].w - this.nodes[a].w || a - b).slice(0, count);
    for (const index of heaviest) {
      const node = this.nodes[index];
      const label = this.makeLabel("graph-label graph-kind-" + graphKindClass(node));
      label.index = index;
      label.title.textContent = graphShortTitle(node.t);
      label.line.remove();
      this.bindAction(label, node, false);
      this.labelGroup.add(label.object);
      this.labels.push(label);
    }
    this.paintLabels();
  }

  // Label ink: current events in their sphere's colour (with a glow from the style sheet).
  paintLabels() {
    for (const label of this.labels) {
      const node = this.nodes[label.index];
      label.element.style.color = graphLabelInk(node, this.colours[label.index]);
    }
  }

  // What clicking a label does: an event's article, a pattern's or factor's card, and (for the
  // selection's labels) selecting any other node.
  bindAction(label, node, selects) {
    label.action = null;
    label.element.classList.remove("graph-clickable");
    label.element.removeAttribute("title");
    const id = node.id;
    if (graphIsCurrent(node) || (selects && graphIsEvent(node))) {
      label.action = () => openEvent(id);
      label.element.title = GRAPH_ARTICLE_HINT;
    } else if (node.k === "pattern" || node.k === "factor") {
      label.action = () => openForce(id);
      label.element.title = GRAPH_CARD_HINT;
    } else if (selects) {
      label.action = () => select(id);
    }
    if (label.action) label.element.classList.add("graph-clickable");
  }

  // ---- the fly-through route ---------------------------------------------------------------

  // A closed curve through up to 7 of the heaviest nodes, spread at least 70 units apart.
  makeRoute() {
    const n = this.nodes.length;
    if (n === 0) {
      this.route = null;
      return;
    }
    const remaining = this.nodes.map((node) => node.index).sort((a, b) => this.nodes[b].w - this.nodes[a].w || a - b).slice(0, 60);
    const chosen = [];
    const p = new THREE.Vector3();
    const q = new THREE.Vector3();
    while (chosen.length < 7 && remaining.length) {
      const pick = remaining.splice(Math.floor(Math.random() * Math.min(25, remaining.length)), 1)[0];
      this.position(pick, p);
      if (chosen.every((other) => this.position(other, q).distanceTo(p) > 70)) chosen.push(pick);
    }
    for (let i = 0; chosen.length < 3; i++) chosen.push(i % n);
    const points = chosen.map((i) => this.position(i, new THREE.Vector3()).multiplyScalar(1.12).add(new THREE.Vector3(0, 18, 0)));
    const curve = new THREE.CatmullRomCurve3(points, true, "centripetal");
    const length = curve.getLength();
    // Join the new route where it passes nearest the camera, so the flight carries on.
    let best = 0;
    let bestDistance = Infinity;
    for (let k = 0; k < 200; k++) {
      const d = curve.getPointAt(k / 200, q).distanceToSquared(this.camera.position);
      if (d < bestDistance) {
        bestDistance = d;
        best = k / 200;
      }
    }
    this.route = { curve, length, nodes: chosen };
    this.routeU = best;
    this.routeAge = 0;
  }

  position(index, out) {
    return out.set(this.pos[index * 3], this.pos[index * 3 + 1], this.pos[index * 3 + 2]);
  }

  // ---- selection ----------------------------------------------------------------------------

  // The selection's links document: the node, its links and one edge to each become extra data
  // merged into the graph; when any is missing the graph is rebuilt with them.
  select(links) {
    if (!links || typeof links !== "object" || !links.node || typeof links.node !== "object") {
      this.dropSelection();
      return;
    }
    const centre = graphNodeOf(links.node);
    if (!centre) {
      this.dropSelection();
      return;
    }
    const list = Array.isArray(links.links) ? links.links : [];
    const nodes = [links.node];
    const edges = [];
    for (const link of list) {
      const node = graphNodeOf(link);
      if (!node || node.key === centre.key) continue;
      nodes.push(link);
      edges.push({ a: links.node.id, b: link.id, r: link.r, w: graphNumber(link.lw), lw: graphNumber(link.lw) });
    }
    this.extra = { key: centre.key, nodes, edges, links: list };
    let missing = nodes.some((raw) => !this.byKey.has(String(raw.id)));
    if (!missing) {
      for (const edge of edges) {
        if (!this.hasEdge(this.byKey.get(String(edge.a)), this.byKey.get(String(edge.b)))) {
          missing = true;
          break;
        }
      }
    }
    if (missing) this.build(this.document);
    else this.resolveSelection();
  }

  hasEdge(a, b) {
    if (a === undefined || b === undefined) return false;
    for (const e of this.nodes[a].edges) {
      const edge = this.edges[e];
      if ((edge.a === a && edge.b === b) || (edge.a === b && edge.b === a)) return true;
    }
    return false;
  }

  // Works out the drawn selection from the extra data against the current graph.
  resolveSelection() {
    if (!this.extra) {
      this.shown = null;
      this.drawSelectionState();
      return;
    }
    const centre = this.byKey.get(this.extra.key);
    if (centre === undefined) {
      this.shown = null;
      this.drawSelectionState();
      return;
    }
    const links = [];
    const seen = new Set();
    for (const link of this.extra.links) {
      if (links.length >= GRAPH_SELECTION_LINKS) break;
      const index = this.byKey.get(String(link && link.id));
      if (index === undefined || index === centre || seen.has(index)) continue;
      seen.add(index);
      links.push({ index, lw: graphNumber(link.lw), r: link.r });
    }
    const top = Math.max(0.01, ...links.map((link) => link.lw));
    for (const link of links) link.rel = graphClamp(link.lw / top, 0, 1);
    this.shown = { centre, links };
    this.focus = centre;
    this.focusHeld = 0;
    this.drawSelectionState();
  }

  dropSelection() {
    const had = this.extra !== null || this.shown !== null;
    this.extra = null;
    this.shown = null;
    this.drawSelectionState();
    if (had) {
      this.step = Math.min(this.step, GRAPH_LAYOUT_STEPS - GRAPH_RELAX_STEPS);
      this.focusAge = Infinity;
    }
  }

  // Link opacity, the selection's lines, pulses and labels follow whether a selection is shown.
  drawSelectionState() {
    const on = this.shown !== null;
    this.linkMaterial.opacity = on ? GRAPH_LINK_OPACITY_SELECTED : GRAPH_LINK_OPACITY;
    this.selectionLines.visible = on;
    this.pulses.visible = on;
    const count = on ? this.shown.links.length : 0;
    this.selectionLines.geometry.setDrawRange(0, count * 2);
    this.pulses.geometry.setDrawRange(0, count);
    for (let i = 0; i < this.selectionLabels.length; i++) {
      const label = this.selectionLabels[i];
      const link = on ? this.shown.links[i] : null;
      if (!link) {
        label.object.visible = false;
        label.index = -1;
        label.action = null;
        continue;
      }
      const node = this.nodes[link.index];
      label.index = link.index;
      label.title.textContent = graphShortTitle(node.t);
      label.line.textContent = graphRelationText(link.r) + " · " + link.lw.toFixed(2);
      const colour = graphIsCurrent(node) ? sphereColour(node.d) : this.colours[link.index].clone().multiplyScalar(2.2).getStyle();
      label.element.style.color = colour;
      this.bindAction(label, node, true);
      label.object.visible = true;
    }
    if (on) {
      const tint = this.pulses.geometry.getAttribute("tint");
      const size = this.pulses.geometry.getAttribute("size");
      const flash = this.pulses.geometry.getAttribute("flash");
      const colour = this.selectionLines.geometry.getAttribute("color");
      const accent = new THREE.Color(this.accent);
      this.shown.links.forEach((link, i) => {
        const node = this.nodes[link.index];
        const f = 0.2 + 0.95 * link.rel;
        const near = this.colours[link.index].clone().multiplyScalar((graphIsEvent(node) ? 1 : 2.2) * f);
        const from = accent.clone().multiplyScalar(f);
        colour.array.set([from.r, from.g, from.b, near.r, near.g, near.b], i * 6);
        tint.array.set([near.r, near.g, near.b], i * 3);
        size.array[i] = 5 + 13 * link.rel;
        flash.array[i] = 0.3 + 0.7 * link.rel;
      });
      tint.needsUpdate = true;
      size.needsUpdate = true;
      flash.needsUpdate = true;
      colour.needsUpdate = true;
    }
  }

  // ---- frame --------------------------------------------------------------------------------

  frame(dt) {
    const seconds = Math.max(0, graphNumber(dt));
    this.time += seconds;
    const move = motion();
    const calm = graphClamp(move / 0.6, 0.1, 1.5);
    if (this.labelKind !== setting("labels")) this.makeLabels();
    if (this.linksSetting !== setting("links")) this.colourLinks();
    if (this.accent !== accentHex()) this.recolour();
    this.grid.visible = setting("grid") !== false;
    this.updateScale();

    if (this.step < GRAPH_LAYOUT_STEPS && this.nodes.length) {
      this.layoutStep();
      this.step++;
    }
    this.drift();
    this.fade(seconds);
    this.moveCamera(seconds, move, calm);
    this.chooseFocus(seconds, calm);
    this.dust.rotation.y += 0.004 * move * seconds;
    this.grid.rotation.y += 0.01 * move * seconds;
    this.upload();
    this.placeLabels();
  }

  // One step of the force layout: near pairs push apart, links pull towards a rest length,
  // anchors hold each kind in its region; velocities are damped.
  layoutStep() {
    const n = this.nodes.length;
    const pos = this.pos;
    const vel = this.vel;
    const force = this.force;
    force.fill(0);
    for (let i = 0; i < n; i++) {
      const ix = pos[i * 3];
      const iy = pos[i * 3 + 1];
      const iz = pos[i * 3 + 2];
      for (let j = i + 1; j < n; j++) {
        const dx = ix - pos[j * 3];
        if (dx > 60 || dx < -60) continue;
        const dy = iy - pos[j * 3 + 1];
        if (dy > 60 || dy < -60) continue;
        const dz = iz - pos[j * 3 + 2];
        const d2 = dx * dx + dy * dy + dz * dz;
        if (d2 >= 3600) continue;
        const f = 40 / (d2 + 0.01);
        force[i * 3] += dx * f;
        force[i * 3 + 1] += dy * f;
        force[i * 3 + 2] += dz * f;
        force[j * 3] -= dx * f;
        force[j * 3 + 1] -= dy * f;
        force[j * 3 + 2] -= dz * f;
      }
    }
    for (const edge of this.edges) {
      const a = edge.a;
      const b = edge.b;
      const dx = pos[b * 3] - pos[a * 3];
      const dy = pos[b * 3 + 1] - pos[a * 3 + 1];
      const dz = pos[b * 3 + 2] - pos[a * 3 + 2];
      const d = Math.max(1e-6, Math.sqrt(dx * dx + dy * dy + dz * dz));
      const f = ((d - 34) * 0.004 * (0.3 + Math.min(1, edge.w))) / d;
      force[a * 3] += dx * f;
      force[a * 3 + 1] += dy * f;
      force[a * 3 + 2] += dz * f;
      force[b * 3] -= dx * f;
      force[b * 3 + 1] -= dy * f;
      force[b * 3 + 2] -= dz * f;
    }
    for (let k = 0; k < n * 3; k++) {
      force[k] += (this.anchor[k] - pos[k]) * 0.006;
      vel[k] = (vel[k] + force[k]) * 0.8;
      pos[k] += vel[k];
    }
    this.positionsDirty = true;
  }

  // The selection's neighbours gather round the selected node, the strongest closest.
  drift() {
    if (!this.shown) return;
    const c = this.shown.centre;
    for (const link of this.shown.links) {
      const i = link.index;
      const dx = this.pos[c * 3] - this.pos[i * 3];
      const dy = this.pos[c * 3 + 1] - this.pos[i * 3 + 1];
      const dz = this.pos[c * 3 + 2] - this.pos[i * 3 + 2];
      const d = Math.sqrt(dx * dx + dy * dy + dz * dz);
      const within = 30 + 75 * (1 - link.rel);
      if (d <= within || d === 0) continue;
      const k = (0.012 * (d - within)) / d;
      this.pos[i * 3] += dx * k;
      this.pos[i * 3 + 1] += dy * k;
      this.pos[i * 3 + 2] += dz * k;
      this.positionsDirty = true;
    }
  }

  // Flashes fade by 0.18 a second; the focus, the selected node and its neighbours keep theirs.
  fade(seconds) {
    const flash = this.flashes;
    const n = this.nodes.length;
    for (let i = 0; i < n; i++) {
      if (flash[i] > 0) {
        flash[i] = Math.max(0, flash[i] - 0.18 * seconds);
        this.flashDirty = true;
      }
    }
    const atLeast = (i, value) => {
      if (flash[i] < value) {
        flash[i] = value;
        this.flashDirty = true;
      }
    };
    if (this.focus >= 0 && this.focus < n) atLeast(this.focus, 0.5);
    if (this.shown) {
      for (const link of this.shown.links) atLeast(link.index, 0.1 + 0.4 * link.rel);
      const pulse = 0.55 + 0.35 * Math.sin(2.4 * this.time);
      if (flash[this.shown.centre] !== pulse) {
        flash[this.shown.centre] = pulse;
        this.flashDirty = true;
      }
    }
  }

  moveCamera(seconds, move, calm) {
    const camera = this.camera;
    const { px, py } = graphParallax();
    const target = new THREE.Vector3();
    if (this.nodes.length && (this.centreAge >= 1 || this.centreAge === Infinity)) {
      this.centre.set(0, 0, 0);
      const n = this.nodes.length;
      for (let i = 0; i < n; i++) {
        this.centre.x += this.pos[i * 3];
        this.centre.y += this.pos[i * 3 + 1];
        this.centre.z += this.pos[i * 3 + 2];
      }
      this.centre.multiplyScalar(1 / n);
      this.centreAge = 0;
    }
    this.centreAge += seconds;
    const mode = setting("camera");

    if (this.shown) {
      // Circle the selected node.
      this.circleAngle += 0.008 * Math.max(0.3, move) * seconds;
      const c = this.position(this.shown.centre, new THREE.Vector3());
      target.set(c.x + Math.cos(this.circleAngle) * 150 + px * 14, c.y + 50 - py * 14, c.z + Math.sin(this.circleAngle) * 150);
      camera.position.lerp(target, graphEase(0.8, seconds, calm));
      this.look.lerp(c, graphEase(1.2, seconds, calm));
    } else if (mode === "fly") {
      this.routeAge += seconds;
      if (this.nodes.length && (!this.route || this.routeAge >= 60 / calm)) this.makeRoute();
      if (this.route) {
        const { curve, length } = this.route;
        if (length > 1e-3) this.routeU = (this.routeU + (move * 0.9 * seconds) / length) % 1;
        curve.getPointAt(this.routeU, target);
        target.x += px * 14;
        target.y -= py * 14;
        camera.position.lerp(target, graphEase(0.5, seconds, calm));
        const aim = curve.getPointAt((this.routeU + 0.06) % 1, new THREE.Vector3());
        const anchor = this.focus >= 0 ? this.position(this.focus, new THREE.Vector3()).lerp(this.centre, 0.3) : this.centre.clone();
        aim.lerp(anchor, 0.5);
        // Keep the aim within 35° of the graph's centre as seen from the camera.
        const toCentre = this.centre.clone().sub(camera.position);
        for (let k = 0; k < 12; k++) {
          const toAim = aim.clone().sub(camera.position);
          if (toAim.lengthSq() < 1e-9 || toCentre.lengthSq() < 1e-9) break;
          if (toAim.angleTo(toCentre) <= (35 * Math.PI) / 180) break;
          aim.lerp(this.centre, 0.25);
        }
        this.look.lerp(aim, graphEase(0.3, seconds, calm));
      }
    } else {
      // Orbit the origin; "still" holds both angles.
      if (mode !== "still") {
        this.orbitAngle += 0.0035 * move * seconds;
        this.bob += 0.01 * move * seconds;
      }
      const a = this.orbitAngle;
      target.set(Math.cos(a) * 330, 110 + 25 * Math.sin(this.bob), Math.sin(a) * 330);
      target.x += -Math.sin(a) * px * 30;
      target.z += Math.cos(a) * px * 30;
      target.y -= py * 20;
      const rate = graphEase(1.5, seconds, calm);
      camera.position.lerp(target, rate);
      this.look.lerp(new THREE.Vector3(0, 0, 0), rate);
    }
    camera.lookAt(this.look);
    camera.updateMatrixWorld();
  }

  // Every few seconds the node best placed ahead of the camera becomes the focus: named, its
  // links lit.
  chooseFocus(seconds, calm) {
    if (this.focusHeld > 0) {
      this.focusHeld = Math.max(0, this.focusHeld - seconds);
      if (this.focusHeld === 0) this.focusAge = Infinity;
    }
    if (this.shown) {
      this.focus = this.shown.centre;
    } else if (this.focusHeld === 0) {
      this.focusAge += seconds;
      if (this.focusAge >= 5 / calm) {
        this.focusAge = 0;
        this.focus = this.bestAhead();
      }
    }
    this.placeFocus();
  }

  bestAhead() {
    const camera = this.camera;
    const ahead = camera.getWorldDirection(new THREE.Vector3());
    const p = new THREE.Vector3();
    let best = -1;
    let bestScore = -Infinity;
    for (const node of this.nodes) {
      if (graphIsEvent(node) && node.w < 0.35) continue;
      this.position(node.index, p).sub(camera.position);
      const d = p.length();
      if (d < 20 || d > 260) continue;
      const score = 2 * (ahead.dot(p) / d) + node.w - d / 200;
      if (score > bestScore) {
        bestScore = score;
        best = node.index;
      }
    }
    return best;
  }

  // The focus node's lines and its larger label.
  placeFocus() {
    const f = this.focus;
    const label = this.focusLabel;
    if (f < 0 || f >= this.nodes.length) {
      this.focusLines.visible = false;
      label.object.visible = false;
      label.index = -1;
      return;
    }
    const node = this.nodes[f];
    if (label.index !== f || label.key !== node.key) {
      label.index = f;
      label.key = node.key;
      label.title.textContent = graphShortTitle(node.t);
      label.line.textContent = graphFocusLine(node, node.edges.length);
      label.element.style.color = graphLabelInk(node, this.colours[f]);
      label.element.classList.toggle("graph-current", graphIsCurrent(node));
      label.action = null;
      label.element.classList.remove("graph-clickable");
      label.element.removeAttribute("title");
      if (graphIsCurrent(node)) {
        label.action = () => openEvent(node.id);
        label.element.classList.add("graph-clickable");
        label.element.title = GRAPH_ARTICLE_HINT;
      }
      this.focusLinks = Math.min(GRAPH_FOCUS_LINKS, node.edges.length);
      this.positionsDirty = true;
    }
    label.object.visible = true;
    this.focusLines.visible = !this.shown && this.focusLinks > 0;
  }

  // Sends positions and flashes to the graphics card when they changed, and moves the lines
  // that follow the nodes.
  upload() {
    if (this.flashDirty && this.points) {
      this.points.geometry.getAttribute("flash").needsUpdate = true;
    }
    this.flashDirty = false;
    if (this.shown) this.movePulses();
    if (!this.positionsDirty) return;
    this.positionsDirty = false;
    const pos = this.pos;
    if (this.points) this.points.geometry.getAttribute("position").needsUpdate = true;
    if (this.links) {
      const attribute = this.links.geometry.getAttribute("position");
      const p = attribute.array;
      for (let rank = 0; rank < this.linkOrder.length; rank++) {
        const edge = this.edges[this.linkOrder[rank]];
        p[rank * 6] = pos[edge.a * 3];
        p[rank * 6 + 1] = pos[edge.a * 3 + 1];
        p[rank * 6 + 2] = pos[edge.a * 3 + 2];
        p[rank * 6 + 3] = pos[edge.b * 3];
        p[rank * 6 + 4] = pos[edge.b * 3 + 1];
        p[rank * 6 + 5] = pos[edge.b * 3 + 2];
      }
      attribute.needsUpdate = true;
    }
    if (this.focus >= 0 && this.focusLinks > 0) {
      const node = this.nodes[this.focus];
      const attribute = this.focusLines.geometry.getAttribute("position");
      const p = attribute.array;
      for (let k = 0; k < this.focusLinks; k++) {
        const edge = this.edges[node.edges[k]];
        const other = edge.a === this.focus ? edge.b : edge.a;
        p[k * 6] = pos[this.focus * 3];
        p[k * 6 + 1] = pos[this.focus * 3 + 1];
        p[k * 6 + 2] = pos[this.focus * 3 + 2];
        p[k * 6 + 3] = pos[other * 3];
        p[k * 6 + 4] = pos[other * 3 + 1];
        p[k * 6 + 5] = pos[other * 3 + 2];
      }
      attribute.needsUpdate = true;
      this.focusLines.geometry.setDrawRange(0, this.focusLinks * 2);
    }
    if (this.shown) {
      const c = this.shown.centre;
      const attribute = this.selectionLines.geometry.getAttribute("position");
      const p = attribute.array;
      this.shown.links.forEach((link, k) => {
        for (let j = 0; j < 3; j++) {
          p[k * 6 + j] = pos[c * 3 + j];
          p[k * 6 + 3 + j] = pos[link.index * 3 + j];
        }
      });
      attribute.needsUpdate = true;
    }
  }

  // A pulse runs along each selected link, the stronger ones faster; phases spread by the
  // golden ratio of a lap.
  movePulses() {
    const c = this.shown.centre;
    const attribute = this.pulses.geometry.getAttribute("position");
    const p = attribute.array;
    this.shown.links.forEach((link, k) => {
      const speed = 0.12 + 0.35 * link.rel;
      const phase = (((this.time * speed + k * 0.618) % 1) + 1) % 1;
      for (let j = 0; j < 3; j++) {
        p[k * 3 + j] = this.pos[c * 3 + j] + (this.pos[link.index * 3 + j] - this.pos[c * 3 + j]) * phase;
      }
    });
    attribute.needsUpdate = true;
  }

  // Labels follow their nodes; their opacity falls with distance, and while a selection is
  // shown; the focus node's and the selection's nodes' own labels stand in for them.
  placeLabels() {
    const camera = this.camera.position;
    const p = new THREE.Vector3();
    const named = new Set();
    if (this.shown) {
      named.add(this.shown.centre);
      for (let i = 0; i < this.shown.links.length && i < GRAPH_SELECTION_LABELS; i++) named.add(this.shown.links[i].index);
    }
    for (const label of this.labels) {
      const i = label.index;
      const hidden = i === this.focus || named.has(i);
      label.object.visible = !hidden;
      if (hidden) continue;
      this.position(i, p);
      label.object.position.copy(p);
      const d = p.distanceTo(camera);
      let opacity = d <= 260 ? 1 : d >= 600 ? 0.7 : 1 - (0.3 * (d - 260)) / 340;
      if (graphIsCurrent(this.nodes[i])) opacity *= Math.max(0.85, this.fresh[i]);
      if (this.shown) opacity *= 0.3;
      label.element.style.opacity = opacity.toFixed(3);
    }
    if (this.focusLabel.index >= 0) this.position(this.focusLabel.index, this.focusLabel.object.position);
    for (const label of this.selectionLabels) {
      if (label.index >= 0 && label.object.visible) this.position(label.index, label.object.position);
    }
  }

  // Once the label layer has placed the labels: each is slid inside the panel (a label whose
  // node is outside it is hidden), and one that would cover another gives way to it: the focus
  // label first, then the selection's, then the heavier node's, the nearer one's at equal
  // weight. A label that gave way comes back when there is room.
  fitLabels() {
    const view = this.view;
    const camera = this.camera.position;
    const margin = GRAPH_LABEL_MARGIN;
    const point = { x: 0, y: 0 };
    const candidates = [];
    const add = (label, order, weight, distance) => {
      if (!view.labelPoint(label.object, point)) return;
      candidates.push({ label, order, weight, distance, x: point.x, y: point.y });
    };
    if (this.focusLabel.index >= 0) add(this.focusLabel, 0, 0, 0);
    this.selectionLabels.forEach((label, k) => {
      if (label.index >= 0) add(label, 1, -k, 0);
    });
    for (const label of this.labels) {
      add(label, 2, this.nodes[label.index].w, label.object.position.distanceTo(camera));
    }
    candidates.sort((a, b) => a.order - b.order || b.weight - a.weight || a.distance - b.distance);
    const entries = candidates.map(({ label, x, y }) => {
      const element = label.element;
      const w = element.offsetWidth;
      const h = element.offsetHeight;
      const center = label.object.center;
      const left = clamp(x - w * center.x, margin, view.width - margin - w);
      const top = clamp(y - h * center.y, margin, view.height - margin - h);
      const fits = x >= 0 && x <= view.width && y >= 0 && y <= view.height
        && w <= view.width - 2 * margin && h <= view.height - 2 * margin;
      element.style.transform = "translate(" + left.toFixed(1) + "px," + top.toFixed(1) + "px)";
      return { element, x: left, y: top, w, h, fits };
    });
    fitLabels(entries);
  }

  // ---- the operations the page calls --------------------------------------------------------

  data(kind, doc) {
    if (kind === "graph") this.build(doc);
  }

  // Focuses the featured event for 12 s, unless a selection is shown or the node is absent.
  feature(event) {
    const id = event && typeof event === "object" ? event.id : event;
    if (this.shown || id === undefined || id === null) return false;
    const index = this.byKey.get(String(id));
    if (index === undefined) return false;
    this.focus = index;
    this.focusHeld = 12;
    this.placeFocus();
    return true;
  }

  flash(id) {
    const index = this.byKey.get(String(id));
    if (index === undefined) return;
    this.flashes[index] = 1;
    this.flashDirty = true;
  }

  resize() {
    this.updateScale();
  }

  settingChanged(key) {
    if (key === null || key === "labels") this.makeLabels();
    if (key === null || key === "links") this.colourLinks();
    if (key === null || key === "accent") this.recolour();
    if (key === null || key === "grid") this.grid.visible = setting("grid") !== false;
    if (key === "quality") this.updateScale();
  }

  // On-screen point size is given against the view's height in device pixels.
  updateScale() {
    const height = this.view.renderer.domElement.height || 1;
    this.pointMaterial.uniforms.scale.value = 0.55 * height;
  }

  // ---- pointer ------------------------------------------------------------------------------

  bindPointer() {
    const target = this.ctx.body;
    this.onDown = (e) => {
      this.pointerDown = { x: e.clientX, y: e.clientY };
    };
    this.onUp = (e) => {
      const down = this.pointerDown;
      this.pointerDown = null;
      if (!down || Math.hypot(e.clientX - down.x, e.clientY - down.y) > 6) return;
      this.click(this.hit(e.clientX, e.clientY));
    };
    this.onMove = (e) => {
      const hit = this.hit(e.clientX, e.clientY);
      this.view.renderer.domElement.style.cursor = hit >= 0 ? "pointer" : "";
    };
    target.addEventListener("pointerdown", this.onDown);
    target.addEventListener("pointerup", this.onUp);
    target.addEventListener("pointermove", this.onMove);
  }

  // The node whose projected position is nearest the pointer, within 15 pixels.
  hit(clientX, clientY) {
    const canvas = this.view.renderer.domElement;
    const rect = canvas.getBoundingClientRect();
    if (!rect.width || !rect.height) return -1;
    const x = clientX - rect.left;
    const y = clientY - rect.top;
    const p = new THREE.Vector3();
    const camera = this.camera;
    camera.updateMatrixWorld();
    let best = -1;
    let bestDistance = 15 * 15;
    for (let i = 0; i < this.nodes.length; i++) {
      this.position(i, p).applyMatrix4(camera.matrixWorldInverse);
      if (p.z >= -camera.near) continue; // behind the camera
      p.applyMatrix4(camera.projectionMatrix);
      const sx = ((p.x + 1) / 2) * rect.width;
      const sy = ((1 - p.y) / 2) * rect.height;
      const d = (sx - x) * (sx - x) + (sy - y) * (sy - y);
      if (d <= bestDistance) {
        bestDistance = d;
        best = i;
      }
    }
    return best;
  }

  click(index) {
    if (index < 0) {
      clearSelection();
      return;
    }
    const node = this.nodes[index];
    if (graphIsEvent(node)) openEvent(node.id);
    else if (node.k === "pattern" || node.k === "factor") openForce(node.id);
    else select(node.id);
  }

  // ---- for tests ----------------------------------------------------------------------------

  // Where a node is drawn, in the page's coordinates (null when absent or behind the camera).
  screen(id) {
    const index = this.byKey.get(String(id));
    if (index === undefined) return null;
    const rect = this.view.renderer.domElement.getBoundingClientRect();
    const p = this.position(index, new THREE.Vector3());
    this.camera.updateMatrixWorld();
    p.applyMatrix4(this.camera.matrixWorldInverse);
    if (p.z >= -this.camera.near) return null;
    p.applyMatrix4(this.camera.projectionMatrix);
    return { x: rect.left + ((p.x + 1) / 2) * rect.width, y: rect.top + ((1 - p.y) / 2) * rect.height };
  }

  state() {
    const positions = {};
    const flashes = {};
    for (const node of this.nodes) {
      const i = node.index;
      positions[node.key] = [this.pos[i * 3], this.pos[i * 3 + 1], this.pos[i * 3 + 2]];
      flashes[node.key] = this.flashes[i];
    }
    return {
      nodes: this.nodes.length,
      links: this.edges.length,
      step: this.step,
      positions,
      flashes,
      route: this.route ? this.route.nodes.map((i) => this.nodes[i] ? this.nodes[i].key : null) : [],
      focus: this.focus >= 0 ? this.nodes[this.focus].key : null,
      selected: this.shown ? this.nodes[this.shown.centre].key : null,
      selectedLinks: this.shown ? this.shown.links.map((link) => ({ id: this.nodes[link.index].key, rel: link.rel })) : [],
      camera: this.camera.position.toArray(),
      labels: this.labels.map((label) => label.title.textContent),
      linkOpacity: this.linkMaterial.opacity,
      drawnLinks: this.links ? this.links.geometry.drawRange.count / 2 : 0,
    };
  }

  dispose() {
    const target = this.ctx.body;
    target.removeEventListener("pointerdown", this.onDown);
    target.removeEventListener("pointerup", this.onUp);
    target.removeEventListener("pointermove", this.onMove);
    this.pointMaterial.dispose();
    this.linkMaterial.dispose();
    this.view.dispose();
  }
}

function graphKindClass(node) {
  if (graphIsCurrent(node)) return "current";
  if (graphIsHistorical(node)) return "historical";
  return Object.prototype.hasOwnProperty.call(GRAPH_LABEL_INK, node.k) ? node.k : "other";
}

function graphLabelInk(node, colour) {
  if (graphIsCurrent(node)) return sphereColour(node.d);
  if (Object.prototype.hasOwnProperty.call(GRAPH_LABEL_INK, node.k)) return GRAPH_LABEL_INK[node.k];
  return colour.clone().multiplyScalar(2.2).getStyle();
}

registerPanel("graph", (ctx) => {
  const graph = new GraphPanel(ctx);
  // The graph's inside, for tests: counts, positions and flashes by node id, the renderer's
  // memory, and a rebuild or frames on demand.
  hq.graph = {
    state: () => graph.state(),
    memory: () => graph.view.memory(),
    rebuild: (doc) => {
      graph.build(doc);
      return graph.state();
    },
    select: (links) => graph.select(links),
    feature: (id) => graph.feature(id),
    flash: (id) => graph.flash(id),
    frames: (count, dt = 1 / 60) => {
      for (let i = 0; i < count; i++) graph.frame(dt);
      return graph.state();
    },
    render: () => graph.view.render(),
    screen: (id) => graph.screen(id),
    setSetting: (key, value) => setSetting(key, value),
    panel: graph,
  };
  return graph;
});
