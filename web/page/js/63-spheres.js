// The spheres panel: one row per sphere, in the document's order, with its load as a bar, its
// number of events and its pace: the last day against the sphere's own month.

const SPHERES_RED = "#ff4d5e";
const SPHERES_AMBER = "#ffb000";

function spheresNumber(value) {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

// The pace mark of a sphere: "·" when the last day had nothing, whatever its month.
function spherePaceMark(day, month) {
  const d = spheresNumber(day);
  if (d === 0) return { text: "·", colour: "", glow: false, pace: 0 };
  const pace = d / Math.max(spheresNumber(month), 0.05);
  let text = "–";
  if (pace >= 1.5) text = "▲" + pace.toFixed(1) + "×";
  else if (pace <= 0.5) text = "▼";
  const colour = pace >= 2.5 ? SPHERES_RED : pace >= 1.5 ? SPHERES_AMBER : "";
  return { text, colour, glow: pace >= 1.5, pace };
}

// A bar's share: √(load / the largest load), the largest taken as at least 1.
function sphereShare(load, largest) {
  return Math.sqrt(clamp(Math.max(0, spheresNumber(load)) / Math.max(1, spheresNumber(largest)), 0, 1));
}

class SpheresPanel {
  constructor(ctx) {
    this.ctx = ctx;
    this.element = el("div", "spheres");
    ctx.body.appendChild(this.element);
    this.rows = new Map(); // sphere id -> row parts
    this.order = [];
  }

  makeRow(id) {
    const element = el("div", "spheres-row");
    const title = el("span", "spheres-title");
    const track = el("span", "spheres-track");
    const bar = el("span", "spheres-bar");
    track.appendChild(bar);
    const count = el("span", "spheres-count");
    const mark = el("span", "spheres-pace");
    element.append(title, track, count, mark);
    const colour = sphereColour(id);
    title.style.color = colour;
    bar.style.background = colour;
    bar.style.color = colour;
    bar.style.width = "0%";
    return { element, title, bar, count, mark };
  }

  data(kind, doc) {
    if (kind !== "spheres" || !doc || typeof doc !== "object" || !Array.isArray(doc.spheres)) return;
    const spheres = [];
    const seen = new Set();
    for (const sphere of doc.spheres) {
      if (!sphere || typeof sphere !== "object") continue;
      const id = String(sphere.id ?? "");
      if (seen.has(id)) continue;
      seen.add(id);
      spheres.push({ ...sphere, id });
    }
    const largest = Math.max(0, ...spheres.map((s) => spheresNumber(s.load)));
    for (const [id, row] of this.rows) {
      if (seen.has(id)) continue;
      row.element.remove();
      this.rows.delete(id);
    }
    spheres.forEach((sphere) => {
      let row = this.rows.get(sphere.id);
      if (!row) {
        row = this.makeRow(sphere.id);
        this.rows.set(sphere.id, row);
      }
      row.title.textContent = String(sphere.title ?? sphere.id);
      row.bar.style.width = (sphereShare(sphere.load, largest) * 100).toFixed(1) + "%";
      row.count.textContent = String(Math.max(0, Math.round(spheresNumber(sphere.events))));
      const mark = spherePaceMark(sphere.day, sphere.month);
      row.mark.textContent = mark.text;
      row.mark.style.color = mark.colour;
      row.bar.classList.toggle("glow", mark.glow);
    });
    this.order = spheres.map((s) => s.id);
    const wanted = this.order.map((id) => this.rows.get(id).element);
    const current = [...this.element.children];
    if (wanted.length !== current.length || wanted.some((node, k) => node !== current[k])) this.element.replaceChildren(...wanted);
  }

  state() {
    return this.order.map((id) => {
      const row = this.rows.get(id);
      return { id, title: row.title.textContent, bar: row.bar.style.width, events: row.count.textContent,
               pace: row.mark.textContent, colour: row.mark.style.color, glow: row.bar.classList.contains("glow") };
    });
  }

  dispose() {
    this.rows.clear();
    this.element.remove();
  }
}

registerPanel("tempo", (ctx) => {
  const spheres = new SpheresPanel(ctx);
  hq.spheres = {
    state: () => spheres.state(),
    paceMark: (day, month) => spherePaceMark(day, month),
    share: sphereShare,
    data: (doc) => {
      spheres.data("spheres", doc);
      return spheres.state();
    },
    panel: spheres,
  };
  return spheres;
});
