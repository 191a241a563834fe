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
