// The Earth: a dark globe with glowing coastlines on which the week's news stands. Places busy
// in current events rise as spikes with markers, recent events are points in their sphere's
// colour, cables, lanes, provinces, rivers, disputed areas and night lights come from the map
// layers and the places document, and the camera takes slow close-ups of the featured event.
//
// Two passes: the glow pass (the scene through the bloom: ocean, rim, dust, markers, spikes,
// points) and a second pass of hairlines drawn after it, never bloomed, hidden behind an
// invisible sphere just under the surface. Objects wholly behind the globe are left out of the
// glow pass.
//
// The spacecraft drawings, the orbital layer with its inspector (42-earth-craft.js) and the
// seismic map of a selection (44-earth-seismic.js) get the `earth` object built here.

const EARTH_R = 60;
const EARTH_SUB = "SCROLL TO ZOOM · DRAG TO TURN";
const EARTH_FAILED = "GEOGRAPHY COULD NOT LOAD";
const EARTH_FALLBACK_OUTLINES = "/vendor/world-atlas/countries-50m.json";
const EARTH_STEP = 0.02; // radians between samples of a route
const EARTH_USER_SECONDS = 90;

function earthNumber(value) {
  const n = typeof value === "number" ? value : typeof value === "string" && value.trim() ? Number(value) : NaN;
  return Number.isFinite(n) ? n : null;
}

function earthText(value) {
  return value === undefined || value === null ? "" : String(value);
}

// Lower case, white space as one, trimmed, a leading "the " removed.
function earthNorm(name) {
  return earthText(name).toLowerCase().replace(/\s+/g, " ").trim().replace(/^the /, "");
}

function earthCountryKey(name) {
  const key = earthNorm(name);
  return Object.prototype.hasOwnProperty.call(EARTH_COUNTRY_ALIASES, key) ? EARTH_COUNTRY_ALIASES[key] : key;
}

// A direction from latitude and longitude in degrees: longitude 0 faces −x, north is up.
function earthDir(lat, lon) {
  const a = THREE.MathUtils.degToRad(lat);
  const b = THREE.MathUtils.degToRad(lon);
  return new THREE.Vector3(-Math.cos(a) * Math.cos(b), Math.sin(a), Math.cos(a) * Math.sin(b));
}

function earthLatLon(v) {
  const n = v.clone().normalize();
  return {
    lat: THREE.MathUtils.radToDeg(Math.asin(clamp(n.y, -1, 1))),
    lon: THREE.MathUtils.radToDeg(Math.atan2(n.z, -n.x)),
  };
}

// Great-circle samples between two directions, every EARTH_STEP radians (the end excluded).
function earthArc(a, b, out) {
  const angle = a.angleTo(b);
  const steps = Math.max(1, Math.ceil(angle / EARTH_STEP));
  const sin = Math.sin(angle);
  for (let i = 0; i < steps; i++) {
    const f = i / steps;
    if (sin < 1e-6) {
      out.push(a.clone());
      continue;
    }
    const p = a.clone().multiplyScalar(Math.sin((1 - f) * angle) / sin).add(b.clone().multiplyScalar(Math.sin(f * angle) / sin));
    out.push(p.normalize());
  }
}

// 1 close in, 0 far out: (from − far) / (from − to) kept in 0..1.
function earthNear(far, from, to) {
  return clamp((from - far) / (from - to), 0, 1);
}

function earthEase(u) {
  return u < 0.5 ? 4 * u * u * u : 1 - Math.pow(-2 * u + 2, 3) / 2;
}

function earthCoordText(lat, lon) {
  return Math.abs(lat).toFixed(2) + "°" + (lat >= 0 ? "N" : "S") + " " + Math.abs(lon).toFixed(2) + "°" + (lon >= 0 ? "E" : "W");
}

// A small fixed offset from an id, so events at one place do not stack into one point.
function earthJitter(id) {
  let h = 2166136261;
  const text = earthText(id);
  for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 16777619);
  const a = ((h >>> 0) % 1000) / 1000;
  const b = ((h >>> 10) % 1000) / 1000;
  return [(a - 0.5) * 0.9, (b - 0.5) * 0.9];
}

// Freshness of a current event: full colour new, fading to 30% over ten days.
function earthFreshness(created) {
  const c = earthNumber(created);
  if (!c) return 1;
  return clamp(1 - (Date.now() / 1000 - c) / 864000, 0.3, 1);
}

// Frees an object tree like disposeObject, but keeps geometries and materials marked shared.
function earthFree(root) {
  if (!root) return;
  root.traverse((object) => {
    if (object.geometry && !object.geometry.userData.shared) object.geometry.dispose();
    const materials = Array.isArray(object.material) ? object.material : object.material ? [object.material] : [];
    for (const material of materials) if (!material.userData.shared) material.dispose();
    if (object.isCSS2DObject && object.element) object.element.remove();
  });
  if (root.parent) root.parent.remove(root);
}

// Lines from a list of point lists (each a path), as one LineSegments geometry.
function earthSegments(paths, radius) {
  const positions = [];
  for (const path of paths) {
    for (let i = 0; i + 1 < path.length; i++) {
      const a = path[i];
      const b = path[i + 1];
      positions.push(a.x * radius, a.y * radius, a.z * radius, b.x * radius, b.y * radius, b.z * radius);
    }
  }
  const geometry = new THREE.BufferGeometry();
  geometry.setAttribute("position", new THREE.Float32BufferAttribute(positions, 3));
  return geometry;
}

// A flat list lon, lat, lon, lat … as directions; bad pairs are skipped.
function earthFlatLonLat(list) {
  const out = [];
  if (!Array.isArray(list)) return out;
  for (let i = 0; i + 1 < list.length; i += 2) {
    const lon = earthNumber(list[i]);
    const lat = earthNumber(list[i + 1]);
    if (lon === null || lat === null) continue;
    out.push(earthDir(lat, lon));
  }
  return out;
}

// The sun's direction now: latitude by the day of the year, longitude by the UTC hour.
function earthSunDir(date = new Date()) {
  const start = Date.UTC(date.getUTCFullYear(), 0, 0);
  const day = (date.getTime() - start) / 86400000;
  const lat = 23.44 * Math.sin((2 * Math.PI * (day - 81)) / 365);
  const hours = date.getUTCHours() + date.getUTCMinutes() / 60 + date.getUTCSeconds() / 3600;
  const lon = ((((-15 * (hours - 12) + 540) % 360) + 360) % 360) - 180;
  return earthDir(lat, lon);
}

const EARTH_POINT_VERTEX = `
attribute float size;
attribute vec3 tint;
uniform float scale;
varying vec3 vTint;
void main() {
  vTint = tint;
  vec4 mv = modelViewMatrix * vec4(position, 1.0);
  gl_PointSize = min(64.0, size * scale / max(0.001, -mv.z));
  gl_Position = projectionMatrix * mv;
}`;

const EARTH_POINT_FRAGMENT = `
varying vec3 vTint;
void main() {
  vec2 d = gl_PointCoord - vec2(0.5);
  float r = length(d) * 2.0;
  if (r > 1.0) discard;
  float core = smoothstep(0.55, 0.0, r);
  float glow = smoothstep(1.0, 0.2, r) * 0.45;
  gl_FragColor = vec4(vTint * (core + glow) + vec3(core * 0.25), core + glow);
}`;

const EARTH_DASH_VERTEX = `
attribute float along;
varying float vAlong;
void main() {
  vAlong = along;
  gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0);
}`;

const EARTH_DASH_FRAGMENT = `
uniform vec3 colour;
uniform float opacity;
uniform float offset;
varying float vAlong;
void main() {
  if (mod(vAlong - offset, 1.5) > 0.8) discard;
  gl_FragColor = vec4(colour, opacity);
}`;

const EARTH_LIGHTS_VERTEX = `
varying vec3 vNormal;
void main() {
  vNormal = normalize(position);
  gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0);
}`;

const EARTH_LIGHTS_FRAGMENT = `
uniform sampler2D map;
uniform vec3 sun;
uniform vec3 colour;
varying vec3 vNormal;
void main() {
  vec3 n = normalize(vNormal);
  float night = smoothstep(0.1, -0.2, dot(n, sun));
  if (night <= 0.0) discard;
  float lon = atan(n.z, -n.x);
  float lat = asin(clamp(n.y, -1.0, 1.0));
  vec2 uv = vec2((lon + 3.14159265) / 6.2831853, (lat + 1.5707963) / 3.14159265);
  vec4 t = texture2D(map, uv);
  float m = max(t.r, max(t.g, t.b));
  float l = clamp((m - 0.3) / 0.7, 0.0, 1.0);
  float k = pow(l, 0.8) * night * 0.7;
  gl_FragColor = vec4(colour * k, k);
}`;

class EarthPanel {
  constructor(ctx) {
    this.ctx = ctx;
    this.R = EARTH_R;
    this.t = 0;
    this.craftSeconds = 0;
    this.loaded = false;
    this.failed = false;
    this.geography = null; // { topology, source }
    this.countryCentres = new Map(); // outline name (normalised) -> direction
    this.placesDoc = null;
    this.entries = new Map(); // normalised name or alias -> entry
    this.table = new Map(); // normalised name -> direction (built-in first)
    this.seats = new Map(); // country key -> direction
    this.geo = [];
    this.recent = [];
    this.pendingSelection = undefined;
    this.hits = new Set();
    this.userTook = -Infinity;
    this.flight = null;
    this.holdUntil = 0;
    this.tourCount = 0;
    this.timers = [];
    this.subText = null;
    this.placeAllCount = 0;
    this.refreshes = 0; // recent and geo documents received
    this.drawn = { hotspots: 0, events: 0, cables: 0, lanes: 0, craft: 0 };
    this.layers = {}; // map layers by name: { object, kind }
    this.hover = null;
    this.pointerDown = null;
    this.craftResting = false;
    this.lastPointer = null;
    this.mapHits = [];
    this.routeItems = [];
    this.hotspotLabels = [];
    this.craftItems = [];
    this.eventDirs = new Map();

    const view = new View(ctx.body, { background: 0x020509, fog: 0, glowBase: 0.55, bloomThreshold: 0.45 });
    this.view = view;
    this.camera = view.camera;
    this.camera.position.copy(earthDir(28, 20).multiplyScalar(3.4 * EARTH_R));
    this.camera.lookAt(0, 0, 0);

    // The glow pass.
    this.world = new THREE.Group();
    view.scene.add(this.world);
    this.glow = new THREE.Group();
    view.scene.add(this.glow);
    // The second pass: an occluder, then hairlines (kept in the scene for the label layer).
    this.second = new THREE.Group();
    view.scene.add(this.second);
    this.occluder = new THREE.Mesh(new THREE.SphereGeometry(EARTH_R * 0.998, 64, 48),
      new THREE.MeshBasicMaterial({ colorWrite: false }));
    this.occluder.renderOrder = -10;
    this.second.add(this.occluder);
    this.lines = new THREE.Group();
    this.second.add(this.lines);
    this.map = new THREE.Group(); // geography and map layers
    this.lines.add(this.map);
    this.routes = new THREE.Group(); // cables and lanes
    this.lines.add(this.routes);
    this.newsLines = new THREE.Group(); // orbits of spacecraft in the news
    this.lines.add(this.newsLines);
    this.hotspots = new THREE.Group();
    this.glow.add(this.hotspots);
    this.newsCraft = new THREE.Group();
    this.glow.add(this.newsCraft);
    this.points = null;

    this.shared = this.makeShared();
    this.buildWorld();

    view.beforeRender = () => this.beforeRender();
    view.afterRender = () => this.afterRender();
    view.afterLabels = () => this.fitLabels();

    // The overlay over the panel: captions, chips, cards.
    this.overlay = el("div", "earth-overlay");
    ctx.body.appendChild(this.overlay);
    this.card = el("div", "earth-card");
    this.card.hidden = true;
    this.overlay.appendChild(this.card);
    this.reticle = el("div", "earth-reticle");
    this.reticle.hidden = true;
    this.captionBox = el("div", "earth-caption");
    this.captionBox.hidden = true;
    this.overlay.append(this.reticle, this.captionBox);
    this.captionState = null;
    this.orbitChip = el("button", "earth-chip earth-orbit-chip", "◌ ORBITS");
    this.orbitChip.type = "button";
    this.orbitChip.addEventListener("pointerdown", (e) => e.stopPropagation());
    this.orbitChip.addEventListener("click", () => setSetting("orbits", !setting("orbits")));
    this.overlay.appendChild(this.orbitChip);

    this.controls = new OrbitControls(this.camera, ctx.body);
    this.controls.enableDamping = true;
    this.controls.dampingFactor = 0.06;
    this.controls.enablePan = false;
    this.controls.minDistance = 1.12 * EARTH_R;
    this.controls.maxDistance = 9 * EARTH_R;
    this.controls.addEventListener("start", () => {
      this.userTook = this.t;
      this.flight = null;
    });
    this.bindPointer();

    this.earth = this.makeEarthObject();
    this.orbits = null;
    this.seismic = null;
    try {
      this.orbits = earthOrbits(this.earth);
    } catch (error) {
      console.error("the orbital layer could not be made:", error);
    }
    try {
      this.seismic = earthSeismic(this.earth);
    } catch (error) {
      console.error("the seismic map could not be made:", error);
    }
    this.earth.orbits = this.orbits;
    this.earth.seismic = this.seismic;
    this.reindex();
    this.showOrbitChip();
    // The orbital layer comes back as it was left, a little after start.
    this.after(4, () => this.applyOrbits(false));
    this.sunAt = -Infinity;
  }

  // ---- the object the spacecraft and seismic files work with ----------------------------

  makeEarthObject() {
    const self = this;
    return {
      R: EARTH_R,
      view: this.view,
      glow: this.glow,
      lines: this.lines,
      overlay: this.overlay,
      time: () => self.t,
      zoom: () => self.zoomFactor(),
      far: () => self.farFactor(),
      dir: (lat, lon) => earthDir(lat, lon),
      latLon: (v) => earthLatLon(v),
      norm: (name) => earthNorm(name),
      locate: (name) => self.locate(name),
      specific: (name) => self.specific(name),
      finerFirst: (names) => self.finerFirst(names),
      entry: (name) => self.entry(name),
      places: () => self.placesDoc,
      spacecraft: () => self.spacecraft(),
      label: (text, colour, className) => self.label(text, colour, className),
      hit: (item) => self.addHit(item),
      fly: (dir, distance, seconds) => self.fly(dir, distance, seconds),
      hold: (seconds) => self.hold(seconds),
      setSub: (text) => self.setSub(text),
      defaultSub: () => self.setSub(null),
      caption: {
        show: (wanted) => self.showCaption(wanted),
        hide: () => self.hideCaption(),
      },
      selecting: () => self.selecting(),
      orbits: null,
      seismic: null,
      craftClock: () => self.craftSeconds,
    };
  }

  // ---- derived camera values -------------------------------------------------------------

  distance() {
    return this.camera.position.length();
  }

  zoomFactor() {
    return clamp((this.distance() - EARTH_R) / (1.05 * EARTH_R), 0.08, 1);
  }

  farFactor() {
    return clamp((this.distance() - 1.5 * EARTH_R) / (3 * EARTH_R), 0, 1);
  }

  reach() {
    return clamp((this.distance() - EARTH_R) / (2.4 * EARTH_R), 0.03, 1);
  }

  selecting() {
    try {
      return Boolean(this.seismic && this.seismic.active());
    } catch {
      return false;
    }
  }

  // ---- the fixed scene --------------------------------------------------------------------

  makeShared() {
    const mark = (thing) => {
      thing.userData.shared = true;
      return thing;
    };
    const disc = mark(new THREE.CircleGeometry(1, 20));
    const ring = mark(new THREE.RingGeometry(0.62, 0.78, 32));
    const halo = mark(new THREE.CircleGeometry(1.9, 24));
    // Four brackets as one geometry: an L at each corner of a square.
    const bracketShapes = [];
    for (let q = 0; q < 4; q++) {
      const a = (q * Math.PI) / 2;
      const shape = new THREE.Shape();
      const c = Math.cos(a);
      const s = Math.sin(a);
      const pts = [[1.05, 1.05], [1.45, 1.05], [1.45, 1.17], [1.17, 1.17], [1.17, 1.45], [1.05, 1.45]];
      pts.forEach(([x, y], i) => {
        const rx = x * c - y * s;
        const ry = x * s + y * c;
        if (i === 0) shape.moveTo(rx, ry);
        else shape.lineTo(rx, ry);
      });
      bracketShapes.push(shape);
    }
    const brackets = mark(new THREE.ShapeGeometry(bracketShapes));
    return { disc, ring, halo, brackets };
  }

  buildWorld() {
    const accent = accentHex();
    const ocean = new THREE.Mesh(new THREE.SphereGeometry(EARTH_R, 96, 64), new THREE.MeshBasicMaterial({ color: 0x03111c }));
    this.world.add(ocean);
    const rim = new THREE.Mesh(new THREE.SphereGeometry(EARTH_R * 1.08, 64, 48), new THREE.ShaderMaterial({
      uniforms: { colour: { value: new THREE.Color(accent) } },
      vertexShader: "varying vec3 vN; varying vec3 vV; void main(){ vN = normalize(normalMatrix * normal); vec4 mv = modelViewMatrix * vec4(position,1.0); vV = normalize(-mv.xyz); gl_Position = projectionMatrix * mv; }",
      // Brightest just outside the globe's edge, fading to nothing at the shell's own edge.
      fragmentShader: "uniform vec3 colour; varying vec3 vN; varying vec3 vV; void main(){ float a = clamp(-dot(vN, vV) / 0.38, 0.0, 1.0); gl_FragColor = vec4(colour, a * a * a * 0.25); }",
      side: THREE.BackSide, transparent: true, blending: THREE.AdditiveBlending, depthWrite: false,
    }));
    rim.userData.accent = "uniform";
    this.world.add(rim);
    const dust = [];
    for (let i = 0; i < 1600; i++) {
      const v = new THREE.Vector3(Math.random() * 2 - 1, Math.random() * 2 - 1, Math.random() * 2 - 1);
      if (v.lengthSq() < 1e-4) v.set(1, 0, 0);
      v.normalize().multiplyScalar(EARTH_R * (2.2 + Math.random() * 9));
      dust.push(v.x, v.y, v.z);
    }
    const dustGeometry = new THREE.BufferGeometry();
    dustGeometry.setAttribute("position", new THREE.Float32BufferAttribute(dust, 3));
    const dustPoints = new THREE.Points(dustGeometry, softPointsMaterial({ color: accent, size: 1.2, transparent: true, opacity: 0.35, depthWrite: false }));
    dustPoints.userData.accent = "color";
    this.world.add(dustPoints);
    this.dust = dustPoints;
    // The graticule: latitudes every 15° from −75 to 75, meridians every 15°, in 3° segments.
    const paths = [];
    for (let lat = -75; lat <= 75; lat += 15) {
      const path = [];
      for (let lon = -180; lon <= 180; lon += 3) path.push(earthDir(lat, lon));
      paths.push(path);
    }
    for (let lon = -180; lon < 180; lon += 15) {
      const path = [];
      for (let lat = -90; lat <= 90; lat += 3) path.push(earthDir(lat, lon));
      paths.push(path);
    }
    this.graticule = new THREE.LineSegments(earthSegments(paths, EARTH_R * 1.0005),
      new THREE.LineBasicMaterial({ color: accent, transparent: true, opacity: 0.09, depthWrite: false }));
    this.graticule.userData.accent = "color";
    this.lines.add(this.graticule);
  }

  recolour() {
    const accent = new THREE.Color(accentHex());
    this.view.scene.traverse((object) => {
      if (!object.userData || !object.userData.accent || !object.material) return;
      if (object.userData.accent === "uniform") object.material.uniforms.colour.value.copy(accent);
      else object.material.color.copy(accent);
    });
  }

  // ---- labels and hits ----------------------------------------------------------------------

  label(text, colour, className) {
    const element = el("div", "earth-label" + (className ? " " + className : ""), earthText(text));
    if (colour) element.style.color = colour;
    return new CSS2DObject(element);
  }

  addHit(item) {
    if (!item || typeof item.position !== "function" || typeof item.card !== "function") return () => {};
    this.hits.add(item);
    return () => {
      this.hits.delete(item);
      if (this.hover && this.hover.item === item) this.hideCard();
    };
  }

  // ---- the places: table, entries, seats, country centres ------------------------------------

  reindex() {
    this.table = new Map();
    for (const [name, [lat, lon]] of Object.entries(EARTH_PLACES)) this.table.set(name, earthDir(lat, lon));
    this.entries = new Map();
    this.seats = new Map();
    const doc = this.placesDoc;
    const list = doc && Array.isArray(doc.places) ? doc.places : [];
    for (const entry of list) {
      if (!entry || typeof entry !== "object") continue;
      const names = [entry.n, ...(Array.isArray(entry.a) ? entry.a : [])].map(earthNorm).filter(Boolean);
      const lat = earthNumber(entry.lat);
      const lon = earthNumber(entry.lon);
      for (const key of names) {
        if (!this.entries.has(key)) this.entries.set(key, entry);
        if (lat !== null && lon !== null && !this.table.has(key)) this.table.set(key, earthDir(lat, lon));
      }
    }
    const seats = doc && doc.seats && typeof doc.seats === "object" && !Array.isArray(doc.seats) ? doc.seats : {};
    for (const [country, at] of Object.entries(seats)) {
      if (!Array.isArray(at)) continue;
      const lat = earthNumber(at[0]);
      const lon = earthNumber(at[1]);
      if (lat === null || lon === null) continue;
      const key = earthCountryKey(country);
      if (!this.seats.has(key)) this.seats.set(key, earthDir(lat, lon));
    }
  }

  locate(name) {
    const key = earthNorm(name);
    if (!key) return null;
    const own = this.table.get(key);
    if (own) return own.clone();
    const country = earthCountryKey(key);
    const seat = this.seats.get(country);
    if (seat) return seat.clone();
    const centre = this.countryCentres.get(country);
    return centre ? centre.clone() : null;
  }

  specific(name) {
    return this.table.has(earthNorm(name));
  }

  entry(name) {
    const key = earthNorm(name);
    return this.entries.get(key) || this.entries.get(earthCountryKey(key)) || null;
  }

  spacecraft() {
    const list = this.placesDoc && Array.isArray(this.placesDoc.places) ? this.placesDoc.places : [];
    return list.filter((entry) => entry && typeof entry === "object" && earthNumber(entry.alt) !== null);
  }

  // The country a name belongs to: its entry's country, or itself when it names a country.
  countryOf(name) {
    const entry = this.entry(name);
    if (entry && earthText(entry.c)) return earthCountryKey(entry.c);
    const key = earthCountryKey(name);
    if (this.seats.has(key) || this.countryCentres.has(key)) return key;
    return "";
  }

  isPoint(name) {
    const entry = this.entry(name);
    return Boolean(entry && EARTH_POINT_KINDS.has(earthText(entry.k)));
  }

  // A place that is not a point moves after a point place of the same country within 8°.
  finerFirst(names) {
    const list = (Array.isArray(names) ? names : []).map(earthText).filter(Boolean);
    const info = list.map((name) => {
      const dir = this.locate(name);
      return { name, point: this.isPoint(name), country: this.countryOf(name), at: dir ? earthLatLon(dir) : null };
    });
    const close = (a, b) => {
      if (!a.at || !b.at) return false;
      const dLat = a.at.lat - b.at.lat;
      let dLon = Math.abs(a.at.lon - b.at.lon);
      if (dLon > 180) dLon = 360 - dLon;
      dLon *= Math.cos(THREE.MathUtils.degToRad((a.at.lat + b.at.lat) / 2));
      return Math.hypot(dLat, dLon) <= 8;
    };
    const out = [];
    const waiting = [];
    for (const item of info) {
      if (item.point) {
        out.push(item);
        // Coarser places waiting on this point come right after it.
        for (let i = 0; i < waiting.length;) {
          if (waiting[i].country === item.country && close(waiting[i], item)) {
            out.push(waiting[i]);
            waiting.splice(i, 1);
          } else i++;
        }
        continue;
      }
      const later = info.slice(info.indexOf(item) + 1).some((next) => next.point && item.country && next.country === item.country && close(item, next));
      if (later) waiting.push(item);
      else out.push(item);
    }
    out.push(...waiting);
    return out.map((item) => item.name);
  }

  // Where an event stands: its first locatable specific place (finer first), specific origin,
  // then any place. { name, dir } or null.
  eventPlace(event) {
    const places = Array.isArray(event && event.p) ? event.p.map(earthText).filter(Boolean) : [];
    const origins = Array.isArray(event && event.f) ? event.f.map(earthText).filter(Boolean) : [];
    const tries = [
      ...this.finerFirst(places.filter((name) => this.specific(name))),
      ...origins.filter((name) => this.specific(name)),
      ...places,
    ];
    for (const name of tries) {
      const dir = this.locate(name);
      if (dir) return { name, dir };
    }
    return null;
  }

  // ---- geography --------------------------------------------------------------------------

  async loadGeography() {
    if (this.loading || this.loaded) return;
    this.loading = true;
    // The layers the Maps folder holds: only those are asked for, so that a fresh install
    // whose layers have not arrived asks for none (no failed request). Without the list (an
    // older server), every layer is tried. When the key is refused, or Drovi does not answer,
    // none is asked for (each would fail the same way) until Drovi answers again (link()); the
    // page's own outlines stand in meanwhile.
    this.present = await this.layerList();
    this.layersSkipped = this.present === undefined;
    if (this.layersSkipped) this.present = new Set();
    if (this.disposed) return;
    const has = (name) => !this.present || this.present.has(name);
    let topology = null;
    for (const url of [has("countries.json") ? mapUrl("countries.json") : null, EARTH_FALLBACK_OUTLINES]) {
      if (!url) continue;
      try {
        const response = await fetch(url, { cache: "default" });
        if (!response.ok) continue;
        const doc = await response.json();
        if (doc && doc.type === "Topology" && doc.objects && doc.objects.countries) {
          topology = { doc, url };
          break;
        }
      } catch {
        // Try the next source.
      }
    }
    this.loading = false;
    if (this.disposed) return;
    if (!topology) {
      this.failed = true;
      this.setSub(null);
      return;
    }
    try {
      this.buildGeography(topology.doc);
    } catch (error) {
      console.error("the country outlines could not be drawn:", error);
      this.failed = true;
      this.setSub(null);
      return;
    }
    this.geographySource = topology.url;
    this.loaded = true;
    this.setSub(null);
    this.loadLayers();
    this.placeAll();
    if (this.pendingSelection !== undefined) {
      const doc = this.pendingSelection;
      this.pendingSelection = undefined;
      this.select(doc);
    }
  }

  buildGeography(topo) {
    const object = topo.objects.countries;
    const toPaths = (mls) => (mls && Array.isArray(mls.coordinates) ? mls.coordinates : [])
      .map((line) => line.filter((p) => Array.isArray(p)).map(([lon, lat]) => earthDir(lat, lon)));
    const coast = toPaths(topojson.mesh(topo, object, (a, b) => a === b));
    const borders = toPaths(topojson.mesh(topo, object, (a, b) => a !== b));
    const accent = accentHex();
    this.coast = new THREE.LineSegments(earthSegments(coast, EARTH_R * 1.001),
      new THREE.LineBasicMaterial({ color: accent, transparent: true, opacity: 0.75, depthWrite: false }));
    this.coast.userData.accent = "color";
    this.borders = new THREE.LineSegments(earthSegments(borders, EARTH_R * 1.001),
      new THREE.LineBasicMaterial({ color: accent, transparent: true, opacity: 0.28, depthWrite: false }));
    this.borders.userData.accent = "color";
    this.map.add(this.coast, this.borders);
    // Each country's centre: the normalised average direction of its largest ring's points.
    const features = topojson.feature(topo, object);
    for (const feature of features && Array.isArray(features.features) ? features.features : []) {
      const name = feature && feature.properties ? earthCountryKey(feature.properties.name) : "";
      const geometry = feature && feature.geometry;
      if (!name || !geometry) continue;
      const polygons = geometry.type === "Polygon" ? [geometry.coordinates] : geometry.type === "MultiPolygon" ? geometry.coordinates : [];
      let best = null;
      let bestArea = -1;
      for (const polygon of polygons) {
        const ring = Array.isArray(polygon) ? polygon[0] : null;
        if (!Array.isArray(ring) || ring.length < 3) continue;
        let area = 0;
        for (let i = 0; i < ring.length; i++) {
          const [x1, y1] = ring[i];
          const [x2, y2] = ring[(i + 1) % ring.length];
          area += x1 * y2 - x2 * y1;
        }
        area = Math.abs(area);
        if (area > bestArea) {
          bestArea = area;
          best = ring;
        }
      }
      if (!best) continue;
      const sum = new THREE.Vector3();
      for (const [lon, lat] of best) sum.add(earthDir(lat, lon));
      if (sum.lengthSq() > 1e-9 && !this.countryCentres.has(name)) this.countryCentres.set(name, sum.normalize());
    }
  }

  // The names of the layers the Maps folder holds (a Set); null when the server gives no list;
  // undefined when the key was refused or no answer came.
  layerList() {
    return api("/api/maps")
      .then((doc) => (doc && Array.isArray(doc.layers) ? new Set(doc.layers.map(String)) : null))
      .catch((error) => (error && (error.message === "KEY" || error.message === "LOST") ? undefined : null));
  }

  // Drovi answers again: the geography, or the layers, left out while it did not.
  async link(state) {
    if (state !== "online" || this.disposed || this.loading) return;
    if (!this.loaded) {
      this.failed = false;
      this.loadGeography();
      return;
    }
    if (!this.layersSkipped) return;
    this.layersSkipped = false;
    const present = await this.layerList();
    if (this.disposed) return;
    if (present === undefined) {
      this.layersSkipped = true;
      return;
    }
    this.present = present;
    this.loadLayers();
  }

  async fetchLayer(name, kind) {
    if (this.present && !this.present.has(name)) return null;
    try {
      const response = await fetch(mapUrl(name), { cache: "default" });
      if (!response.ok) return null;
      if (kind === "image") {
        const blob = await response.blob();
        return await createImageBitmap(blob, { imageOrientation: "flipY" });
      }
      return await response.json();
    } catch {
      return null;
    }
  }

  async loadLayers() {
    const [provinces, rivers, disputes, lights] = await Promise.all([
      this.fetchLayer("provinces.json"), this.fetchLayer("rivers.json"), this.fetchLayer("disputes.json"),
      this.fetchLayer("lights.png", "image"),
    ]);
    if (this.disposed) return;
    const accent = accentHex();
    if (provinces && Array.isArray(provinces.lines)) {
      const paths = provinces.lines.map(earthFlatLonLat).filter((p) => p.length > 1);
      const lines = new THREE.LineSegments(earthSegments(paths, EARTH_R * 1.0007),
        new THREE.LineBasicMaterial({ color: accent, transparent: true, opacity: 0, depthWrite: false }));
      lines.userData.accent = "color";
      this.map.add(lines);
      this.layers.provinces = lines;
    }
    if (rivers && Array.isArray(rivers.lines)) {
      const ranks = Array.isArray(rivers.ranks) ? rivers.ranks : [];
      const major = [];
      const minor = [];
      rivers.lines.forEach((line, i) => {
        const path = earthFlatLonLat(line);
        if (path.length < 2) return;
        const rank = earthNumber(ranks[i]);
        (rank === null || rank <= 4 ? major : minor).push(path);
      });
      const colour = new THREE.Color("#7cc6e6").lerp(new THREE.Color(accent), 0.25);
      const make = (paths) => new THREE.LineSegments(earthSegments(paths, EARTH_R * 1.0007),
        new THREE.LineBasicMaterial({ color: colour, transparent: true, opacity: 0, depthWrite: false }));
      this.layers.riversMajor = make(major);
      this.layers.riversMinor = make(minor);
      this.map.add(this.layers.riversMajor, this.layers.riversMinor);
    }
    if (disputes && Array.isArray(disputes.areas)) {
      const group = new THREE.Group();
      const paths = [];
      for (const area of disputes.areas) {
        if (!area || typeof area !== "object") continue;
        for (const line of Array.isArray(area.lines) ? area.lines : []) {
          const path = earthFlatLonLat(line);
          if (path.length > 1) paths.push(path);
        }
        const c = Array.isArray(area.c) ? area.c : [];
        const lat = earthNumber(c[0]);
        const lon = earthNumber(c[1]);
        if (lat === null || lon === null) continue;
        const at = earthDir(lat, lon).multiplyScalar(EARTH_R * 1.001);
        const name = earthText(area.n);
        const note = earthText(area.note);
        this.mapHits.push(this.addHit({
          position: () => at,
          kind: "other",
          owner: "map",
          visible: () => Boolean(setting("mapDetail")) && !this.selecting(),
          card: () => [{ text: name, strong: true }, { text: note || "DISPUTED", colour: "#ffb000" }],
        }));
      }
      const lines = new THREE.LineSegments(earthSegments(paths, EARTH_R * 1.0009),
        new THREE.LineDashedMaterial({ color: 0xffb000, transparent: true, opacity: 0.42, dashSize: 0.5, gapSize: 0.35, depthWrite: false }));
      lines.computeLineDistances();
      group.add(lines);
      this.map.add(group);
      this.layers.disputes = group;
    }
    if (lights) {
      const texture = new THREE.Texture(lights);
      texture.needsUpdate = true;
      texture.generateMipmaps = false;
      texture.minFilter = THREE.LinearFilter;
      texture.flipY = false;
      const sphere = new THREE.Mesh(new THREE.SphereGeometry(EARTH_R * 1.0004, 96, 64), new THREE.ShaderMaterial({
        uniforms: { map: { value: texture }, sun: { value: earthSunDir() }, colour: { value: new THREE.Color("#ffc978") } },
        vertexShader: EARTH_LIGHTS_VERTEX,
        fragmentShader: EARTH_LIGHTS_FRAGMENT,
        transparent: true,
        blending: THREE.AdditiveBlending,
        depthWrite: false,
      }));
      this.world.add(sphere);
      this.layers.lights = sphere;
    }
    this.layersLoaded = true;
  }

  // ---- cables and lanes -----------------------------------------------------------------

  geoNames() {
    return new Set(this.geo.map((place) => earthNorm(place && place.name)).filter(Boolean));
  }

  entryInNews(entry, names) {
    if (names.has(earthNorm(entry.n))) return true;
    return (Array.isArray(entry.a) ? entry.a : []).some((alias) => names.has(earthNorm(alias)));
  }

  buildCables() {
    for (const remove of this.routeHits || []) remove();
    this.routeHits = [];
    for (const kid of [...this.routes.children]) earthFree(kid);
    this.routeItems = [];
    const list = this.placesDoc && Array.isArray(this.placesDoc.places) ? this.placesDoc.places : [];
    const chokepoints = [];
    for (const entry of list) {
      if (!entry || entry.k !== "chokepoint") continue;
      const lat = earthNumber(entry.lat);
      const lon = earthNumber(entry.lon);
      if (lat !== null && lon !== null) chokepoints.push({ name: earthText(entry.n), dir: earthDir(lat, lon) });
    }
    const names = this.geoNames();
    for (const entry of list) {
      if (!entry || (entry.k !== "cable" && entry.k !== "lane") || !Array.isArray(entry.r)) continue;
      const waypoints = [];
      for (let i = 0; i + 1 < entry.r.length; i += 2) {
        const lat = earthNumber(entry.r[i]);
        const lon = earthNumber(entry.r[i + 1]);
        if (lat !== null && lon !== null) waypoints.push(earthDir(lat, lon));
      }
      if (waypoints.length < 2) continue;
      const samples = [];
      for (let i = 0; i + 1 < waypoints.length; i++) earthArc(waypoints[i], waypoints[i + 1], samples);
      samples.push(waypoints[waypoints.length - 1].clone());
      const lane = entry.k === "lane";
      const radius = EARTH_R * (lane ? 1.0015 : 1.0012);
      const kind = lane ? EARTH_LANE_KINDS[earthText(entry.m)] || EARTH_LANE_KINDS.container
        : earthText(entry.m) === "power" ? EARTH_CABLE_KINDS.power : EARTH_CABLE_KINDS.other;
      const positions = [];
      const along = [];
      let distance = 0;
      for (let i = 0; i < samples.length; i++) {
        const p = samples[i];
        if (i > 0) distance += samples[i - 1].distanceTo(p) * radius;
        positions.push(p.x * radius, p.y * radius, p.z * radius);
        along.push(distance);
      }
      const geometry = new THREE.BufferGeometry();
      geometry.setAttribute("position", new THREE.Float32BufferAttribute(positions, 3));
      let material;
      if (lane) {
        geometry.setAttribute("along", new THREE.Float32BufferAttribute(along, 1));
        material = new THREE.ShaderMaterial({
          uniforms: { colour: { value: new THREE.Color(kind.colour) }, opacity: { value: 0.2 }, offset: { value: 0 } },
          vertexShader: EARTH_DASH_VERTEX, fragmentShader: EARTH_DASH_FRAGMENT, transparent: true, depthWrite: false,
        });
      } else {
        material = new THREE.LineBasicMaterial({ color: kind.colour, transparent: true, opacity: 0.2, depthWrite: false });
      }
      const line = new THREE.Line(geometry, material);
      const news = this.entryInNews(entry, names);
      const item = { entry, line, lane, news };
      this.routes.add(line);
      this.routeItems.push(item);
      // The chokepoints the route passes, in the order met.
      const via = [];
      if (lane) {
        for (const p of samples) {
          for (const choke of chokepoints) {
            if (!via.includes(choke.name) && p.angleTo(choke.dir) <= 0.03) via.push(choke.name);
          }
        }
      }
      const stakeholders = (Array.isArray(entry.s) ? entry.s : [])
        .map((s) => earthText(Array.isArray(s) ? s[0] : s)).filter(Boolean).slice(0, 5);
      const cardLines = [
        { text: earthText(entry.n).toUpperCase(), strong: true, colour: kind.colour },
        { text: lane ? "SHIPPING LANE · " + kind.label : kind.label },
      ];
      if (earthText(entry.why)) cardLines.push({ text: earthText(entry.why) });
      if (via.length) cardLines.push({ text: "VIA " + via.join(" · ").toUpperCase() });
      if (stakeholders.length) cardLines.push({ text: stakeholders.join(" · ") });
      for (let i = 0; i < samples.length; i += 6) {
        const at = samples[i].clone().multiplyScalar(radius);
        this.routeHits.push(this.addHit({
          position: () => at, kind: "other", owner: "map",
          visible: () => line.visible && !this.selecting(),
          card: () => cardLines,
        }));
      }
    }
    this.applyRouteVisibility();
  }

  // The week's geo places changed: routes named there are drawn brighter, even with their
  // layer off.
  markRoutesInNews() {
    const names = this.geoNames();
    for (const item of this.routeItems || []) item.news = this.entryInNews(item.entry, names);
    this.applyRouteVisibility();
  }

  applyRouteVisibility() {
    let cables = 0;
    let lanes = 0;
    for (const item of this.routeItems || []) {
      const on = item.news || Boolean(setting(item.lane ? "lanes" : "cables"));
      item.line.visible = on;
      if (on) {
        if (item.lane) lanes++;
        else cables++;
      }
    }
    this.drawn.cables = cables;
    this.drawn.lanes = lanes;
  }

  // ---- hotspots, news spacecraft and event points ---------------------------------------

  placeAll() {
    this.placeAllCount++;
    for (const remove of this.placeHits || []) remove();
    this.placeHits = [];
    for (const kid of [...this.hotspots.children]) earthFree(kid);
    for (const kid of [...this.newsCraft.children]) earthFree(kid);
    for (const kid of [...this.newsLines.children]) earthFree(kid);
    if (this.points) earthFree(this.points);
    this.points = null;
    this.hotspotLabels = [];
    this.craftItems = [];
    this.eventDirs = new Map();
    this.drawn.hotspots = 0;
    this.drawn.events = 0;
    this.drawn.craft = 0;
    this.markRoutesInNews();
    if (!this.loaded) return;

    // Recent events placed at each geo place (for the hotspot cards).
    const titlesAt = new Map();
    const recentPlaced = [];
    for (const event of this.recent) {
      if (!event || typeof event !== "object") continue;
      const place = this.eventPlace(event);
      if (!place) continue;
      recentPlaced.push({ event, place });
      for (const name of Array.isArray(event.p) ? event.p : []) {
        const key = earthNorm(name);
        if (!titlesAt.has(key)) titlesAt.set(key, []);
        titlesAt.get(key).push(earthText(event.t));
      }
    }

    const geo = this.geo.filter((place) => place && typeof place === "object").slice(0, 80);
    const counts = geo.map((place) => Math.max(0, earthNumber(place.n) ?? 0));
    const largest = Math.max(0, ...counts);
    const accent = accentHex();
    geo.forEach((place, index) => {
      const name = earthText(place.name);
      const n = counts[index];
      const entry = this.entry(name);
      const alt = entry ? earthNumber(entry.alt) : null;
      if (entry && alt !== null && earthText(entry.m)) {
        this.placeCraft(entry, name, n);
        return;
      }
      const dir = this.locate(name);
      if (!dir) return;
      const strength = largest > 0 ? Math.sqrt(n / largest) : 0;
      this.placeHotspot(place, name, n, dir, strength, accent, entry, titlesAt.get(earthNorm(name)) || []);
    });

    // Event points.
    if (recentPlaced.length) {
      const positions = [];
      const tints = [];
      const sizes = [];
      for (const { event, place } of recentPlaced) {
        const { lat, lon } = earthLatLon(place.dir);
        const [dLat, dLon] = earthJitter(event.id);
        const dir = earthDir(clamp(lat + dLat, -89.5, 89.5), lon + dLon);
        const at = dir.clone().multiplyScalar(EARTH_R * 1.006);
        positions.push(at.x, at.y, at.z);
        const colour = new THREE.Color(sphereColour(earthText(event.d))).multiplyScalar(earthFreshness(event.c));
        tints.push(colour.r, colour.g, colour.b);
        sizes.push(2.2);
        this.eventDirs.set(earthText(event.id), { dir, place: place.name });
        const summary = earthText(event.s).slice(0, 150);
        const id = event.id;
        this.placeHits.push(this.addHit({
          position: () => at, kind: "small", owner: "news",
          visible: () => !this.selecting(),
          card: () => {
            const lines = [{ text: earthText(event.t), colour: sphereColour(earthText(event.d)), strong: true },
              { text: (earthText(event.d) || "event").toUpperCase() + " · " + place.name.toUpperCase() }];
            if (summary) lines.push({ text: summary });
            return lines;
          },
          hint: "CLICK: READ IT",
          action: () => openEvent(id),
        }));
      }
      const geometry = new THREE.BufferGeometry();
      geometry.setAttribute("position", new THREE.Float32BufferAttribute(positions, 3));
      geometry.setAttribute("tint", new THREE.Float32BufferAttribute(tints, 3));
      geometry.setAttribute("size", new THREE.Float32BufferAttribute(sizes, 1));
      this.points = new THREE.Points(geometry, new THREE.ShaderMaterial({
        uniforms: { scale: { value: 300 } },
        vertexShader: EARTH_POINT_VERTEX, fragmentShader: EARTH_POINT_FRAGMENT,
        transparent: true, depthWrite: false, blending: THREE.AdditiveBlending,
      }));
      this.glow.add(this.points);
      this.drawn.events = recentPlaced.length;
    }
    this.applySelectionHiding();
  }

  placeHotspot(place, name, n, dir, strength, accent, entry, titles) {
    const group = new THREE.Group();
    const normal = dir.clone();
    // The spike.
    const spikeGeometry = new THREE.BufferGeometry().setFromPoints([
      normal.clone().multiplyScalar(EARTH_R), normal.clone().multiplyScalar(EARTH_R * (1.01 + 0.22 * strength)),
    ]);
    const spike = new THREE.Line(spikeGeometry, new THREE.LineBasicMaterial({
      color: accent, transparent: true, opacity: 0.35 + 0.5 * strength, blending: THREE.AdditiveBlending, depthWrite: false,
    }));
    group.add(spike);
    // The marker at its foot, flat on the surface, scaled with the zoom.
    const marker = new THREE.Group();
    marker.position.copy(normal.clone().multiplyScalar(EARTH_R * 1.002));
    marker.lookAt(normal.clone().multiplyScalar(EARTH_R * 2));
    const size = 0.014 * EARTH_R * (1 + 1.6 * strength);
    marker.userData.size = size;
    const material = (opacity) => new THREE.MeshBasicMaterial({
      color: accent, transparent: true, opacity, side: THREE.DoubleSide, blending: THREE.AdditiveBlending, depthWrite: false,
    });
    const core = new THREE.Mesh(this.shared.disc, new THREE.MeshBasicMaterial({ color: 0xffffff, transparent: true, opacity: 0.95, side: THREE.DoubleSide, depthWrite: false }));
    core.scale.setScalar(0.35);
    const ring = new THREE.Mesh(this.shared.ring, material(0.8));
    const brackets = new THREE.Mesh(this.shared.brackets, material(0.7));
    brackets.userData.turn = true;
    const halo = new THREE.Mesh(this.shared.halo, material(0.08));
    marker.add(halo, ring, brackets, core);
    group.add(marker);
    group.userData.marker = marker;
    // The label.
    const label = this.label(name.toUpperCase() + " " + n, accent, "earth-hotspot-label");
    label.position.copy(normal.clone().multiplyScalar(EARTH_R * (1.03 + 0.22 * strength)));
    label.userData.dir = normal.clone();
    group.add(label);
    this.hotspotLabels.push(label);
    this.hotspots.add(group);
    this.drawn.hotspots++;
    const why = entry ? earthText(entry.why) : "";
    const id = earthNumber(place.id);
    const at = normal.clone().multiplyScalar(EARTH_R * 1.002);
    this.placeHits.push(this.addHit({
      position: () => at, kind: "other", owner: "news",
      visible: () => !this.selecting(),
      card: () => {
        const lines = [{ text: name.toUpperCase(), strong: true },
          { text: n + " EVENTS THIS WEEK" + (why ? " · " + why.toUpperCase() : "") }];
        for (const title of titles.slice(0, 3)) lines.push({ text: title });
        return lines;
      },
      hint: id ? "CLICK: SELECT THIS PLACE" : undefined,
      action: id ? () => select(id) : undefined,
    }));
  }

  placeCraft(entry, name, n) {
    const radius = earthOrbitRadius(EARTH_R, entry.alt);
    if (radius === null) return;
    const ring = [];
    for (let i = 0; i <= 128; i++) {
      const p = earthOrbitPoint(this.earth, entry, i / 128);
      if (p) ring.push(p);
    }
    if (ring.length > 1) {
      const orbit = new THREE.Line(new THREE.BufferGeometry().setFromPoints(ring),
        new THREE.LineBasicMaterial({ color: accentHex(), transparent: true, opacity: 0.12, depthWrite: false }));
      orbit.userData.accent = "color";
      this.newsLines.add(orbit);
    }
    const classified = earthText(entry.m) === "classified";
    const drawing = earthCraftDrawing(entry.m, classified ? "#ffb000" : "#e9fbff");
    const holder = new THREE.Group();
    holder.add(drawing);
    holder.userData.entry = entry;
    this.newsCraft.add(holder);
    const item = { entry, holder, phase: 0 };
    this.craftItems.push(item);
    this.drawn.craft++;
    const classes = typeof SAT_CLASSES !== "undefined" && SAT_CLASSES ? SAT_CLASSES : null;
    const cls = classes && classes[earthText(entry.m)];
    const classLabel = typeof cls === "string" ? cls : cls && typeof cls.label === "string" ? cls.label : "SPACECRAFT";
    const id = earthNumber(entry.id);
    this.placeHits.push(this.addHit({
      position: () => holder.position.clone(), kind: "craft", owner: "news", craft: true,
      visible: () => !this.selecting(),
      card: () => [{ text: name.toUpperCase(), strong: true }, { text: classLabel },
        { text: "IN THE NEWS · " + n + " EVENTS THIS WEEK · " + earthHeightText(entry.alt) }],
      hint: id ? "CLICK: SELECT IT" : undefined,
      action: id ? () => select(id) : undefined,
    }));
    this.moveCraft(item);
  }

  moveCraft(item) {
    const radius = earthOrbitRadius(EARTH_R, item.entry.alt) || EARTH_R;
    const laps = 0.00025 + 0.0006 / (radius / EARTH_R);
    const phase = (this.craftSeconds * 60 * laps) % 1;
    const p = earthOrbitPoint(this.earth, item.entry, phase);
    if (p) item.holder.position.copy(p);
    item.holder.scale.setScalar(1.6 * Math.max(0.35, this.zoomFactor()));
    item.holder.rotation.y = this.craftSeconds * 0.1;
  }

  applySelectionHiding() {
    const on = !this.selecting();
    this.hotspots.visible = on;
    this.newsCraft.visible = on;
    this.newsLines.visible = on;
    if (!on) this.hideTourCaption();
  }

  // ---- camera ------------------------------------------------------------------------------

  fly(dir, distance, seconds) {
    if (!dir) return;
    const target = dir.clone().normalize();
    const d = clamp(Number(distance) || 3.4 * EARTH_R, 1.12 * EARTH_R, 9 * EARTH_R);
    this.flight = {
      from: this.camera.position.clone().normalize(),
      fromDistance: this.distance(),
      to: target,
      toDistance: d,
      start: this.t,
      seconds: Math.max(0.01, Number(seconds) || 1),
    };
  }

  hold(seconds) {
    const s = Number(seconds) || 0;
    this.holdUntil = s > 0 ? this.t + s : 0;
  }

  userHasCamera() {
    return this.t - this.userTook < EARTH_USER_SECONDS;
  }

  frameCamera(dt) {
    const m = motion();
    if (this.flight) {
      const f = this.flight;
      const u = clamp((this.t - f.start) / f.seconds, 0, 1);
      const e = earthEase(u);
      const angle = f.from.angleTo(f.to);
      let dir;
      if (angle < 1e-5) dir = f.to.clone();
      else {
        const sin = Math.sin(angle);
        dir = f.from.clone().multiplyScalar(Math.sin((1 - e) * angle) / sin).add(f.to.clone().multiplyScalar(Math.sin(e * angle) / sin));
        if (dir.lengthSq() < 1e-9) dir = f.to.clone();
        dir.normalize();
      }
      const distance = f.fromDistance + (f.toDistance - f.fromDistance) * e;
      this.camera.position.copy(dir.multiplyScalar(distance));
      this.camera.lookAt(0, 0, 0);
      if (u >= 1) this.flight = null;
    } else if (!this.userHasCamera() && this.t >= this.holdUntil) {
      const rate = 0.18 * m * (this.distance() < 2 * EARTH_R ? 0.25 : 1);
      this.camera.position.applyAxisAngle(new THREE.Vector3(0, 1, 0), rate * dt);
    }
    const reach = this.reach();
    this.controls.rotateSpeed = 0.35 * reach;
    this.controls.zoomSpeed = 0.55 * Math.max(0.3, Math.sqrt(reach));
    this.controls.enabled = !this.flight;
    if (!this.flight) this.controls.update();
    // Drift: the framing wanders around the panel.
    const w = this.view.width;
    const h = this.view.height;
    if (setting("drift")) {
      const x = 0.15 * w * Math.sin((2 * Math.PI * this.t) / 480);
      const y = 0.11 * h * Math.sin((2 * Math.PI * this.t) / 330 + 1.3);
      this.camera.setViewOffset(w, h, -x, -y, w, h);
    } else if (this.camera.view && this.camera.view.enabled) {
      this.camera.clearViewOffset();
    }
  }

  // ---- the tour ----------------------------------------------------------------------------

  feature(event) {
    if (!setting("tour") || !this.loaded || this.selecting() || this.userHasCamera() || this.t < this.holdUntil || !event) return false;
    this.tourCount++;
    const place = this.eventPlace(event);
    this.tourToken = (this.tourToken || 0) + 1;
    if (this.tourCount % 3 === 0 || !place) {
      const dir = this.camera.position.clone().normalize().applyAxisAngle(new THREE.Vector3(0, 1, 0), 0.6);
      this.fly(dir, 3.4 * EARTH_R, 11);
      this.hideTourCaption();
      return true;
    }
    this.fly(place.dir, 1.55 * EARTH_R, 9);
    this.hideTourCaption();
    const token = this.tourToken;
    this.after(6, () => {
      if (token !== this.tourToken || this.selecting()) return;
      const { lat, lon } = earthLatLon(place.dir);
      const lines = [
        { text: place.name.toUpperCase() + " · " + earthCoordText(lat, lon) },
        { text: earthText(event.t), colour: sphereColour(earthText(event.d)), onClick: () => openEvent(event.id) },
      ];
      if (setting("epiSummary") && earthText(event.s)) lines.push({ text: earthText(event.s) });
      this.showCaption({ dir: place.dir, lines, tour: true });
    });
    return true;
  }

  hideTourCaption() {
    if (this.captionState && this.captionState.tour) this.hideCaption();
  }

  after(seconds, fn) {
    this.timers.push({ at: this.t + seconds, fn });
  }

  runTimers() {
    const due = this.timers.filter((timer) => timer.at <= this.t);
    if (!due.length) return;
    this.timers = this.timers.filter((timer) => timer.at > this.t);
    for (const timer of due) {
      try {
        timer.fn();
      } catch (error) {
        console.error("an Earth timer failed:", error);
      }
    }
  }

  // ---- caption and reticle -------------------------------------------------------------

  showCaption(wanted) {
    if (!wanted || !wanted.dir) return;
    this.captionBox.replaceChildren();
    for (const line of Array.isArray(wanted.lines) ? wanted.lines : []) {
      const row = el("div", "earth-caption-line" + (line.onClick ? " earth-clickable" : ""), earthText(line.text));
      if (line.colour) row.style.color = line.colour;
      if (line.onClick) {
        row.addEventListener("pointerdown", (e) => e.stopPropagation());
        row.addEventListener("click", () => line.onClick());
      }
      this.captionBox.appendChild(row);
    }
    this.captionState = { dir: wanted.dir.clone().normalize(), tour: Boolean(wanted.tour) };
    this.placeCaption();
  }

  hideCaption() {
    this.captionState = null;
    this.captionBox.hidden = true;
    this.reticle.hidden = true;
    this.captionBox.replaceChildren();
  }

  screenOf(world) {
    const p = world.clone().project(this.camera);
    if (p.z > 1) return null;
    return { x: ((p.x + 1) / 2) * this.view.width, y: ((1 - p.y) / 2) * this.view.height };
  }

  placeCaption() {
    const state = this.captionState;
    if (!state) return;
    const point = state.dir.clone().multiplyScalar(EARTH_R);
    const facing = state.dir.dot(this.camera.position.clone().normalize());
    const s = this.screenOf(point);
    if (!s || this.distance() > 2.1 * EARTH_R || facing < 0.08) {
      this.captionBox.hidden = true;
      this.reticle.hidden = true;
      return;
    }
    const w = this.view.width;
    const h = this.view.height;
    this.reticle.hidden = false;
    this.reticle.style.transform = "translate(" + (s.x - 18).toFixed(1) + "px," + (s.y - 18).toFixed(1) + "px) rotate(" + ((this.t * 40) % 360).toFixed(1) + "deg)";
    this.captionBox.hidden = false;
    const bw = this.captionBox.offsetWidth || 200;
    const bh = this.captionBox.offsetHeight || 40;
    let x = clamp(s.x - bw / 2, 4, Math.max(4, w - bw - 4));
    let y = s.y + 26;
    if (y + bh > h - 4) y = s.y - 26 - bh;
    y = clamp(y, 4, Math.max(4, h - bh - 4));
    this.captionBox.style.transform = "translate(" + x.toFixed(1) + "px," + y.toFixed(1) + "px)";
  }

  // ---- the sub-caption and the orbits chip ----------------------------------------------

  setSub(text) {
    if (text === null || text === undefined) {
      this.subText = this.failed ? EARTH_FAILED : this.loaded ? EARTH_SUB : "LOADING GEOGRAPHY";
    } else {
      this.subText = earthText(text);
    }
    this.ctx.setSub(this.subText);
  }

  showOrbitChip() {
    this.orbitChip.classList.toggle("on", Boolean(setting("orbits")));
  }

  applyOrbits(fly) {
    const on = Boolean(setting("orbits"));
    this.showOrbitChip();
    if (this.orbits) {
      try {
        this.orbits.setOn(on);
      } catch (error) {
        console.error("the orbital layer failed:", error);
      }
    }
    if (on && fly && !this.selecting()) this.fly(this.camera.position.clone().normalize(), 6.6 * EARTH_R, 3);
  }

  toggleOrbits(on) {
    if (Boolean(setting("orbits")) !== Boolean(on)) setSetting("orbits", Boolean(on));
    else this.applyOrbits(true);
  }

  // ---- selection -----------------------------------------------------------------------

  select(doc) {
    if (!this.loaded) {
      this.pendingSelection = doc || null;
      return;
    }
    if (!this.seismic) return;
    try {
      if (doc) {
        this.hideTourCaption();
        this.seismic.show(doc);
      } else {
        this.seismic.clear();
      }
    } catch (error) {
      console.error("the seismic map failed:", error);
    }
    this.applySelectionHiding();
    this.hideCard();
  }

  // ---- frames ----------------------------------------------------------------------------

  frame(dt) {
    const step = Number.isFinite(dt) && dt > 0 ? dt : 0;
    this.t += step;
    if (!this.craftResting) this.craftSeconds += step;
    this.runTimers();
    this.frameCamera(step);
    const far = this.farFactor();
    const zoom = this.zoomFactor();
    this.view.zoom = 0.3 + 0.7 * zoom;
    if (this.coast) {
      this.coast.material.opacity = 0.85 - 0.25 * far;
      this.borders.material.opacity = 0.42 - 0.22 * far;
    }
    const detail = Boolean(setting("mapDetail"));
    const fade = (object, opacity) => {
      if (!object) return;
      object.material.opacity = opacity;
      object.visible = detail && opacity > 0.001;
    };
    fade(this.layers.provinces, 0.13 * earthNear(far, 0.45, 0.15));
    fade(this.layers.riversMajor, 0.13 + 0.17 * earthNear(far, 0.6, 0.1));
    fade(this.layers.riversMinor, 0.2 * earthNear(far, 0.35, 0.1));
    if (this.layers.disputes) this.layers.disputes.visible = detail;
    if (this.layers.lights) {
      this.layers.lights.visible = Boolean(setting("lights"));
      if (this.t - this.sunAt >= 60 || this.sunAt > this.t) {
        this.sunAt = this.t;
        this.layers.lights.material.uniforms.sun.value.copy(earthSunDir());
      }
    }
    // Cables and lanes.
    for (const item of this.routeItems || []) {
      if (!item.line.visible) continue;
      if (item.lane) {
        const u = item.line.material.uniforms;
        u.offset.value = this.t * 0.25;
        u.opacity.value = item.news ? 0.65 + 0.25 * Math.sin(1.6 * this.t) : 0.16 + 0.12 * (1 - far);
      } else {
        item.line.material.opacity = item.news ? 0.6 + 0.25 * Math.sin(1.6 * this.t) : 0.2 + 0.12 * (1 - far);
      }
    }
    // Markers keep their size on screen; brackets turn slowly.
    for (const group of this.hotspots.children) {
      const marker = group.userData.marker;
      if (!marker) continue;
      marker.scale.setScalar(marker.userData.size * zoom);
      for (const kid of marker.children) if (kid.userData.turn) kid.rotation.z = this.t * 0.4;
    }
    if (this.points) this.points.material.uniforms.scale.value = 0.5 * this.view.height * Math.max(0.12, zoom);
    for (const item of this.craftItems || []) this.moveCraft(item);
    if (this.orbits) this.orbits.frame(step, this.t);
    if (this.seismic) this.seismic.frame(step, this.t);
    this.applySelectionHiding();
    this.frameLabels();
    this.placeCaption();
    if (this.lastPointer && this.hover) this.showHover(this.lastPointer.x, this.lastPointer.y);
  }

  // Labels show only facing the camera, the first 30 when close or 9 otherwise. (The label
  // layer looks at each label's own visibility only, not its group's.)
  frameLabels() {
    const view = this.camera.position.clone().normalize();
    const limit = this.distance() < 2.1 * EARTH_R ? 30 : 9;
    const on = this.hotspots.visible;
    let shown = 0;
    for (const label of this.hotspotLabels || []) {
      const facing = label.userData.dir.dot(view);
      const visible = on && facing > 0.25 && shown < limit;
      label.visible = visible;
      if (visible) {
        shown++;
        label.element.style.opacity = String(Math.min(1, (facing - 0.25) * 3));
      }
    }
  }

  // Once the label layer has placed the labels: one that would cover another gives way, the
  // selection's and the spacecraft's labels first, then the hotspots' in their order (the
  // busiest first); a label that would cross the panel's edge is hidden. Each comes back when
  // there is room.
  fitLabels() {
    const view = this.view;
    const point = { x: 0, y: 0 };
    const first = [];
    const hotspots = [];
    view.scene.traverse((object) => {
      if (!object.isCSS2DObject || !object.element.classList.contains("earth-label")) return;
      if (!view.labelPoint(object, point)) return;
      const entry = { object, x: point.x, y: point.y };
      if (object.element.classList.contains("earth-hotspot-label")) hotspots.push(entry);
      else first.push(entry);
    });
    const entries = [...first, ...hotspots].map(({ object, x, y }) => {
      const element = object.element;
      const w = element.offsetWidth;
      const h = element.offsetHeight;
      const left = x - w * object.center.x;
      const top = y - h * object.center.y;
      const fits = left >= 0 && top >= 0 && left + w <= view.width && top + h <= view.height;
      return { element, x: left, y: top, w, h, fits };
    });
    fitLabels(entries);
  }

  // ---- rendering: culling and the second pass ------------------------------------------

  beforeRender() {
    this.second.visible = false;
    this.culled = [];
    const camera = this.camera.position;
    const centre = new THREE.Vector3();
    const sphere = new THREE.Sphere();
    this.glow.traverse((object) => {
      if (!object.visible || !object.geometry || object.isPoints || object.isCSS2DObject) return;
      const material = object.material;
      if (material && material.depthTest === false) return;
      if (!object.geometry.boundingSphere) object.geometry.computeBoundingSphere();
      sphere.copy(object.geometry.boundingSphere).applyMatrix4(object.matrixWorld);
      centre.copy(sphere.center);
      const d = centre.clone().sub(camera);
      const lengthSq = d.lengthSq();
      if (lengthSq < 1e-9) return;
      const t = clamp(-camera.dot(d) / lengthSq, 0, 1);
      if (t >= 1) return;
      const closest = camera.clone().add(d.multiplyScalar(t));
      if (closest.length() < EARTH_R - sphere.radius) {
        object.visible = false;
        this.culled.push(object);
      }
    });
  }

  afterRender() {
    for (const object of this.culled || []) object.visible = true;
    this.culled = [];
    this.second.visible = true;
    const renderer = this.view.renderer;
    const autoClear = renderer.autoClear;
    renderer.autoClear = false;
    renderer.setRenderTarget(null);
    renderer.clearDepth();
    const background = this.view.scene.background;
    this.world.visible = false;
    this.glow.visible = false;
    this.view.scene.background = null;
    renderer.render(this.view.scene, this.camera);
    this.view.scene.background = background;
    this.world.visible = true;
    this.glow.visible = true;
    renderer.autoClear = autoClear;
  }

  // ---- hover and click -------------------------------------------------------------------

  bindPointer() {
    const target = this.ctx.body;
    this.onDown = (e) => {
      this.pointerDown = { x: e.clientX, y: e.clientY };
    };
    this.onUp = (e) => {
      const down = this.pointerDown;
      this.pointerDown = null;
      if (!down || Math.hypot(e.clientX - down.x, e.clientY - down.y) > 5) return;
      const found = this.nearest(e.clientX, e.clientY);
      if (found && typeof found.item.action === "function") {
        try {
          found.item.action();
        } catch (error) {
          console.error("an Earth click failed:", error);
        }
      }
    };
    this.onMove = (e) => {
      this.lastPointer = { x: e.clientX, y: e.clientY };
      this.showHover(e.clientX, e.clientY);
    };
    this.onLeave = () => {
      this.lastPointer = null;
      this.hideCard();
    };
    target.addEventListener("pointerdown", this.onDown);
    target.addEventListener("pointerup", this.onUp);
    target.addEventListener("pointermove", this.onMove);
    target.addEventListener("pointerleave", this.onLeave);
  }

  // Every offered item with its place on screen (panel coordinates), facing the camera.
  hitList() {
    const selecting = this.selecting();
    const view = this.camera.position.clone().normalize();
    this.camera.updateMatrixWorld();
    const out = [];
    for (const item of this.hits) {
      if (selecting ? item.owner !== "selection" : item.owner === "selection") continue;
      if (typeof item.visible === "function" && !item.visible()) continue;
      let position;
      try {
        position = item.position();
      } catch {
        continue;
      }
      if (!position) continue;
      if (position.clone().normalize().dot(view) < 0.08) continue;
      const s = this.screenOf(position);
      if (!s) continue;
      out.push({ item, x: s.x, y: s.y });
    }
    return out;
  }

  nearest(clientX, clientY) {
    const rect = this.ctx.body.getBoundingClientRect();
    const x = clientX - rect.left;
    const y = clientY - rect.top;
    let best = null;
    let bestScore = Infinity;
    for (const hit of this.hitList()) {
      const d = Math.hypot(hit.x - x, hit.y - y);
      const kind = hit.item.kind;
      const reach = kind === "small" ? 9 : kind === "craft" ? 22 : 16;
      if (d > reach) continue;
      const score = kind === "small" ? d + 4 : d;
      if (score < bestScore) {
        bestScore = score;
        best = hit;
      }
    }
    return best;
  }

  showHover(clientX, clientY) {
    const found = this.nearest(clientX, clientY);
    this.craftResting = Boolean(found && found.item.craft);
    if (!found) {
      this.hideCard();
      return null;
    }
    let lines = [];
    try {
      lines = found.item.card() || [];
    } catch {
      lines = [];
    }
    if (!this.hover || this.hover.item !== found.item) {
      this.card.replaceChildren();
      for (const line of lines) {
        const row = el("div", "earth-card-line" + (line.strong ? " strong" : ""), earthText(line.text));
        if (line.colour) row.style.color = line.colour;
        this.card.appendChild(row);
      }
      if (found.item.hint) this.card.appendChild(el("div", "earth-card-hint", found.item.hint));
    }
    this.hover = { item: found.item };
    this.card.hidden = false;
    const rect = this.ctx.body.getBoundingClientRect();
    const w = this.card.offsetWidth || 200;
    const h = this.card.offsetHeight || 60;
    const x = clamp(clientX - rect.left + 14, 4, Math.max(4, rect.width - w - 4));
    const y = clamp(clientY - rect.top + 14, 4, Math.max(4, rect.height - h - 4));
    this.card.style.transform = "translate(" + x.toFixed(1) + "px," + y.toFixed(1) + "px)";
    this.ctx.body.style.cursor = found.item.action ? "pointer" : "";
    return found;
  }

  hideCard() {
    this.hover = null;
    this.craftResting = false;
    this.card.hidden = true;
    this.card.replaceChildren();
    this.ctx.body.style.cursor = "";
  }

  // ---- documents and settings ---------------------------------------------------------------

  data(kind, doc) {
    if (kind === "recent") {
      this.refreshes++;
      const recent = doc && doc.recent && Array.isArray(doc.recent.events) ? doc.recent.events : [];
      const geo = doc && doc.geo && Array.isArray(doc.geo.places) ? doc.geo.places : [];
      this.recent = recent;
      this.geo = geo;
      this.placeAll();
    } else if (kind === "places") {
      this.placesDoc = doc && typeof doc === "object" ? doc : null;
      this.reindex();
      this.buildCables();
      if (this.orbits) {
        try {
          this.orbits.rebuild();
        } catch (error) {
          console.error("the orbital layer failed to rebuild:", error);
        }
      }
      this.placeAll();
    }
  }

  settingChanged(key) {
    if (key === null || key === "accent") {
      this.recolour();
      this.placeAll();
    }
    if (key === null || key === "cables" || key === "lanes") this.applyRouteVisibility();
    if (key === null || key === "orbits") this.applyOrbits(key === "orbits");
  }

  resize() {
    if (this.captionState) this.placeCaption();
  }

  dispose() {
    this.disposed = true;
    const target = this.ctx.body;
    target.removeEventListener("pointerdown", this.onDown);
    target.removeEventListener("pointerup", this.onUp);
    target.removeEventListener("pointermove", this.onMove);
    target.removeEventListener("pointerleave", this.onLeave);
    try {
      if (this.orbits) this.orbits.dispose();
      if (this.seismic) this.seismic.dispose();
    } catch (error) {
      console.error("the Earth's layers failed to close:", error);
    }
    this.controls.dispose();
    for (const thing of Object.values(this.shared)) thing.dispose();
    this.view.dispose();
    this.overlay.remove();
  }

  // ---- for tests ---------------------------------------------------------------------------

  state() {
    return {
      ready: this.loaded,
      failed: this.failed,
      source: this.geographySource || null,
      sub: this.subText,
      placeAll: this.placeAllCount,
      refreshes: this.refreshes,
      drawn: { ...this.drawn },
      labels: (this.hotspotLabels || []).length,
      layers: Object.keys(this.layers).filter((name) => this.layers[name]),
      layersDone: Boolean(this.layersLoaded),
      camera: { distance: this.distance(), ...earthLatLon(this.camera.position) },
      selecting: this.selecting(),
      caption: this.captionState && !this.captionBox.hidden ? this.captionBox.textContent : null,
    };
  }
}

registerPanel("globe", (ctx) => {
  const panel = new EarthPanel(ctx);
  const toLatLon = (dir) => (dir ? earthLatLon(dir) : null);
  // The Earth's inside, for tests.
  hq.earth = {
    earth: panel.earth,
    panel,
    ready: () => panel.loaded,
    sub: () => panel.subText,
    state: () => panel.state(),
    counts: () => ({ ...panel.drawn }),
    locate: (name) => toLatLon(panel.locate(name)),
    eventAt: (id) => {
      const at = panel.eventDirs && panel.eventDirs.get(String(id));
      return at ? { ...earthLatLon(at.dir), place: at.place } : null;
    },
    eventPlace: (event) => {
      const place = panel.eventPlace(event);
      return place ? { name: place.name, ...earthLatLon(place.dir) } : null;
    },
    finerFirst: (names) => panel.finerFirst(names),
    // The offered hover targets on screen, with their cards as text (panel coordinates).
    hits: () => panel.hitList().map(({ item, x, y }) => ({
      x, y, kind: item.kind, owner: item.owner,
      card: (item.card() || []).map((line) => earthText(line.text)),
    })),
    // Moves the pointer logic to a point of the panel; the card's text and its element.
    hover: (x, y) => {
      const rect = ctx.body.getBoundingClientRect();
      panel.lastPointer = { x: rect.left + x, y: rect.top + y };
      panel.showHover(rect.left + x, rect.top + y);
      return panel.card.hidden ? null : panel.card.textContent;
    },
    card: () => panel.card,
    look: (lat, lon, distance = 3.4 * EARTH_R) => {
      panel.flight = null;
      panel.camera.position.copy(earthDir(lat, lon).multiplyScalar(distance));
      panel.camera.lookAt(0, 0, 0);
      panel.userTook = panel.t;
      panel.controls.update();
    },
    placeAll: () => panel.placeAll(),
    setSetting: (key, value) => setSetting(key, value),
    frames: (count, dt = 1 / 60) => {
      for (let i = 0; i < count; i++) panel.frame(dt);
      return panel.state();
    },
    render: () => panel.view.render(),
    memory: () => ({ ...panel.view.memory(), overlay: panel.overlay.querySelectorAll("*").length }),
  };
  return panel;
});
