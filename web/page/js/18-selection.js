// The selection that ties the panels together, and opening what was clicked.
//
// Opening anything asks /api/links for its node; requests are numbered and only the answer to
// the latest, without `error`, becomes the selection, for 120 seconds. The graph and the Earth
// show it; a chip names it and clears it.

const SELECTION_SECONDS = 120;

let currentLinks = null;
let selectionRequest = 0;
let selectionTimer = 0;

function selection() {
  return currentLinks;
}

async function select(id) {
  const ticket = ++selectionRequest;
  let doc;
  try {
    doc = await api("/api/links?id=" + encodeURIComponent(id));
  } catch {
    return;
  }
  if (ticket !== selectionRequest || !doc || typeof doc !== "object" || doc.error) return;
  setSelection(doc);
}

function setSelection(doc) {
  currentLinks = doc;
  clearTimeout(selectionTimer);
  selectionTimer = setTimeout(clearSelection, SELECTION_SECONDS * 1000);
  showSelectionChip(doc);
  panelsCall("select", doc);
}

function clearSelection() {
  selectionRequest++;
  if (!currentLinks) return;
  currentLinks = null;
  clearTimeout(selectionTimer);
  showSelectionChip(null);
  panelsCall("select", null);
}

function showSelectionChip(doc) {
  const chip = document.getElementById("sel-chip");
  if (!chip) return;
  if (!doc) {
    chip.hidden = true;
    chip.textContent = "";
    return;
  }
  const node = doc.node && typeof doc.node === "object" ? doc.node : {};
  const title = String(node.t ?? "").toUpperCase();
  const count = Array.isArray(doc.links) ? doc.links.length : 0;
  chip.textContent = "SELECTED · " + title + " · " + count + " LINKS · ✕";
  chip.hidden = false;
}

// Opening an article: the log shows the event's card, the graph flashes it and it becomes the
// selection. A request that fails or answers `error` shows nothing.
async function openEvent(id) {
  panelsCall("flash", id);
  select(id);
  let doc;
  try {
    doc = await api("/api/event?id=" + encodeURIComponent(id));
  } catch {
    return;
  }
  if (doc && !doc.error) panelCall("log", "article", doc);
}

async function openQuestion(id) {
  let doc;
  try {
    doc = await api("/api/question?id=" + encodeURIComponent(id));
  } catch {
    return;
  }
  if (doc && !doc.error) panelCall("log", "question", doc);
}

async function openForce(id) {
  select(id);
  let doc;
  try {
    doc = await api("/api/force?id=" + encodeURIComponent(id));
  } catch {
    return;
  }
  if (doc && !doc.error) panelCall("log", "force", doc);
}

hq.selection = selection;
hq.select = select;
hq.clearSelection = clearSelection;
hq.setSelection = setSelection;
