// Layout trees: their rectangles, whether they fit, tidy edits, which tree to show, and placing
// the panels on screen.

const TOP_HEIGHT = 54;
const CRAWL_HEIGHT = 30;

// The page's own random numbers: Math.random unless a seed is set (tests set one so that a
// rearrangement is reproducible).
let random = Math.random;

function seedRandom(seed) {
  let state = seed >>> 0;
  random = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function pickWeighted(items, weightOf) {
  const weights = items.map((item) => Math.max(0, weightOf(item)));
  const total = weights.reduce((a, b) => a + b, 0);
  if (!(total > 0)) return items.length ? items[Math.floor(random() * items.length)] : undefined;
  let r = random() * total;
  for (let i = 0; i < items.length; i++) {
    r -= weights[i];
    if (r < 0) return items[i];
  }
  return items[items.length - 1];
}

function leaves(tree) {
  if (typeof tree === "string") return [tree];
  if (!tree || !Array.isArray(tree.kids)) return [];
  return tree.kids.flatMap(leaves);
}

// Room kept free at the foot of the panel area for the arranging tray while it shows.
let trayRoom = 0;

// The panel area: between the top row and the crawl (and the tray while arranging), at least
// 200 px high.
function panelArea() {
  const bottom = (settings.crawl ? CRAWL_HEIGHT : 0) + trayRoom;
  const width = Math.max(1, window.innerWidth);
  const height = Math.max(200, window.innerHeight - TOP_HEIGHT - bottom);
  return { x: 0, y: 0, w: width, h: height };
}

// Each panel's rectangle: the shares applied recursively.
function treeRects(tree, box = panelArea()) {
  const out = {};
  const walk = (node, x, y, w, h) => {
    if (typeof node === "string") {
      out[node] = { x, y, w, h };
      return;
    }
    let offset = 0;
    node.kids.forEach((kid, i) => {
      const share = node.shares[i];
      if (node.dir === "h") walk(kid, x + offset * w, y, share * w, h);
      else walk(kid, x, y + offset * h, w, share * h);
      offset += share;
    });
  };
  if (tree) walk(tree, box.x, box.y, box.w, box.h);
  return out;
}

function fitScale(width, height) {
  return clamp(Math.min(width / 1700, height / 880), 0.5, 1);
}

function leastSize(id) {
  const row = moduleOf(id);
  return row ? { w: row.w, h: row.h } : { w: 150, h: 120 };
}

// A tree fits when every panel gets at least its least size × k.
function fits(tree, box = panelArea()) {
  if (!tree) return false;
  const k = fitScale(box.w, box.h);
  const rects = treeRects(tree, box);
  const tolerance = 1e-6;
  return Object.entries(rects).every(([id, r]) => {
    const least = leastSize(id);
    return r.w + tolerance >= least.w * k && r.h + tolerance >= least.h * k;
  });
}

// ---- tidy tree edits -------------------------------------------------------------------------

// Keeps a tree tidy: a branch of one child becomes that child, a branch inside a branch of the
// same direction is merged into it (its shares multiplied in), and shares sum to 1.
function tidy(tree) {
  if (tree === null || tree === undefined) return null;
  if (typeof tree === "string") return tree;
  const kids = [];
  const shares = [];
  tree.kids.forEach((kid, i) => {
    const share = tree.shares[i];
    const clean = tidy(kid);
    if (clean === null || !(share > 0)) return;
    if (typeof clean !== "string" && clean.dir === tree.dir) {
      clean.kids.forEach((inner, j) => {
        kids.push(inner);
        shares.push(share * clean.shares[j]);
      });
    } else {
      kids.push(clean);
      shares.push(share);
    }
  });
  if (kids.length === 0) return null;
  if (kids.length === 1) return kids[0];
  const total = shares.reduce((a, b) => a + b, 0);
  return { dir: tree.dir, shares: shares.map((s) => s / total), kids };
}

// Removes a panel; its share goes to the neighbour on a random side (the other side when there
// is none). Removing the only panel gives null (callers refuse that).
function removePanel(tree, id) {
  if (tree === id) return null;
  const walk = (node) => {
    if (typeof node === "string") return node;
    const at = node.kids.indexOf(id);
    if (at >= 0) {
      const kids = [...node.kids];
      const shares = [...node.shares];
      const freed = shares[at];
      const hasBefore = at > 0;
      const hasAfter = at < kids.length - 1;
      let to;
      if (hasBefore && hasAfter) to = random() < 0.5 ? at - 1 : at + 1;
      else to = hasBefore ? at - 1 : at + 1;
      if (to >= 0 && to < kids.length) shares[to] += freed;
      kids.splice(at, 1);
      shares.splice(at, 1);
      return { dir: node.dir, shares, kids };
    }
    return { dir: node.dir, shares: [...node.shares], kids: node.kids.map(walk) };
  };
  return tidy(walk(tree));
}

const SIDES = {
  left: { dir: "h", before: true },
  right: { dir: "h", before: false },
  top: { dir: "v", before: true },
  bottom: { dir: "v", before: false },
};

// Inserts a panel beside a shown one: within a parent branch of the matching direction the host's
// share is split (the given share to the new panel); otherwise a two-child branch takes the
// host's place.
function insertPanel(tree, hostId, newId, side, share = 0.5) {
  const how = SIDES[side];
  if (!how || hostId === newId) return tidy(clone(tree));
  const split = (host) => {
    const kids = how.before ? [newId, host] : [host, newId];
    const shares = how.before ? [share, 1 - share] : [1 - share, share];
    return { dir: how.dir, shares, kids };
  };
  if (tree === hostId) return tidy(split(hostId));
  const walk = (node) => {
    if (typeof node === "string") return node;
    const at = node.kids.indexOf(hostId);
    if (at >= 0) {
      const kids = [...node.kids];
      const shares = [...node.shares];
      if (node.dir === how.dir) {
        const whole = shares[at];
        shares[at] = whole * (1 - share);
        const index = how.before ? at : at + 1;
        kids.splice(index, 0, newId);
        shares.splice(index, 0, whole * share);
      } else {
        kids[at] = split(hostId);
      }
      return { dir: node.dir, shares, kids };
    }
    return { dir: node.dir, shares: [...node.shares], kids: node.kids.map(walk) };
  };
  return tidy(walk(tree));
}

function mapLeaves(tree, fn) {
  if (typeof tree === "string") return fn(tree);
  return { dir: tree.dir, shares: [...tree.shares], kids: tree.kids.map((kid) => mapLeaves(kid, fn)) };
}

function swapPanels(tree, a, b) {
  return tidy(mapLeaves(tree, (id) => (id === a ? b : id === b ? a : id)));
}

function replacePanel(tree, oldId, newId) {
  return tidy(mapLeaves(tree, (id) => (id === oldId ? newId : id)));
}

// Two trees are the same when they show the same panels in the same places (shares compared
// to a thousandth).
function treeKey(tree) {
  return JSON.stringify(tree, (key, value) => (typeof value === "number" ? Math.round(value * 1000) : value));
}

function sameTree(a, b) {
  return treeKey(a) === treeKey(b);
}

// ---- choosing and placing -------------------------------------------------------------------

function autoPreset(width = window.innerWidth, height = window.innerHeight) {
  const ratio = width / Math.max(1, height);
  if (ratio >= 2.4) return "side";
  if (ratio <= 0.85) return "stack";
  return "main";
}

// The tree to show: a forced view preset; else the custom tree; else the named preset; else by
// the window's shape.
function chooseTree() {
  if (forcedView !== null && Object.prototype.hasOwnProperty.call(PRESETS, forcedView)) return clone(PRESETS[forcedView]);
  if (settings.layout === "custom" && isTree(settings.customTree)) return tidy(clone(settings.customTree));
  if (settings.layout !== "auto" && settings.layout !== "custom" && Object.prototype.hasOwnProperty.call(PRESETS, settings.layout)) {
    return clone(PRESETS[settings.layout]);
  }
  return clone(PRESETS[autoPreset()]);
}

function chosenName() {
  if (forcedView !== null && Object.prototype.hasOwnProperty.call(PRESETS, forcedView)) return forcedView;
  if (settings.layout === "custom" && isTree(settings.customTree)) return "custom";
  if (settings.layout !== "auto" && Object.prototype.hasOwnProperty.call(PRESETS, settings.layout)) return settings.layout;
  return autoPreset();
}

let currentTree = null;
const shownPanels = new Set();
const hideTimers = {};
let settleTimer = 0;
let glideUntil = 0;
let lastGlideResize = 0;

// Standing-since times (page clock, ms) of each panel, for self-rearrangement.
const standingSince = {};

// The body of a panel in a rectangle: the frame's padding and border, and the caption row.
function bodySize(rect) {
  return { w: Math.max(1, rect.w - 10), h: Math.max(1, rect.h - 34) };
}

function placeTree(tree, { animate = false } = {}) {
  const clean = tidy(clone(tree));
  if (!clean) return;
  currentTree = clean;
  const t = tier();
  const morph = animate ? t.morph : 0;
  const fade = animate ? t.fade : 0;
  const rects = treeRects(clean);
  const now = performance.now();
  for (const row of MODULES) {
    const frame = frames[row.id];
    if (!frame) continue;
    const node = frame.frame;
    const rect = rects[row.id];
    if (rect) {
      clearTimeout(hideTimers[row.id]);
      const wasShown = shownPanels.has(row.id) && !node.hidden;
      node.style.transitionDuration = wasShown ? `${morph}s, ${morph}s, ${morph}s, ${morph}s, ${fade}s` : "0s";
      node.style.left = rect.x + "px";
      node.style.top = rect.y + "px";
      node.style.width = rect.w + "px";
      node.style.height = rect.h + "px";
      if (!wasShown) {
        node.hidden = false;
        node.style.opacity = animate ? "0" : "1";
        standingSince[row.id] = now;
        if (animate) {
          const delay = 0.6 * morph * 1000;
          hideTimers[row.id] = setTimeout(() => {
            node.style.transitionDuration = `0s, 0s, 0s, 0s, ${fade}s`;
            node.style.opacity = "1";
          }, delay);
        }
        shownPanels.add(row.id);
        panelCall(row.id, "shown", true);
        const body = bodySize(rect);
        sizePanel(row.id, body.w, body.h);
      } else {
        node.style.opacity = "1";
      }
    } else if (shownPanels.has(row.id)) {
      shownPanels.delete(row.id);
      panelCall(row.id, "shown", false);
      hidePanel(row.id, fade);
    } else {
      node.hidden = true;
    }
  }
  glideUntil = now + morph * 1000;
  clearTimeout(settleTimer);
  settleTimer = setTimeout(settleViews, animate ? morph * 1000 + 200 : 120);
}

function hidePanel(id, fade) {
  const node = frames[id].frame;
  clearTimeout(hideTimers[id]);
  node.style.transitionDuration = `0s, 0s, 0s, 0s, ${fade}s`;
  node.style.opacity = "0";
  if (fade > 0) {
    hideTimers[id] = setTimeout(() => {
      if (!shownPanels.has(id)) node.hidden = true;
    }, fade * 1000);
  } else {
    node.hidden = true;
  }
}

function sizePanel(id, width, height) {
  const target = panels[id];
  if (!target) return;
  if (target.view) {
    try {
      target.view.setSize(width, height);
    } catch (error) {
      console.error("panel " + id + " could not be sized:", error);
    }
  }
  panelCall(id, "resize", width, height);
}

// After the panels stop: 3D views sized exactly, instruments re-flowed, forces narrow or wide.
function settleViews() {
  const rects = treeRects(currentTree);
  for (const id of shownPanels) {
    const rect = rects[id];
    if (!rect) continue;
    const body = bodySize(rect);
    sizePanel(id, body.w, body.h);
    if (id === "forces" && frames.forces) frames.forces.frame.classList.toggle("narrow", rect.w < 380);
  }
  fitCaptions();
}

// A panel's caption keeps its title whole where it can: the sub-caption gives way first (it
// shrinks before the title does), then the title's letters close up, then they touch, then the
// title keeps only its name (the words before " // ", the whole title on hover); only then is
// it cut with "…".
function fitCaptions() {
  for (const id of shownPanels) {
    const f = frames[id];
    if (!f || !f.caption) continue;
    const caption = f.caption;
    const cap = caption.parentElement;
    caption.dataset.whole ??= caption.textContent;
    const whole = caption.dataset.whole;
    const show = (text) => {
      if (caption.textContent !== text) caption.textContent = text;
      caption.title = text === whole ? "" : whole;
    };
    const cut = () => caption.scrollWidth > caption.clientWidth + 1;
    cap.classList.remove("tight", "tighter");
    show(whole);
    if (!cut()) continue;
    cap.classList.add("tight");
    if (!cut()) continue;
    cap.classList.add("tighter");
    if (cut()) show(whole.split(" // ")[0]);
  }
}

// While panels glide, 3D views follow their frames at most every 220 ms.
function glideFrame(nowMs) {
  if (nowMs >= glideUntil || nowMs - lastGlideResize < 220) return;
  lastGlideResize = nowMs;
  for (const id of shownPanels) {
    const target = panels[id];
    if (!target || !target.view) continue;
    const body = frames[id].body;
    sizePanel(id, body.clientWidth || 1, body.clientHeight || 1);
  }
}

// The tree to show now, placed without animation (start-up, window resize, a layout choice).
function applyLayout(animate = false) {
  placeTree(chooseTree(), { animate });
}

function onWindowResize() {
  if (currentTree) placeTree(currentTree, { animate: false });
}

Object.assign(hq.layout, {
  leaves, treeRects, fits, fitScale, tidy, removePanel, insertPanel, swapPanels, replacePanel,
  sameTree, autoPreset, chooseTree, chosenName, placeTree, applyLayout, panelArea,
  seed: seedRandom,
  shown: () => MODULES.map((m) => m.id).filter((id) => shownPanels.has(id)),
});
hq.tree = () => clone(currentTree);
