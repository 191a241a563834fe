// The seismic map of a selection on the Earth: epicentre, incidents over or under their normal,
// origin and interested parties. Stand-in: shows nothing yet.

function earthSeismic(earth) {
  return {
    show() {},
    clear() {},
    active: () => false,
    frame() {},
    dispose() {},
  };
}
