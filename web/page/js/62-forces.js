// The forces panel: the patterns and the human drivers the news of the moment pulls on, in two
// columns (stacked when the panel is narrow). Each row has the title, a pace mark and a bar of
// its pull in the colour of the sphere that pulls most. Rows glide to new places when the order
// changes, new rows fade in from below, rows that drop out fade and go.

const FORCES_RED = "#ff4d5e";
const FORCES_AMBER = "#ffb000";
const FORCES_GLIDE_S = 3.5;
const FORCES_LEAVE_MS = 2000;
const FORCES_ROW_LEAST = 24;
const FORCES_ROW_MOST = 34;
const FORCES_EMPTY = "No patterns or human drivers in play yet: they gather as drovi-cli ingest brings the news.";

function forcesNumber(value) {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

// The pace mark of a force: up from 1.25, down above 0 and at most 0.75, else nothing.
function forcePaceMark(pace) {
  const p = forcesNumber(pace);
  if (p === null) return { text: "", colour: "", shimmer: false };
  let text = "";
  if (p >= 1.25) text = "▲" + p.toFixed(1) + "×";
  else if (p > 0 && p <= 0.75) text = "▼" + p.toFixed(1) + "×";
  const colour = p >= 1.8 ? FORCES_RED : p >= 1.25 ? FORCES_AMBER : "";
  return { text, colour, shimmer: p >= 1.25 };
}

// Row height for a column of `height` pixels holding `items`: between 24 and 34 pixels; as many
// rows as fit are shown.
function forcesRows(height, items) {
  const h = Number.isFinite(height) && height > 0 ? height : 0;
  const rowHeight = items > 0 ? clamp(h / items, FORCES_ROW_LEAST, FORCES_ROW_MOST) : FORCES_ROW_MOST;
  return { rowHeight, shown: Math.min(items, Math.floor(h / rowHeight)) };
}

class ForcesColumn {
  constructor(parent, heading, kind) {
    this.kind = kind;
    this.element = el("div", "forces-col");
    this.element.appendChild(el("div", "forces-head", heading));
    this.list = el("div", "forces-list");
    this.element.appendChild(this.list);
    parent.appendChild(this.element);
    this.rows = new Map(); // id -> { element, parts, leaving }
    this.items = [];
    this.shownIds = [];
    this.rowHeight = FORCES_ROW_MOST;
  }

  setItems(items) {
    this.items = items;
  }

  makeRow(item) {
    const element = el("div", "forces-row entering");
    const title = el("div", "forces-title");
    const name = el("span", "forces-name");
    const kind = el("span", "forces-kind");
    const mark = el("span", "forces-pace");
    title.append(name, kind, mark);
    const track = el("div", "forces-track");
    const bar = el("div", "forces-bar");
    track.appendChild(bar);
    element.append(title, track);
    const row = { element, name, kind, mark, bar, id: item.id, leaving: 0 };
    element.addEventListener("click", () => openForce(row.id));
    return row;
  }

  // Lays the shown rows out; `height` is the column's list height in pixels.
  layout(height) {
    const fit = forcesRows(height, this.items.length);
    this.rowHeight = fit.rowHeight;
    const shown = this.items.slice(0, fit.shown);
    const largest = Math.max(0.1, ...shown.map((item) => forcesNumber(item.v) ?? 0));
    const keep = new Set();
    shown.forEach((item, index) => {
      keep.add(item.id);
      let row = this.rows.get(item.id);
      const top = index * fit.rowHeight;
      if (row && row.leaving) {
        clearTimeout(row.leaving);
        row.leaving = 0;
        row.element.classList.remove("leaving");
      }
      if (!row) {
        row = this.makeRow(item);
        this.rows.set(item.id, row);
        // New rows start a row lower and transparent, then rise and fade in.
        row.element.style.top = top + fit.rowHeight + "px";
        this.list.appendChild(row.element);
        void row.element.offsetHeight;
        row.element.classList.remove("entering");
      }
      this.fill(row, item, largest);
      row.element.style.height = fit.rowHeight + "px";
      row.element.style.top = top + "px";
    });
    for (const [id, row] of this.rows) {
      if (keep.has(id) || row.leaving) continue;
      row.element.classList.add("leaving");
      row.leaving = setTimeout(() => {
        row.element.remove();
        this.rows.delete(id);
      }, FORCES_LEAVE_MS);
    }
    this.shownIds = shown.map((item) => item.id);
  }

  fill(row, item, largest) {
    const title = String(item.t ?? "");
    const subkind = String(item.k ?? "");
    row.name.textContent = title;
    row.kind.textContent = subkind && subkind !== "pattern" ? subkind : "";
    const mark = forcePaceMark(item.pace);
    row.mark.textContent = mark.text;
    row.mark.style.color = mark.colour;
    row.element.classList.toggle("shimmer", mark.shimmer);
    const v = Math.max(0, forcesNumber(item.v) ?? 0);
    row.bar.style.width = (clamp(v / largest, 0, 1) * 100).toFixed(1) + "%";
    row.bar.style.background = sphereColour(String(item.d ?? ""));
    const summary = String(item.s ?? "");
    row.element.title = title + (summary ? " — " + summary : "") + "\nClick for the events expressing it";
  }

  state() {
    return this.shownIds.map((id) => {
      const row = this.rows.get(id);
      return { id, name: row.name.textContent, kind: row.kind.textContent, pace: row.mark.textContent,
               colour: row.mark.style.color, bar: row.bar.style.width, tooltip: row.element.title };
    });
  }

  dispose() {
    for (const row of this.rows.values()) clearTimeout(row.leaving);
    this.rows.clear();
    this.element.remove();
  }
}

class ForcesPanel {
  constructor(ctx) {
    this.ctx = ctx;
    this.element = el("div", "forces");
    ctx.body.appendChild(this.element);
    this.patterns = new ForcesColumn(this.element, "PATTERNS IN PLAY", "pattern");
    this.drivers = new ForcesColumn(this.element, "HUMAN DRIVERS", "factor");
    this.width = 0;
    this.height = 0;
  }

  // A force entry as the panel uses it; entries without an id are left out.
  static items(list) {
    const out = [];
    const seen = new Set();
    for (const item of Array.isArray(list) ? list : []) {
      if (!item || typeof item !== "object") continue;
      const id = forcesNumber(item.id);
      if (id === null || seen.has(id)) continue;
      seen.add(id);
      out.push({ ...item, id });
    }
    return out;
  }

  data(kind, doc) {
    if (kind !== "forces" || !doc || typeof doc !== "object") return;
    this.patterns.setItems(ForcesPanel.items(doc.patterns));
    this.drivers.setItems(ForcesPanel.items(doc.drivers));
    // Nothing in play: one line instead of two empty columns.
    const empty = !this.patterns.items.length && !this.drivers.items.length;
    this.element.hidden = empty;
    panelEmpty(this.ctx.body, empty ? FORCES_EMPTY : null);
    this.layout();
  }

  narrow() {
    return this.ctx.frame.classList.contains("narrow");
  }

  layout() {
    const narrow = this.narrow();
    this.element.classList.toggle("stacked", narrow);
    const head = 18;
    const columnHeight = (narrow ? this.height / 2 : this.height) - head;
    this.patterns.layout(columnHeight);
    this.drivers.layout(columnHeight);
  }

  resize(width, height) {
    this.width = width;
    this.height = height;
    // The shell marks the frame narrow after the panels settle; marked here too so that a resize
    // lays the columns out at once (the body is 10 pixels narrower than the frame).
    this.ctx.frame.classList.toggle("narrow", width + 10 < 380);
    this.layout();
  }

  state() {
    return {
      stacked: this.element.classList.contains("stacked"),
      rowHeight: [this.patterns.rowHeight, this.drivers.rowHeight],
      patterns: this.patterns.state(),
      drivers: this.drivers.state(),
    };
  }

  dispose() {
    this.patterns.dispose();
    this.drivers.dispose();
    this.element.remove();
  }
}

registerPanel("forces", (ctx) => {
  const forces = new ForcesPanel(ctx);
  hq.forces = {
    state: () => forces.state(),
    paceMark: (pace) => forcePaceMark(pace),
    rows: forcesRows,
    data: (doc) => {
      forces.data("forces", doc);
      return forces.state();
    },
    panel: forces,
  };
  return forces;
});
