// Self-rearrangement: when left alone, the wall slowly rests a panel that has stood long and
// brings in another, always keeping the graph or the Earth on screen and every panel within its
// least size.

const EVOLVE_CHECK_MS = 10000;
const LARGE_VIEWS = ["graph", "globe"];

let lastEvolve = 0; // page clock, ms
let evolveBusyUntil = 0;
const evolveTimers = [];

// Standing-since times at start: the n-th panel of the table counts as standing since n × 37 s
// before start, so the first rests are spread out.
function initStanding(startMs) {
  MODULES.forEach((row, i) => {
    standingSince[row.id] = startMs - (i + 1) * 37000;
  });
  lastEvolve = startMs;
}

function evolveAllowed() {
  return settings.evolve && forcedView === null && !arranging && !currentLinks && !gearboxOpen();
}

// Moves one random boundary by 0.04 to 0.10 either way, when both neighbours keep 0.12.
function nudge(tree) {
  const seams = [];
  const walk = (node) => {
    if (typeof node === "string") return;
    for (let i = 0; i + 1 < node.kids.length; i++) seams.push([node, i]);
    node.kids.forEach(walk);
  };
  const copy = clone(tree);
  walk(copy);
  if (!seams.length) return copy;
  const [node, i] = seams[Math.floor(random() * seams.length)];
  const delta = (0.04 + random() * 0.06) * (random() < 0.5 ? -1 : 1);
  const a = node.shares[i] + delta;
  const b = node.shares[i + 1] - delta;
  if (a >= 0.12 && b >= 0.12) {
    node.shares[i] = a;
    node.shares[i + 1] = b;
  }
  return copy;
}

// Plans one step from the current tree, or gives null when there is none to make.
function planEvolve(nowMs = performance.now()) {
  const tree = currentTree;
  if (!tree) return null;
  const shown = leaves(tree);
  if (shown.length < 2) return null;
  const candidates = shown.filter((id) => nowMs - (standingSince[id] ?? nowMs) > 60000);
  if (!candidates.length) return null;
  const resting = MODULES.map((m) => m.id).filter((id) => !shown.includes(id));
  const box = panelArea();
  for (let attempt = 0; attempt < 60; attempt++) {
    const rest = pickWeighted(candidates, (id) => Math.pow((nowMs - standingSince[id]) / 60000, 1.5));
    let shrunk = clone(tree);
    let removed = null;
    if (shown.length > 3) {
      shrunk = removePanel(shrunk, rest);
      removed = rest;
    }
    if (random() < 0.6) shrunk = nudge(shrunk);
    const left = leaves(shrunk);
    const largeLeft = LARGE_VIEWS.some((id) => left.includes(id));
    const largeResting = LARGE_VIEWS.some((id) => !left.includes(id));
    if ((!largeLeft && !largeResting) || !fits(shrunk, box)) continue;
    let incoming;
    if (!largeLeft) incoming = LARGE_VIEWS[random() < 0.5 ? 0 : 1];
    else if (resting.length) incoming = resting[Math.floor(random() * resting.length)];
    else incoming = removed;
    if (!incoming || left.includes(incoming)) continue;
    const rects = treeRects(shrunk, box);
    const host = pickWeighted(left, (id) => {
      const r = rects[id];
      const least = leastSize(id);
      return Math.max(0.01, (r.w * r.h) / (least.w * least.h) - 1);
    });
    const r = rects[host];
    const sides = r.w >= r.h ? ["left", "right"] : ["top", "bottom"];
    const side = sides[random() < 0.5 ? 0 : 1];
    const share = 0.38 + random() * 0.18;
    const final = insertPanel(shrunk, host, incoming, side, share);
    if (!fits(final, box) || sameTree(final, tree)) continue;
    if (!LARGE_VIEWS.some((id) => leaves(final).includes(id))) continue;
    return { removed, incoming, shrunk, final };
  }
  return null;
}

// Carries a plan out: the resting panel fades, the rest glide into the shrunken tree, then the
// final tree comes with the incoming panel fading in; the gearbox moves to another corner.
function runEvolve(plan) {
  const t = tier();
  const now = performance.now();
  placeTree(plan.shrunk, { animate: true });
  evolveTimers.push(setTimeout(() => placeTree(plan.final, { animate: true }), 0.9 * t.morph * 1000));
  moveGearsCorner();
  evolveBusyUntil = now + (0.9 * t.morph + t.morph + t.fade) * 1000;
}

// One check: due when the tier's evolve minutes have passed since the last step (or the last
// try that found no step).
function evolveTick(nowMs = performance.now()) {
  if (!evolveAllowed() || nowMs < evolveBusyUntil) return null;
  if (nowMs - lastEvolve < tier().evolve * 60000) return null;
  return evolveStep(nowMs);
}

function evolveStep(nowMs = performance.now()) {
  lastEvolve = nowMs;
  const plan = planEvolve(nowMs);
  if (plan) runEvolve(plan);
  return plan;
}

Object.assign(hq.layout, {
  planEvolve: () => planEvolve(),
  evolveStep: () => evolveStep(),
  evolveTick: () => evolveTick(),
  standing: () => ({ ...standingSince }),
});
