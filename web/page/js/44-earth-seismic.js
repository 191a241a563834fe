// The seismic map of a selection on the Earth: the selection's place is the epicentre; linked
// places are incidents standing over or sinking under the surface by how busy they are against
// their normal; the place the news comes from and the interested parties are joined to it by
// arcs. Everything here is made from the links document (/api/links) and freed on clear.

const EARTH_INCIDENTS_SHOWN = 40;
const EARTH_INCIDENT_LABELS = 7;
const EARTH_PARTIES_SHOWN = 12;
const EARTH_PARTY_LABELS = 8;
const EARTH_CAPTION_DELAY = 4.2;
const EARTH_HOLD_SECONDS = 60;
const EARTH_FLY_SECONDS = 4;
const EARTH_OVER = 1.15;
const EARTH_UNDER = 0.87;

// A list of non-empty names from a document value.
function earthNames(value) {
  const out = [];
  for (const item of Array.isArray(value) ? value : []) {
    const text = typeof item === "string" ? item.trim() : "";
    if (text && !out.includes(text)) out.push(text);
  }
  return out;
}

function earthObject(value) {
  return value && typeof value === "object" && !Array.isArray(value) ? value : {};
}

// The share of a value in the largest: √(value / largest), where a largest of 0 (or less, or not
// a number) gives 0 and a value below 0 counts as 0, so no share is ever NaN.
function earthShare(value, largest) {
  const top = earthCraftNumber(largest, 0);
  if (!(top > 0)) return 0;
  return Math.sqrt(Math.min(1, Math.max(0, earthCraftNumber(value, 0)) / top));
}

// A place's standing against its normal: "over" from 1.15, "under" at 0.87 or less, else "level".
function earthRatioState(ratio) {
  if (ratio >= EARTH_OVER) return "over";
  if (ratio <= EARTH_UNDER) return "under";
  return "level";
}

function earthRatioHeat(ratio) {
  return Math.min(1, Math.abs(Math.log(ratio)) / Math.log(3));
}

// A colour between two, as "#rrggbb".
function earthMix(from, to, share) {
  const c = new THREE.Color(from).lerp(new THREE.Color(to), clamp(earthCraftNumber(share, 0), 0, 1));
  return "#" + c.getHexString();
}

function earthIncidentColour(state, heat) {
  if (state === "over") return earthMix("#ffb000", "#ff3348", heat);
  if (state === "under") return earthMix("#62dcff", "#3b5bff", heat);
  return "#d6e6ee";
}

// The links document's statistics for a place: its `places` entry under the name (or a name
// that normalises the same). A ratio that is missing, not finite or not above 0 reads as 1.
function earthPlaceStats(earth, places, name) {
  let entry = Object.prototype.hasOwnProperty.call(places, name) ? places[name] : undefined;
  if (entry === undefined) {
    const key = earth.norm(name);
    for (const other of Object.keys(places)) {
      if (earth.norm(other) === key) {
        entry = places[other];
        break;
      }
    }
  }
  const known = Boolean(entry) && typeof entry === "object";
  const raw = known ? earthCraftNumber(entry.ratio, 1) : 1;
  const ratio = raw > 0 ? raw : 1;
  return {
    ratio,
    known,
    recent: known ? earthCraftNumber(entry.recent, 0) : 0,
    prior: known ? earthCraftNumber(entry.prior, 0) : 0,
  };
}

function earthLatLonText(earth, dir) {
  const at = earth.latLon(dir);
  const lat = earthCraftNumber(at && at.lat, 0);
  const lon = earthCraftNumber(at && at.lon, 0);
  return Math.abs(lat).toFixed(2) + "°" + (lat >= 0 ? "N" : "S") + " " + Math.abs(lon).toFixed(2) + "°" + (lon >= 0 ? "E" : "W");
}

function earthRelationText(relation) {
  return String(relation ?? "").replace(/_/g, " ");
}

// What a selection shows, worked out from its links document before anything is drawn:
// epicentre, incidents with magnitudes and states, origin, parties, the texts, and where the
// camera goes.
function earthSeismicPlan(earth, doc) {
  const R = earth.R;
  const node = earthObject(doc && doc.node);
  const links = (Array.isArray(doc && doc.links) ? doc.links : []).filter((link) => link && typeof link === "object");
  const places = earthObject(doc && doc.places);

  // Where a name stands: an orbit of the places document on its orbit, else the located point.
  const where = (name) => {
    const entry = earth.entry(name);
    if (entry && typeof entry === "object" && Number.isFinite(earthCraftNumber(entry.alt, NaN))) {
      const radius = earthOrbitRadius(R, entry.alt);
      if (radius !== null) {
        const point = earthOrbitPoint(earth, entry, 0);
        return { name, key: earth.norm(name), dir: point.clone().normalize(), orbit: entry, radius };
      }
    }
    const dir = earth.locate(name);
    if (!dir) return null;
    const unit = dir.clone().normalize();
    if (!Number.isFinite(unit.x + unit.y + unit.z)) return null;
    return { name, key: earth.norm(name), dir: unit, orbit: null, radius: R };
  };
  const firstPlace = (names) => {
    for (const name of names) {
      const found = where(name);
      if (found) return found;
    }
    return null;
  };

  const affects = earthNames(node.affects);
  const own = earthNames([...affects, ...earthNames(node.p)]);
  const from = earthNames(node.from);
  const epicentre = firstPlace(earth.finerFirst(own.filter((name) => earth.specific(name))))
    || firstPlace(earth.finerFirst(from.filter((name) => earth.specific(name))))
    || firstPlace(own);

  // Incidents: the first two locatable places of an event link, the first of any other.
  const gathered = new Map();
  for (const link of links) {
    const want = link.k === "event" ? 2 : 1;
    let taken = 0;
    for (const name of earthNames(link.p)) {
      if (taken >= want) break;
      const found = where(name);
      if (!found) continue;
      taken++;
      if (epicentre && found.key === epicentre.key) continue;
      let incident = gathered.get(found.key);
      if (!incident) {
        incident = { ...found, magnitude: 0, links: [] };
        gathered.set(found.key, incident);
      }
      const weight = earthCraftNumber(link.w, 0.3);
      incident.magnitude += earthCraftNumber(link.lw, 0) * Math.min(1.5, weight + 0.3);
      if (!incident.links.includes(link)) incident.links.push(link);
    }
  }
  const incidents = [...gathered.values()];
  for (const incident of incidents) incident.magnitude = Math.max(0, earthCraftNumber(incident.magnitude, 0));
  incidents.sort((a, b) => b.magnitude - a.magnitude);
  incidents.splice(EARTH_INCIDENTS_SHOWN);
  const largest = incidents.reduce((top, incident) => Math.max(top, incident.magnitude), 0);
  for (const incident of incidents) {
    incident.mag = earthShare(incident.magnitude, largest);
    const stats = earthPlaceStats(earth, places, incident.name);
    Object.assign(incident, stats);
    incident.state = earthRatioState(stats.ratio);
    incident.heat = earthRatioHeat(stats.ratio);
    incident.colour = earthIncidentColour(incident.state, incident.heat);
    incident.percent = Math.round(Math.abs(stats.ratio - 1) * 100);
  }

  // The origin: the first `from` place that can be located.
  const origin = firstPlace(from);

  // Interested parties: up to 12 that can be located.
  const parties = [];
  for (const party of Array.isArray(doc && doc.parties) ? doc.parties : []) {
    if (parties.length >= EARTH_PARTIES_SHOWN) break;
    if (!party || typeof party !== "object") continue;
    const name = typeof party.name === "string" ? party.name.trim() : "";
    if (!name) continue;
    const found = where(name);
    if (!found) continue;
    const stake = clamp(earthCraftNumber(party.w, 0), 0, 1);
    parties.push({ ...found, party, stake, colour: earthMix("#b98cff", "#ffffff", 0.3 * stake),
      at: typeof party.at === "string" ? party.at : "", why: typeof party.why === "string" ? party.why : "" });
  }

  const over = incidents.filter((incident) => incident.state === "over").length;
  const under = incidents.filter((incident) => incident.state === "under").length;
  const title = epicentre ? epicentre.name.toUpperCase() : "NO PLACE OF ITS OWN";
  const sub = title + " · ▲ " + over + " OVER NORMAL · ▼ " + under + " UNDER · ◆ " + parties.length + " INTERESTED";

  // The camera: to the epicentre (farther for an orbit), else the magnitude-weighted middle of
  // the incidents (all alike when every magnitude is 0).
  let fly = null;
  if (epicentre) {
    const distance = epicentre.orbit ? Math.max(2.05, 1.7 * (epicentre.radius / R)) : 2.05;
    fly = { dir: epicentre.dir.clone(), distance: distance * R };
  } else if (incidents.length) {
    const total = incidents.reduce((sum, incident) => sum + incident.magnitude, 0);
    const middle = new THREE.Vector3();
    for (const incident of incidents) middle.addScaledVector(incident.dir, total > 0 ? incident.magnitude : 1);
    if (middle.length() < 1e-6) middle.copy(incidents[0].dir);
    fly = { dir: middle.normalize(), distance: 2.6 * R };
  }

  // Every place the selection names, for the orbital layer's emphasis.
  const involved = new Set();
  for (const name of [...own, ...from]) involved.add(earth.norm(name));
  for (const link of links) for (const name of earthNames(link.p)) involved.add(earth.norm(name));

  return { node, epicentre, incidents, origin, parties, over, under, sub, fly, involved,
    chip: incidents.length + " INCIDENTS · ✕" };
}

// The card lines of an incident.
function earthIncidentCard(incident) {
  const lines = [{ text: incident.name.toUpperCase(), colour: incident.colour, strong: true }];
  if (incident.state === "level") {
    lines.push({ text: "AT ITS NORMAL" });
  } else {
    lines.push({ text: (incident.state === "over" ? "▲ " : "▼ ") + incident.percent + "%"
      + (incident.state === "over" ? " OVER" : " UNDER") + " ITS NORMAL"
      + (incident.known ? " · " + incident.recent + " EVENTS IN 2 DAYS" : ""), colour: incident.colour });
  }
  for (const link of incident.links.slice(0, 3)) {
    lines.push({ text: String(link.t ?? "") + " · " + earthRelationText(link.r) + " " + earthCraftNumber(link.lw, 0).toFixed(2) });
  }
  return lines;
}

function earthIncidentLabelText(incident) {
  return incident.name.toUpperCase() + " " + (incident.state === "over" ? "▲ +" : "▼ −") + incident.percent + "%";
}

function earthIncidentTooltip(incident) {
  if (!incident.known || !(incident.prior > 0)) return "No history yet";
  return incident.recent + " events in the last two days · " + incident.percent + "% "
    + (incident.state === "over" ? "above" : "below") + " its normal share";
}

// Points of an arc between two directions at the surface, lifted in proportion to the distance.
function earthArcPoints(R, a, b, samples = 48) {
  const angle = a.angleTo(b);
  const lift = 0.16 * angle;
  const points = [];
  const axis = new THREE.Vector3().crossVectors(a, b);
  const straight = axis.lengthSq() < 1e-12;
  if (straight) axis.set(0, 1, 0);
  axis.normalize();
  for (let i = 0; i <= samples; i++) {
    const s = i / samples;
    const p = straight ? a.clone().lerp(b, s).normalize() : a.clone().applyAxisAngle(axis, angle * s);
    points.push(p.multiplyScalar(R * (1.003 + lift * Math.sin(Math.PI * s))));
  }
  return points;
}

function earthPointOn(points, share) {
  const x = clamp(earthCraftNumber(share, 0), 0, 1) * (points.length - 1);
  const i = Math.min(points.length - 2, Math.floor(x));
  return points[i].clone().lerp(points[i + 1], x - i);
}

// A group standing on the surface at a direction, its +y axis pointing out.
function earthFoot(R, dir, lift = 1.0015) {
  const foot = new THREE.Group();
  foot.position.copy(dir).multiplyScalar(R * lift);
  foot.quaternion.setFromUnitVectors(new THREE.Vector3(0, 1, 0), dir);
  return foot;
}

function earthFlatRing(inner, outer, sides, colour, opacity) {
  const geometry = new THREE.RingGeometry(inner, outer, sides);
  geometry.rotateX(-Math.PI / 2);
  const material = new THREE.MeshBasicMaterial({ color: colour, transparent: true, opacity, side: THREE.DoubleSide,
    depthWrite: false });
  return new THREE.Mesh(geometry, material);
}

function earthBall(radius, colour, opacity = 1) {
  return new THREE.Mesh(new THREE.SphereGeometry(radius, 10, 8),
    new THREE.MeshBasicMaterial({ color: colour, transparent: true, opacity, depthWrite: false }));
}

// The seismic map of one Earth panel (see the `earth` object in 40-earth.js).
function earthSeismic(earth) {
  const R = earth.R;
  let plan = null;
  let glowRoot = null;
  let lineRoot = null;
  let chip = null;
  let removers = [];
  let animated = []; // per-frame updates: (t, zoom, facing) => void
  let labels = []; // { label, dir }
  let shownAt = 0;
  let captioned = false;

  let items = []; // the hover and click targets offered
  const hit = (item) => {
    const full = { owner: "selection", kind: "small", ...item };
    items.push(full);
    removers.push(earth.hit(full));
  };
  const addLabel = (text, colour, className, position, dir, tooltip) => {
    const label = earth.label(text, colour, className);
    label.position.copy(position);
    if (tooltip) label.element.title = tooltip;
    lineRoot.add(label);
    labels.push({ label, dir });
    return label;
  };

  // An arc with a pulse running along it at `laps` a second.
  const addArc = (from, to, colour, opacity, laps, dashed) => {
    const points = earthArcPoints(R, from, to);
    const geometry = new THREE.BufferGeometry().setFromPoints(points);
    const material = dashed
      ? new THREE.LineDashedMaterial({ color: colour, transparent: true, opacity, dashSize: 0.9, gapSize: 0.6, depthWrite: false })
      : new THREE.LineBasicMaterial({ color: colour, transparent: true, opacity, depthWrite: false });
    const line = new THREE.Line(geometry, material);
    if (dashed) line.computeLineDistances();
    lineRoot.add(line);
    const pulse = earthBall(R * 0.006, colour, Math.min(1, opacity + 0.3));
    glowRoot.add(pulse);
    const offset = Math.random();
    animated.push((t, zoom) => {
      pulse.position.copy(earthPointOn(points, (t * laps + offset) % 1));
      pulse.scale.setScalar(zoom);
    });
  };

  // The extras of an orbit: its ring, a dashed tether to the ground, its drawing and a height label.
  const addOrbit = (place, colour) => {
    const entry = place.orbit;
    const point = earthOrbitPoint(earth, entry, 0);
    lineRoot.add(earthOrbitLine(earth, entry, colour, 0.35));
    const tether = new THREE.Line(new THREE.BufferGeometry().setFromPoints([place.dir.clone().multiplyScalar(R), point]),
      new THREE.LineDashedMaterial({ color: colour, transparent: true, opacity: 0.55, dashSize: 0.8, gapSize: 0.5, depthWrite: false }));
    tether.computeLineDistances();
    lineRoot.add(tether);
    const drawing = entry.m
      ? earthCraftDrawing(entry.m)
      : new THREE.LineSegments(new THREE.EdgesGeometry(new THREE.OctahedronGeometry(0.4)),
        new THREE.LineBasicMaterial({ color: colour, transparent: true }));
    drawing.position.copy(point);
    lineRoot.add(drawing);
    animated.push((t, zoom) => {
      drawing.scale.setScalar(R * 0.06 * (0.35 + 0.65 * zoom));
      drawing.rotation.y = t * 0.3;
    });
    const km = Math.round(Math.max(0, earthCraftNumber(entry.alt, 0)));
    addLabel(earthHeightText(entry.alt), colour, "earth-seismic-height", point.clone().multiplyScalar(1.03), place.dir,
      "About " + earthGrouped(km) + " km up · inclined " + earthIncText(entry)
      + "° · heights on the globe are compressed");
  };

  const drawEpicentre = (epi) => {
    const foot = earthFoot(R, epi.dir);
    glowRoot.add(foot);
    const core = earthBall(R * 0.009, "#ffffff");
    core.position.y = R * 0.004;
    const marker = earthFlatRing(R * 0.012, R * 0.016, 32, "#ffffff", 0.9);
    foot.add(core, marker);
    const rings = [0, 1, 2].map(() => {
      const ring = earthFlatRing(R * 0.014, R * 0.0165, 48, "#ffffff", 0.85);
      foot.add(ring);
      return ring;
    });
    animated.push((t, zoom) => {
      foot.scale.setScalar(zoom);
      rings.forEach((ring, k) => {
        const u = (t * 0.33 + k / 3) % 1;
        ring.scale.setScalar(1 + 5 * u);
        ring.material.opacity = 0.85 * (1 - u);
      });
    });
    hit({ position: () => epi.dir.clone().multiplyScalar(R),
      card: () => [{ text: epi.name.toUpperCase(), strong: true }, { text: "EPICENTRE · WHERE IT LANDS" }] });
  };

  const drawIncident = (incident, epi, labelled) => {
    const foot = earthFoot(R, incident.dir);
    glowRoot.add(foot);
    const { mag, heat, state, colour } = incident;
    const length = R * (0.035 + 0.22 * mag) * (state === "level" ? 0.45 : 0.6 + 0.4 * heat);
    const width = R * (0.0035 + 0.006 * mag);
    const sign = state === "under" ? -1 : 1;
    const geometry = new THREE.CylinderGeometry(1, 1, 1, 8, 1, true);
    geometry.translate(0, 0.5, 0);
    const through = state === "under";
    const column = new THREE.Mesh(geometry, new THREE.MeshBasicMaterial({ color: colour, transparent: true, opacity: 0.5,
      side: THREE.DoubleSide, depthTest: !through, depthWrite: false }));
    column.scale.set(width, sign * length, width);
    const cap = earthBall(width * 1.4, colour, 0.8);
    cap.material.depthTest = !through;
    cap.position.y = sign * length;
    const ring = earthFlatRing(width * 2.2, width * 3, 32, colour, 0.6);
    foot.add(column, cap, ring);
    const phase = Math.random();
    animated.push((t, zoom, facing) => {
      foot.scale.setScalar(zoom);
      if (through) {
        const front = incident.dir.dot(facing) > 0;
        column.visible = front;
        cap.visible = front;
      }
      if (state === "over") {
        const u = (t * 0.5 + phase) % 1;
        ring.scale.setScalar(1 + 2 * u);
        ring.material.opacity = 0.6 * (1 - u);
      } else if (state === "under") {
        const u = (t * 0.5 + phase) % 1;
        ring.scale.setScalar(3 - 2 * u);
        ring.material.opacity = 0.6 * u;
      } else {
        ring.scale.setScalar(1 + 0.15 * Math.sin(2 * t + phase * 6.28));
        ring.material.opacity = 0.4;
      }
    });
    if (epi) addArc(epi.dir, incident.dir, colour, 0.25 + 0.55 * mag, 0.18 + 0.3 * mag, false);
    if (labelled) {
      incident.label = earthIncidentLabelText(incident);
      addLabel(incident.label, colour, "earth-seismic-label", incident.dir.clone().multiplyScalar(R * 1.03), incident.dir,
        earthIncidentTooltip(incident));
    }
    const events = incident.links.filter((link) => link.k === "event" && link.id !== undefined && link.id !== null);
    const strongest = events.reduce((best, link) => (!best || earthCraftNumber(link.lw, 0) > earthCraftNumber(best.lw, 0) ? link : best), null);
    const first = incident.links.find((link) => link.id !== undefined && link.id !== null);
    hit({
      position: () => incident.dir.clone().multiplyScalar(R),
      card: () => earthIncidentCard(incident),
      hint: strongest ? "CLICK: READ THE STRONGEST LINK" : first ? "CLICK: SELECT IT" : undefined,
      action: strongest ? () => openEvent(strongest.id) : first ? () => select(first.id) : undefined,
    });
  };

  const drawOrigin = (origin, epi) => {
    const mark = new THREE.LineSegments(new THREE.EdgesGeometry(new THREE.OctahedronGeometry(R * 0.01)),
      new THREE.LineBasicMaterial({ color: "#ffffff", transparent: true, opacity: 0.95 }));
    const foot = earthFoot(R, origin.dir, 1.01);
    foot.add(mark);
    glowRoot.add(foot);
    animated.push((t, zoom) => {
      foot.scale.setScalar(zoom);
      mark.rotation.y = t * 0.8;
    });
    if (epi) addArc(origin.dir, epi.dir, "#ffffff", 0.5, 0.3, true);
    addLabel("◇ FROM " + origin.name.toUpperCase(), "#ffffff", "earth-seismic-label", origin.dir.clone().multiplyScalar(R * 1.03),
      origin.dir);
    hit({ position: () => origin.dir.clone().multiplyScalar(R),
      card: () => [{ text: origin.name.toUpperCase(), strong: true }, { text: "WHERE THE NEWS COMES FROM" }] });
  };

  const drawParty = (party, epi, labelled) => {
    const foot = earthFoot(R, party.dir);
    const ring = earthFlatRing(R * 0.011, R * 0.015, 6, party.colour, 0.9);
    foot.add(ring);
    glowRoot.add(foot);
    animated.push((t, zoom) => {
      foot.scale.setScalar(zoom);
      ring.rotation.y = t * 0.2;
    });
    if (epi && party.dir.angleTo(epi.dir) >= 0.02) {
      addArc(epi.dir, party.dir, party.colour, 0.12 + 0.4 * party.stake, 0.15 + 0.2 * party.stake, false);
    }
    const stake = Math.round(party.stake * 100);
    if (labelled) {
      addLabel(party.name.toUpperCase() + " ◆" + stake, party.colour, "earth-seismic-label earth-seismic-party",
        party.dir.clone().multiplyScalar(R * 1.03), party.dir);
    }
    const id = party.party.id;
    hit({
      position: () => party.dir.clone().multiplyScalar(R),
      card: () => {
        const lines = [{ text: party.name.toUpperCase(), colour: party.colour, strong: true },
          { text: "INTERESTED PARTY · STAKE " + stake + (party.at ? " IN " + party.at.toUpperCase() : "") }];
        if (party.why) lines.push({ text: party.why });
        return lines;
      },
      hint: id !== undefined && id !== null ? "CLICK: SELECT IT" : undefined,
      action: id !== undefined && id !== null ? () => select(id) : undefined,
    });
  };

  const captionLines = () => {
    const { epicentre: epi, origin, node } = plan;
    const where = epi.orbit
      ? earthHeightText(epi.orbit.alt) + " · INCLINED " + earthIncText(epi.orbit) + "°"
      : earthLatLonText(earth, epi.dir);
    let head = "EPICENTRE · " + epi.name.toUpperCase() + " · " + where;
    if (origin && origin.key !== epi.key) head += " · FROM " + origin.name.toUpperCase();
    const lines = [{ text: head }];
    const isEvent = node.k === "event";
    const title = String(node.t ?? "");
    if (title) {
      lines.push({ text: title, colour: isEvent ? sphereColour(node.d) : undefined,
        onClick: isEvent && node.id !== undefined ? () => openEvent(node.id) : undefined });
    }
    if (setting("epiSummary") && typeof node.sum === "string" && node.sum) lines.push({ text: node.sum });
    return lines;
  };

  const teardown = () => {
    for (const remove of removers) remove();
    removers = [];
    items = [];
    if (glowRoot) disposeObject(glowRoot);
    if (lineRoot) disposeObject(lineRoot);
    glowRoot = null;
    lineRoot = null;
    animated = [];
    labels = [];
    if (chip) chip.remove();
    chip = null;
  };

  const seismic = {
    show(doc) {
      // A selection replacing another: its caption waits for the new flight.
      if (plan) earth.caption.hide();
      teardown();
      plan = earthSeismicPlan(earth, doc);
      glowRoot = new THREE.Group();
      glowRoot.name = "earth-seismic";
      lineRoot = new THREE.Group();
      lineRoot.name = "earth-seismic-lines";
      earth.glow.add(glowRoot);
      earth.lines.add(lineRoot);
      const epi = plan.epicentre;
      if (epi) drawEpicentre(epi);
      let incidentLabels = 0;
      for (const incident of plan.incidents) {
        const labelled = incident.state !== "level" && incidentLabels < EARTH_INCIDENT_LABELS;
        if (labelled) incidentLabels++;
        drawIncident(incident, epi, labelled);
      }
      const orbitsDrawn = new Set();
      for (const place of [epi, ...plan.incidents]) {
        if (!place || !place.orbit || orbitsDrawn.has(place.key)) continue;
        orbitsDrawn.add(place.key);
        addOrbit(place, place === epi ? "#ffffff" : place.colour);
      }
      if (plan.origin && (!epi || plan.origin.key !== epi.key)) drawOrigin(plan.origin, epi);
      let partyLabels = 0;
      for (const party of plan.parties) {
        const labelled = partyLabels < EARTH_PARTY_LABELS && (!epi || party.dir.angleTo(epi.dir) >= 0.1);
        if (labelled) partyLabels++;
        drawParty(party, epi, labelled);
      }
      chip = el("button", "earth-seismic-chip", plan.chip);
      chip.type = "button";
      chip.addEventListener("pointerdown", (event) => event.stopPropagation());
      chip.addEventListener("click", (event) => {
        event.stopPropagation();
        clearSelection();
      });
      earth.overlay.appendChild(chip);
      earth.setSub(plan.sub);
      if (earth.orbits) earth.orbits.involve(plan.involved);
      if (plan.fly) earth.fly(plan.fly.dir.clone(), plan.fly.distance, EARTH_FLY_SECONDS);
      earth.hold(EARTH_HOLD_SECONDS);
      shownAt = earthCraftNumber(earth.time(), 0);
      captioned = false;
      seismic.frame(0);
    },
    clear() {
      const was = plan !== null;
      teardown();
      plan = null;
      captioned = false;
      if (!was) return;
      earth.caption.hide();
      earth.defaultSub();
      earth.hold(0);
      if (earth.orbits) earth.orbits.involve(null);
    },
    active: () => plan !== null,
    frame() {
      if (!plan) return;
      const t = earthCraftNumber(earth.time(), 0);
      const zoom = clamp(earthCraftNumber(earth.zoom(), 1), 0.08, 1);
      const facing = earth.view.camera.position.clone().normalize();
      for (const update of animated) update(t, zoom, facing);
      for (const { label, dir } of labels) label.visible = dir.dot(facing) > 0.05;
      if (!captioned && plan.epicentre && t - shownAt >= EARTH_CAPTION_DELAY) {
        captioned = true;
        earth.caption.show({ dir: plan.epicentre.dir.clone(), lines: captionLines() });
      }
    },
    dispose() {
      teardown();
      plan = null;
    },
    // For tests: what the map shows now, and whether every number that reached three.js is finite.
    state() {
      if (!plan) return { active: false, chip: null };
      const vec = (v) => (v ? [v.x, v.y, v.z] : null);
      return {
        active: true,
        epicentre: plan.epicentre ? plan.epicentre.name : null,
        sub: plan.sub,
        chip: chip ? chip.textContent : null,
        fly: plan.fly ? { dir: vec(plan.fly.dir), distance: plan.fly.distance } : null,
        incidents: plan.incidents.map((incident) => ({ name: incident.name, state: incident.state, ratio: incident.ratio,
          magnitude: incident.magnitude, mag: incident.mag, colour: incident.colour, dir: vec(incident.dir),
          label: incident.label ?? null })),
        origin: plan.origin ? plan.origin.name : null,
        parties: plan.parties.map((party) => ({ name: party.name, stake: party.stake })),
        labels: labels.map(({ label }) => ({ text: label.element.textContent, title: label.element.title })),
        captioned,
        cards: items.map((item) => ({ lines: item.card().map((line) => String(line.text ?? "")), hint: item.hint ?? null })),
      };
    },
    finite() {
      let ok = true;
      const check = (...values) => {
        for (const value of values) if (!Number.isFinite(value)) ok = false;
      };
      for (const root of [glowRoot, lineRoot]) {
        if (!root) continue;
        root.traverse((object) => {
          check(object.position.x, object.position.y, object.position.z, object.scale.x, object.scale.y, object.scale.z);
          const materials = Array.isArray(object.material) ? object.material : object.material ? [object.material] : [];
          for (const material of materials) check(material.opacity);
          const position = object.geometry && object.geometry.attributes && object.geometry.attributes.position;
          if (position) for (const value of position.array) check(value);
        });
      }
      return ok;
    },
  };
  hq.earthSeismic = seismic;
  return seismic;
}
