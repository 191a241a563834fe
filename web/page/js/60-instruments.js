// The forecast instruments: one card per open question of the forecasts document, each with a
// semicircular dial, the week's move, a sparkline of the pooled history and a foot line. Cards
// are laid out in a grid sized from the panel; when there are more questions than cells the
// pages turn every 30 s with a short fade. A question whose probability moved since the last
// reading makes its dial pulse for 4 s (the log writes the line for the same move).

const INSTRUMENT_CELL_W = 132;
const INSTRUMENT_CELL_H = 112;
const INSTRUMENT_PAGE_MS = 30000;
const INSTRUMENT_FADE_MS = 1400;
const INSTRUMENT_PULSE_MS = 4000;
const INSTRUMENT_NEEDLE_S = 5;
const INSTRUMENT_REFIT_S = 2;
const INSTRUMENT_MOVE_LEAST = 0.005;
const INSTRUMENT_AMBER = "#ffb000";
const INSTRUMENT_VIOLET = "#b07cff";
const INSTRUMENT_UP = "#3dff9a";
const INSTRUMENT_DOWN = "#ff7a85";
const SVG_NS = "http://www.w3.org/2000/svg";

// The dial: centre and radius in its own units (viewBox 0 0 120 64).
const DIAL_CX = 60;
const DIAL_CY = 58;
const DIAL_R = 50;

// A number from a document, or null when it is missing or not finite.
function instrumentNumber(value) {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

function instrumentProbability(value) {
  const n = instrumentNumber(value);
  return n === null ? null : clamp(n, 0, 1);
}

// Columns and rows of the grid for a body of width × height pixels: at least one of each, so a
// panel at (or below) its least size still shows a card and the pages never divide by zero.
function instrumentGrid(width, height) {
  const w = Number.isFinite(width) ? width : 0;
  const h = Number.isFinite(height) ? height : 0;
  return {
    cols: Math.max(1, Math.floor((w + 7) / INSTRUMENT_CELL_W)),
    rows: Math.max(1, Math.floor((h + 7) / INSTRUMENT_CELL_H)),
  };
}

// The week's move as shown on a card: "–" under half a point, else an arrow and the points.
function instrumentMoveText(move) {
  const m = instrumentNumber(move);
  if (m === null || Math.abs(m) < INSTRUMENT_MOVE_LEAST) return { text: "–", dir: 0 };
  return { text: (m > 0 ? "▲" : "▼") + Math.round(Math.abs(m) * 100) + " 7D", dir: m > 0 ? 1 : -1 };
}

// The value the needle shows: the panel's probability, else the market's; null for a question
// with neither, whose dial shows no number and no needle ("—", as the command line shows it).
function instrumentValue(question) {
  return instrumentProbability(question.p) ?? instrumentProbability(question.market);
}

function instrumentMembers(question) {
  const list = Array.isArray(question.members) ? question.members : [];
  return list.map((m) => instrumentProbability(m && m.p)).filter((p) => p !== null);
}

// The foot: days to the deadline (or "—"), an amber dot when the question wants the panel, and
// the number of members with half their spread in points.
function instrumentFoot(question, nowSeconds) {
  const deadline = instrumentNumber(question.deadline);
  const days = deadline === null ? null : Math.max(0, Math.ceil((deadline - nowSeconds) / 86400));
  const members = instrumentMembers(question);
  let votes = members.length + "V";
  if (members.length >= 2) {
    votes += " ±" + Math.round(((Math.max(...members) - Math.min(...members)) * 100) / 2);
  }
  return { due: days === null ? "—" : "T-" + days + "D", wanted: (instrumentNumber(question.attention) ?? 0) >= 2, votes };
}

function dialPoint(value, radius) {
  const angle = Math.PI * (1 - value);
  return [DIAL_CX + radius * Math.cos(angle), DIAL_CY - radius * Math.sin(angle)];
}

function dialArc(from, to, radius) {
  const [x0, y0] = dialPoint(from, radius);
  const [x1, y1] = dialPoint(to, radius);
  return `M ${x0.toFixed(2)} ${y0.toFixed(2)} A ${radius} ${radius} 0 0 1 ${x1.toFixed(2)} ${y1.toFixed(2)}`;
}

function svgElement(tag, attributes = {}) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, String(value));
  return node;
}

// One card, kept for as long as its question is open, updated in place on every reading.
class InstrumentCard {
  constructor(id) {
    this.id = id;
    this.question = null;
    this.target = null; // null: no forecast, no needle
    this.from = 0.5;
    this.angleValue = null;
    this.needleSince = -Infinity; // performance.now() when the needle set out for the target
    this.shown = null;
    this.lastFrameMs = null;
    this.pulseTimer = 0;
    this.pulsing = false;

    this.element = el("div", "inst-card");
    this.element.dataset.id = String(id);
    this.element.addEventListener("click", () => openQuestion(this.id));
    this.titleEl = el("div", "inst-title");
    const dialBox = el("div", "inst-dial");
    this.svg = svgElement("svg", { viewBox: "0 0 120 64", class: "inst-dial-svg" });
    this.svg.appendChild(svgElement("path", { d: dialArc(0, 1, DIAL_R), class: "inst-rim" }));
    for (let k = 0; k <= 10; k++) {
      const [x0, y0] = dialPoint(k / 10, DIAL_R - (k % 5 === 0 ? 8 : 4));
      const [x1, y1] = dialPoint(k / 10, DIAL_R);
      this.svg.appendChild(svgElement("line", { x1: x0, y1: y0, x2: x1, y2: y1, class: k % 5 === 0 ? "inst-tick long" : "inst-tick" }));
    }
    this.band = svgElement("path", { class: "inst-band" });
    this.fill = svgElement("path", { class: "inst-fill" });
    this.market = svgElement("line", { class: "inst-mark", stroke: "#ffffff" });
    this.sim = svgElement("line", { class: "inst-mark", stroke: INSTRUMENT_VIOLET });
    this.fast = svgElement("path", { class: "inst-fast", fill: INSTRUMENT_AMBER });
    this.needle = svgElement("line", { x1: DIAL_CX, y1: DIAL_CY, x2: DIAL_CX - (DIAL_R - 6), y2: DIAL_CY, class: "inst-needle" });
    this.hub = svgElement("circle", { cx: DIAL_CX, cy: DIAL_CY, r: 2.5, class: "inst-hub" });
    this.needle.style.display = "none"; // until the question has a value
    this.svg.append(this.band, this.fill, this.market, this.sim, this.fast, this.needle, this.hub);
    // The number and the week's move sit under the dial's hub, where the needle never passes.
    this.numberEl = el("span", "inst-number", "—");
    dialBox.append(this.svg);
    this.moveEl = el("span", "inst-move", "–");
    const reading = el("div", "inst-reading");
    reading.append(this.numberEl, this.moveEl);
    this.spark = svgElement("svg", { viewBox: "0 0 100 20", preserveAspectRatio: "none", class: "inst-spark" });
    this.sparkLine = svgElement("polyline", { class: "inst-spark-line", points: "" });
    this.sparkDot = svgElement("line", { class: "inst-spark-dot" });
    this.spark.append(this.sparkLine, this.sparkDot);
    this.foot = el("div", "inst-foot");
    this.dueEl = el("span", "inst-due");
    this.wantedEl = el("span", "inst-wanted", " ●");
    this.votesEl = el("span", "inst-votes");
    this.foot.append(this.dueEl, this.wantedEl, this.votesEl);
    this.element.append(this.titleEl, dialBox, reading, this.spark, this.foot);
  }

  // Takes a new reading of its question.
  update(question, nowSeconds) {
    this.question = question;
    this.titleEl.textContent = String(question.t ?? "");
    const note = String(question.note ?? "");
    this.element.title = (note ? note + "\n" : "") + "Click to open this question";
    const value = instrumentValue(question);
    if (value !== this.target) {
      // A first value (or one after none) is shown where it is; a later one is turned to.
      this.from = this.angleValue ?? value;
      this.target = value;
      this.needleSince = performance.now();
      if (value === null || this.shown === null || showAtOnce()) this.settle();
    }
    if (value === null) {
      this.fill.style.display = "none";
    } else {
      this.fill.setAttribute("d", dialArc(0, Math.max(value, 0.0001), DIAL_R - 2));
      this.fill.style.display = "";
    }

    const members = instrumentMembers(question);
    if (members.length >= 2) {
      this.band.setAttribute("d", dialArc(Math.min(...members), Math.max(Math.max(...members), Math.min(...members) + 0.0001), DIAL_R - 12));
      this.band.style.display = "";
    } else {
      this.band.style.display = "none";
    }
    this.placeMark(this.market, instrumentProbability(question.market));
    this.placeMark(this.sim, instrumentProbability(question.sim));
    const fast = instrumentProbability(question.fast);
    if (fast === null) {
      this.fast.style.display = "none";
    } else {
      const [tx, ty] = dialPoint(fast, DIAL_R - 1);
      const [lx, ly] = dialPoint(fast - 0.035, DIAL_R + 6);
      const [rx, ry] = dialPoint(fast + 0.035, DIAL_R + 6);
      this.fast.setAttribute("d", `M ${tx.toFixed(2)} ${ty.toFixed(2)} L ${lx.toFixed(2)} ${ly.toFixed(2)} L ${rx.toFixed(2)} ${ry.toFixed(2)} Z`);
      this.fast.style.display = "";
    }

    const move = instrumentMoveText(question.move);
    this.moveEl.textContent = move.text;
    this.moveEl.style.color = move.dir > 0 ? INSTRUMENT_UP : move.dir < 0 ? INSTRUMENT_DOWN : "";

    const history = (Array.isArray(question.history) ? question.history : [])
      .map((h) => instrumentProbability(h && h.p)).filter((p) => p !== null);
    if (history.length) {
      const step = history.length > 1 ? 100 / (history.length - 1) : 0;
      const points = history.map((p, k) => `${(k * step).toFixed(2)},${(19 - p * 18).toFixed(2)}`);
      this.sparkLine.setAttribute("points", history.length > 1 ? points.join(" ") : "");
      const [lx, ly] = points[points.length - 1].split(",");
      for (const [key, value] of [["x1", lx], ["y1", ly], ["x2", lx], ["y2", ly]]) this.sparkDot.setAttribute(key, value);
      this.sparkDot.style.display = "";
    } else {
      this.sparkLine.setAttribute("points", "");
      this.sparkDot.style.display = "none";
    }

    const foot = instrumentFoot(question, nowSeconds);
    this.dueEl.textContent = foot.due;
    this.wantedEl.style.display = foot.wanted ? "" : "none";
    this.votesEl.textContent = " " + foot.votes;
    this.element.classList.toggle("wanted", foot.wanted);
  }

  placeMark(line, value) {
    if (value === null) {
      line.style.display = "none";
      return;
    }
    const [x0, y0] = dialPoint(value, DIAL_R - 9);
    const [x1, y1] = dialPoint(value, DIAL_R + 2);
    line.setAttribute("x1", x0.toFixed(2));
    line.setAttribute("y1", y0.toFixed(2));
    line.setAttribute("x2", x1.toFixed(2));
    line.setAttribute("y2", y1.toFixed(2));
    line.style.display = "";
  }

  pulse() {
    clearTimeout(this.pulseTimer);
    this.pulsing = true;
    this.element.classList.add("pulse");
    this.pulseTimer = setTimeout(() => {
      this.pulsing = false;
      this.element.classList.remove("pulse");
    }, INSTRUMENT_PULSE_MS);
  }

  // Needle and number at the target at once: a first reading, no forecast, a hidden page or
  // one that draws slowly.
  settle() {
    this.needleSince = -Infinity;
    this.angleValue = this.target;
    this.shown = this.target;
    this.draw();
  }

  draw() {
    const none = this.target === null;
    this.needle.style.display = none ? "none" : "";
    if (!none) {
      const [nx, ny] = dialPoint(this.angleValue, DIAL_R - 6);
      this.needle.setAttribute("x2", nx.toFixed(2));
      this.needle.setAttribute("y2", ny.toFixed(2));
    }
    const text = none ? "—" : String(Math.round(this.shown * 100));
    if (this.numberEl.textContent !== text) this.numberEl.textContent = text;
  }

  // The needle turns to its new angle over 5 s (eased); the number closes 0.6 of its gap a
  // second. Both by the time that passed, not by the frames drawn, so a page that draws a
  // frame every few seconds is not left behind; one that draws that slowly, or is hidden,
  // shows the target at once.
  frame(nowMs = performance.now()) {
    const gapS = this.lastFrameMs === null ? 0 : Math.max(0, (nowMs - this.lastFrameMs) / 1000);
    this.lastFrameMs = nowMs;
    if (this.target === null || showAtOnce()) {
      if (this.angleValue !== this.target || this.shown !== this.target) this.settle();
      return;
    }
    const x = clamp((nowMs - this.needleSince) / (INSTRUMENT_NEEDLE_S * 1000), 0, 1);
    const eased = x < 0.5 ? 2 * x * x : 1 - 2 * (1 - x) * (1 - x);
    this.angleValue = x >= 1 ? this.target : this.from + (this.target - this.from) * eased;
    const gap = this.target - this.shown;
    const closed = this.shown + gap * (1 - Math.exp(-0.6 * gapS));
    this.shown = Math.abs(gap) < 0.005 || x >= 1 ? this.target : closed;
    this.draw();
  }

  // The title takes as many lines as fit above the dial's arc, at least two. A low card (a
  // short panel) leaves out the sparkline and the foot, then the dial, so that its title and
  // number always show.
  refit() {
    const card = this.element.getBoundingClientRect();
    this.element.classList.toggle("low", card.height < 96);
    this.element.classList.toggle("lower", card.height < 82);
    this.element.classList.toggle("lowest", card.height < 66);
    const style = getComputedStyle(this.titleEl);
    const line = parseFloat(style.lineHeight) || 12;
    const dial = this.svg.getBoundingClientRect();
    const room = dial.height ? dial.top - card.top - 4 + dial.height * 0.15 : card.height - 30;
    const lines = Math.max(card.height < 56 ? 1 : 2, Math.floor(room / line));
    this.titleEl.style.webkitLineClamp = String(lines);
    this.lines = lines;
  }

  dispose() {
    clearTimeout(this.pulseTimer);
    this.element.remove();
  }
}

class InstrumentsPanel {
  constructor(ctx) {
    this.ctx = ctx;
    this.grid = el("div", "inst-grid");
    ctx.body.appendChild(this.grid);
    this.cards = new Map(); // question id -> InstrumentCard
    this.order = [];
    this.lastSeen = new Map(); // question id -> the probability last read
    this.width = 0;
    this.height = 0;
    this.cols = 1;
    this.rows = 1;
    this.page = 0;
    this.refitClock = 0;
    this.received = false;
    this.fadeTimer = 0;
    this.pageTimer = setInterval(() => this.turnPage(), INSTRUMENT_PAGE_MS);
  }

  get perPage() {
    return this.cols * this.rows;
  }

  get pages() {
    return Math.max(1, Math.ceil(this.order.length / this.perPage));
  }

  data(kind, doc) {
    if (kind !== "forecasts" || !doc || typeof doc !== "object" || !Array.isArray(doc.questions)) return;
    this.received = true;
    const now = Date.now() / 1000;
    const seen = new Set();
    const order = [];
    for (const question of doc.questions) {
      if (!question || typeof question !== "object") continue;
      const id = instrumentNumber(question.id);
      if (id === null || seen.has(id)) continue;
      seen.add(id);
      let card = this.cards.get(id);
      if (!card) {
        card = new InstrumentCard(id);
        this.cards.set(id, card);
      }
      card.update(question, now);
      const p = instrumentNumber(question.p);
      if (p !== null) {
        const before = this.lastSeen.get(id);
        if (before !== undefined && Math.abs(p - before) >= INSTRUMENT_MOVE_LEAST - 1e-9) card.pulse();
        this.lastSeen.set(id, p);
      }
      order.push(id);
    }
    for (const [id, card] of this.cards) {
      if (seen.has(id)) continue;
      card.dispose();
      this.cards.delete(id);
      this.lastSeen.delete(id);
    }
    this.order = order;
    this.showPage();
  }

  resize(width, height) {
    this.width = width;
    this.height = height;
    const { cols, rows } = instrumentGrid(width, height);
    this.cols = cols;
    this.rows = rows;
    this.grid.style.gridTemplateColumns = `repeat(${cols}, minmax(0, 1fr))`;
    this.grid.style.gridTemplateRows = `repeat(${rows}, minmax(0, 1fr))`;
    this.showPage();
  }

  // Puts the current page's cards in the grid and names the page in the sub-caption.
  showPage() {
    if (this.page >= this.pages) this.page = 0;
    const start = this.page * this.perPage;
    const wanted = this.order.slice(start, start + this.perPage).map((id) => this.cards.get(id).element);
    const current = [...this.grid.children];
    if (wanted.length !== current.length || wanted.some((node, k) => node !== current[k])) this.grid.replaceChildren(...wanted);
    if (!this.received) return;
    let sub = this.order.length + " OPEN";
    if (this.pages > 1) sub += " · PAGE " + (this.page + 1) + " OF " + this.pages;
    this.ctx.setSub(sub);
    panelEmpty(this.ctx.body, this.order.length ? null : "No open questions yet: drovi-cli ask adds one.");
    this.refit();
  }

  // Every 30 s, with more questions than cells, the grid fades out, turns and fades back in.
  turnPage() {
    if (this.pages <= 1 || this.fadeTimer) return;
    this.grid.classList.add("fading");
    this.fadeTimer = setTimeout(() => {
      this.fadeTimer = 0;
      this.page = (this.page + 1) % this.pages;
      this.showPage();
      this.grid.classList.remove("fading");
    }, INSTRUMENT_FADE_MS / 2);
  }

  refit() {
    for (const node of this.grid.children) {
      const card = this.cards.get(Number(node.dataset.id));
      if (card) card.refit();
    }
  }

  frame(dt) {
    const nowMs = performance.now();
    for (const card of this.cards.values()) card.frame(nowMs);
    this.refitClock += dt;
    if (this.refitClock >= INSTRUMENT_REFIT_S) {
      this.refitClock = 0;
      this.refit();
    }
  }

  state() {
    const shown = [...this.grid.children];
    return {
      cols: this.cols,
      rows: this.rows,
      page: this.page + 1,
      pages: this.pages,
      count: this.order.length,
      sub: this.ctx.frame ? (this.ctx.frame.querySelector(".cap span") || {}).textContent : undefined,
      shown: this.order.filter((id) => shown.includes(this.cards.get(id).element)),
      cards: this.order.map((id) => {
        const card = this.cards.get(id);
        const box = card.element.getBoundingClientRect();
        return {
          id,
          move: card.moveEl.textContent,
          moveColour: card.moveEl.style.color,
          foot: card.dueEl.textContent + (card.wantedEl.style.display === "none" ? "" : card.wantedEl.textContent) + card.votesEl.textContent,
          number: card.numberEl.textContent,
          needle: card.angleValue,
          target: card.target,
          pulsing: card.pulsing,
          band: card.band.style.display !== "none",
          lines: card.lines ?? null,
          tooltip: card.element.title,
          size: [box.width, box.height],
        };
      }),
    };
  }

  dispose() {
    clearInterval(this.pageTimer);
    clearTimeout(this.fadeTimer);
    for (const card of this.cards.values()) card.dispose();
    this.cards.clear();
    this.grid.remove();
  }
}

registerPanel("forecasts", (ctx) => {
  const instruments = new InstrumentsPanel(ctx);
  hq.instruments = {
    state: () => instruments.state(),
    grid: instrumentGrid,
    moveText: (move) => instrumentMoveText(move).text,
    data: (doc) => instruments.data("forecasts", doc),
    resize: (w, h) => {
      instruments.resize(w, h);
      return instruments.state();
    },
    frames: (count, dt = 1 / 60) => {
      // Each frame as if `dt` seconds had passed since the last one.
      const start = performance.now();
      for (let i = 1; i <= count; i++) {
        for (const card of instruments.cards.values()) card.frame(start + i * dt * 1000);
        instruments.refitClock += dt;
      }
      return instruments.state();
    },
    panel: instruments,
  };
  return instruments;
});
