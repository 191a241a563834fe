// Spacecraft on the Earth: the classes and their drawings, orbit heights, the orbital layer and
// the inspector. Stand-in: heights are real; drawings are small octahedra; the layer and the
// inspector do nothing yet.

const EARTH_GEO_KM = 35786;

// The radius an orbit is drawn at: heights are compressed so that low orbits sit just off the
// surface and geostationary ones near 2.9 globe radii. Null above 400,000 km (not drawn).
function earthOrbitRadius(R, altitudeKm) {
  const km = Math.max(0, Number(altitudeKm) || 0);
  if (km > 400000) return null;
  return R * (1 + Math.min(2.6, 1.9 * Math.pow(km / EARTH_GEO_KM, 0.55)));
}

// A height as text: "1,234 KM" below 100,000 km, else the thousands and ",000 KM".
function earthHeightText(altitudeKm) {
  const km = Math.max(0, Number(altitudeKm) || 0);
  if (km < 100000) return Math.round(km).toLocaleString("en-GB") + " KM";
  return Math.round(km / 1000).toLocaleString("en-GB") + ",000 KM";
}

// A line drawing of a spacecraft model, about one unit across, in the given colour.
function earthCraftDrawing(model, colour) {
  const geometry = new THREE.EdgesGeometry(new THREE.OctahedronGeometry(0.5));
  const material = new THREE.LineBasicMaterial({ color: colour || "#9fe8ff", transparent: true });
  const drawing = new THREE.LineSegments(geometry, material);
  drawing.userData.model = String(model ?? "");
  return drawing;
}

// A point of an entry's orbit: the circle at its compressed height through the direction of its
// longitude on the equator, tilted by its inclination; `phase` 0..1 goes once round, 0 at the
// entry's longitude. A world-space Vector3, or null when the orbit is not drawn.
function earthOrbitPoint(earth, entry, phase) {
  const radius = earthOrbitRadius(earth.R, entry && entry.alt);
  if (radius === null) return null;
  const lon = Number(entry.lon) || 0;
  const start = earth.dir(0, lon);
  const east = earth.dir(0, lon + 90);
  const north = new THREE.Vector3(0, 1, 0);
  const tilt = THREE.MathUtils.degToRad(Number(entry.inc) || 0);
  const across = east.multiplyScalar(Math.cos(tilt)).add(north.multiplyScalar(Math.sin(tilt)));
  const angle = 2 * Math.PI * phase;
  return start.multiplyScalar(Math.cos(angle)).add(across.multiplyScalar(Math.sin(angle))).multiplyScalar(radius);
}

// The orbital layer and the inspector of one Earth panel (see the `earth` object in 40-earth.js).
function earthOrbits(earth) {
  return {
    setOn() {},
    involve() {},
    frame() {},
    rebuild() {},
    dispose() {},
  };
}
