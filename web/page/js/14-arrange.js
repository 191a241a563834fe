// Arranging by hand: bars on the panels, draggable seams, the tray of resting panels and the
// saved pages. Every change becomes the custom layout and is saved.

const PAGE_LETTERS = ["A", "B", "C", "D"];
const MIN_SEAM_SHARE = 0.06;

let arranging = false;
let saveToPage = false;
let noteTimer = 0;
let drag = null;

function flashNote(text) {
  const note = document.getElementById("note");
  note.textContent = text;
  note.hidden = false;
  clearTimeout(noteTimer);
  noteTimer = setTimeout(() => {
    note.hidden = true;
  }, 2600);
}

// A hand-made tree becomes the custom layout, is saved and is placed.
function commitTree(tree) {
  const clean = tidy(clone(tree));
  if (!clean) return false;
  settings.customTree = clone(clean);
  setSetting("layout", "custom");
  placeTree(clean, { animate: false });
  if (arranging) {
    buildSeams();
    buildTray();
  }
  return true;
}

// Rests a panel by hand; the last panel on screen stays.
function restPanel(id) {
  if (!currentTree || leaves(currentTree).length <= 1 || !leaves(currentTree).includes(id)) return false;
  return commitTree(removePanel(currentTree, id));
}

function restingPanels() {
  const shown = currentTree ? leaves(currentTree) : [];
  return MODULES.map((m) => m.id).filter((id) => !shown.includes(id));
}

function setArranging(on) {
  if (on && forcedView !== null) return;
  arranging = Boolean(on);
  document.body.classList.toggle("arranging", arranging);
  saveToPage = false;
  if (arranging) {
    closeGearbox();
    buildSeams();
    buildTray();
  } else {
    for (const seam of document.querySelectorAll(".seam")) seam.remove();
    document.getElementById("tray").hidden = true;
    document.getElementById("drop").hidden = true;
    makeTrayRoom(0);
  }
}

// The panels make room for the tray, so that it covers none of them: `room` pixels above the
// crawl, from the tray's top edge down.
function makeTrayRoom(room) {
  const wanted = Math.max(0, Math.ceil(room));
  if (wanted === trayRoom) return;
  trayRoom = wanted;
  if (currentTree) placeTree(currentTree, { animate: false });
  if (arranging) buildSeams();
}

function toggleArranging() {
  setArranging(!arranging);
}

// ---- seams ------------------------------------------------------------------------------------

function buildSeams() {
  for (const seam of document.querySelectorAll(".seam")) seam.remove();
  if (!arranging || !currentTree) return;
  const area = document.getElementById("area");
  const box = panelArea();
  const walk = (node, path, x, y, w, h) => {
    if (typeof node === "string") return;
    let offset = 0;
    node.kids.forEach((kid, i) => {
      const share = node.shares[i];
      const kx = node.dir === "h" ? x + offset * w : x;
      const ky = node.dir === "v" ? y + offset * h : y;
      const kw = node.dir === "h" ? share * w : w;
      const kh = node.dir === "v" ? share * h : h;
      walk(kid, [...path, i], kx, ky, kw, kh);
      offset += share;
      if (i + 1 < node.kids.length) {
        const seam = el("div", "seam " + node.dir);
        if (node.dir === "h") Object.assign(seam.style, { left: x + offset * w + "px", top: y + "px", height: h + "px" });
        else Object.assign(seam.style, { top: y + offset * h + "px", left: x + "px", width: w + "px" });
        seam.addEventListener("pointerdown", (event) => startSeamDrag(event, path, i, node.dir === "h" ? w : h, seam));
        area.appendChild(seam);
      }
    });
  };
  walk(currentTree, [], box.x, box.y, box.w, box.h);
}

function nodeAt(tree, path) {
  let node = tree;
  for (const i of path) node = node.kids[i];
  return node;
}

function startSeamDrag(event, path, index, span, seam) {
  event.preventDefault();
  event.stopPropagation();
  const tree = clone(currentTree);
  const node = nodeAt(tree, path);
  const start = [node.shares[index], node.shares[index + 1]];
  const origin = node.dir === "h" ? event.clientX : event.clientY;
  seam.classList.add("dragging");
  const move = (e) => {
    const delta = ((node.dir === "h" ? e.clientX : e.clientY) - origin) / Math.max(1, span);
    const sum = start[0] + start[1];
    const a = clamp(start[0] + delta, MIN_SEAM_SHARE, sum - MIN_SEAM_SHARE);
    node.shares[index] = a;
    node.shares[index + 1] = sum - a;
    placeTree(tree, { animate: false });
  };
  const up = () => {
    window.removeEventListener("pointermove", move);
    window.removeEventListener("pointerup", up);
    seam.classList.remove("dragging");
    commitTree(tree);
  };
  window.addEventListener("pointermove", move);
  window.addEventListener("pointerup", up);
}

// ---- moving panels -----------------------------------------------------------------------------

// Where a panel dropped at a point of the panel area would go: beside the panel under it (the
// outer quarter bands), or swapped with it / replacing it (the middle).
function dropTarget(x, y, movingId, fromTray) {
  const rects = treeRects(currentTree);
  for (const [id, r] of Object.entries(rects)) {
    if (x < r.x || x > r.x + r.w || y < r.y || y > r.y + r.h) continue;
    if (id === movingId) return null;
    const fx = (x - r.x) / r.w;
    const fy = (y - r.y) / r.h;
    const bands = [];
    if (fx < 0.25) bands.push(["left", fx]);
    if (fx > 0.75) bands.push(["right", 1 - fx]);
    if (fy < 0.25) bands.push(["top", fy]);
    if (fy > 0.75) bands.push(["bottom", 1 - fy]);
    const name = (moduleOf(id) || { name: id }).name.toUpperCase();
    if (bands.length) {
      bands.sort((a, b) => a[1] - b[1]);
      return { id, rect: r, side: bands[0][0], label: "PUT " + bands[0][0].toUpperCase() };
    }
    return { id, rect: r, side: null, label: (fromTray ? "REPLACE " : "SWAP WITH ") + name };
  }
  return null;
}

function applyDrop(target, movingId, fromTray) {
  if (!target) return false;
  let tree = clone(currentTree);
  if (target.side) {
    if (!fromTray) tree = removePanel(tree, movingId);
    if (!tree || !leaves(tree).includes(target.id)) return false;
    tree = insertPanel(tree, target.id, movingId, target.side, 0.5);
  } else if (fromTray) {
    tree = replacePanel(tree, target.id, movingId);
  } else {
    tree = swapPanels(tree, target.id, movingId);
  }
  return commitTree(tree);
}

// A resting panel clicked rather than dragged goes beside the largest panel: on its right when
// that is wider than high, else below it.
function addResting(id) {
  if (!currentTree || leaves(currentTree).includes(id)) return false;
  const rects = treeRects(currentTree);
  let host = null;
  let best = -1;
  for (const [hid, r] of Object.entries(rects)) {
    if (r.w * r.h > best) {
      best = r.w * r.h;
      host = hid;
    }
  }
  if (!host) return false;
  const r = rects[host];
  return commitTree(insertPanel(currentTree, host, id, r.w > r.h ? "right" : "bottom", 0.5));
}

function startPanelDrag(event, id, fromTray) {
  if (!arranging || event.button > 0) return;
  event.preventDefault();
  const sx = event.clientX;
  const sy = event.clientY;
  const drop = document.getElementById("drop");
  let target = null;
  let moved = false;
  const move = (e) => {
    if (Math.hypot(e.clientX - sx, e.clientY - sy) >= 5) moved = true;
    if (!moved) return;
    target = dropTarget(e.clientX, e.clientY - TOP_HEIGHT, id, fromTray);
    if (!target) {
      drop.hidden = true;
      return;
    }
    let { x, y, w, h } = target.rect;
    if (target.side === "left") w /= 4;
    if (target.side === "right") {
      x += (3 * w) / 4;
      w /= 4;
    }
    if (target.side === "top") h /= 4;
    if (target.side === "bottom") {
      y += (3 * h) / 4;
      h /= 4;
    }
    Object.assign(drop.style, { left: x + "px", top: y + TOP_HEIGHT + "px", width: w + "px", height: h + "px" });
    drop.textContent = target.label;
    drop.hidden = false;
  };
  const up = () => {
    window.removeEventListener("pointermove", move);
    window.removeEventListener("pointerup", up);
    drop.hidden = true;
    if (!moved) {
      if (fromTray) addResting(id);
      return;
    }
    applyDrop(target, id, fromTray);
  };
  window.addEventListener("pointermove", move);
  window.addEventListener("pointerup", up);
}

// ---- pages ------------------------------------------------------------------------------------

function pageTree(letter) {
  const pages = settings.pages && typeof settings.pages === "object" ? settings.pages : {};
  return isTree(pages[letter]) ? pages[letter] : null;
}

function savePage(letter) {
  if (!currentTree) return;
  settings.pages = { ...(settings.pages || {}), [letter]: clone(currentTree) };
  setSetting("page", letter);
  flashNote("SAVED AS PAGE " + letter);
}

function loadPage(letter) {
  const tree = pageTree(letter);
  if (!tree) {
    flashNote("PAGE " + letter + " IS EMPTY · ARRANGE, THEN SAVE TO " + letter);
    return false;
  }
  settings.page = letter;
  commitTree(tree);
  return true;
}

function pageSlot(letter) {
  if (saveToPage) {
    savePage(letter);
    saveToPage = false;
    if (arranging) buildTray();
  } else {
    loadPage(letter);
  }
}

// ---- the tray ---------------------------------------------------------------------------------

function buildTray() {
  const tray = document.getElementById("tray");
  tray.replaceChildren();
  tray.appendChild(el("span", "lead", "ARRANGE · DRAG A BAR TO MOVE · DRAG A SEAM TO RESIZE"));
  const resting = restingPanels();
  if (resting.length) {
    tray.appendChild(el("span", "lead", "ADD"));
    for (const id of resting) {
      const button = el("button", "resting", (moduleOf(id) || { name: id }).name.toUpperCase());
      button.type = "button";
      button.dataset.panel = id;
      button.addEventListener("pointerdown", (event) => startPanelDrag(event, id, true));
      tray.appendChild(button);
    }
  }
  tray.appendChild(el("span", "lead", "PAGES"));
  for (const letter of PAGE_LETTERS) {
    const button = el("button", pageTree(letter) ? "page" : "page dim", letter);
    button.type = "button";
    button.addEventListener("click", () => pageSlot(letter));
    tray.appendChild(button);
  }
  const saveTo = el("button", saveToPage ? "on" : "", "SAVE TO…");
  saveTo.type = "button";
  saveTo.addEventListener("click", () => {
    saveToPage = !saveToPage;
    buildTray();
  });
  tray.appendChild(saveTo);
  const done = el("button", "", "DONE");
  done.type = "button";
  done.addEventListener("click", () => setArranging(false));
  tray.appendChild(done);
  tray.hidden = false;
  const crawl = settings.crawl ? CRAWL_HEIGHT : 0;
  makeTrayRoom(window.innerHeight - tray.getBoundingClientRect().top + 6 - crawl);
}

Object.assign(hq.layout, {
  arrange: (on) => setArranging(on === undefined ? !arranging : on),
  arranging: () => arranging,
  restPanel, addResting, commitTree, savePage, loadPage, dropTarget,
  drop: (targetId, movingId, side, fromTray = false) => applyDrop({ id: targetId, side: side || null }, movingId, fromTray),
});
