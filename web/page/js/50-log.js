// The live log: engine lines, new events and forecast moves wait in a buffer and are let out
// one at a time at a calm pace, typing out behind a block cursor; opened articles, question
// cards and pattern cards (51-cards.js) appear in the same column.
//
// Everything shown here comes from documents and is outside input: it goes in as text only.

const LOG_PACE_MS = { calm: 6000, steady: 3500, brisk: 1800 };
const LOG_BUFFER_MAX = 150; // items waiting; engine lines are dropped first
const LOG_ROWS_MAX = 120; // rows and cards kept in the column
const LOG_FIRST_AT_ONCE = 8; // items shown without typing on the first pulse
const LOG_TYPE_MS = 28;
const LOG_TYPE_SPAN = 60; // a row types out in about this many steps
const LOG_CURSOR_MS = 1500; // the cursor stays this long after the end
const LOG_MOVE_LEAST = 0.005; // a forecast move this large gets a line

// ---- texts shared by the log, its cards, the feature and the crawl --------------------------

function logNumber(value) {
  const n = typeof value === "number" ? value : typeof value === "string" && value.trim() !== "" ? Number(value) : NaN;
  return Number.isFinite(n) ? n : null;
}

function logText(value) {
  return value === undefined || value === null ? "" : String(value);
}

function logNowSeconds() {
  return Date.now() / 1000;
}

// Elapsed time since `seconds` (since 1970): "NOW", "{m} MIN AGO", "{h} H AGO", "{d} D AGO".
function logAgo(seconds, now = logNowSeconds()) {
  const at = logNumber(seconds);
  if (at === null) return "";
  const gap = Math.max(0, now - at);
  if (gap < 60) return "NOW";
  if (gap < 3600) return Math.round(gap / 60) + " MIN AGO";
  if (gap < 86400) return Math.round(gap / 3600) + " H AGO";
  return Math.round(gap / 86400) + " D AGO";
}

// A probability as "62%", or "–" when absent.
function logPercent(value) {
  const p = logNumber(value);
  return p === null ? "–" : Math.round(p * 100) + "%";
}

function logWeight(value) {
  return (logNumber(value) ?? 0).toFixed(2);
}

// UTC hours and minutes of a time in seconds since 1970.
function logClock(seconds) {
  const at = logNumber(seconds);
  if (at === null) return "--:--";
  const date = new Date(at * 1000);
  return String(date.getUTCHours()).padStart(2, "0") + ":" + String(date.getUTCMinutes()).padStart(2, "0");
}

function logSphereName(id) {
  return logText(id).toUpperCase();
}

// A text put into an element so that a line breaks only between words: the browser would also
// break after a word's hyphen ("Bab el-" / "Mandeb"), so each word holding one is kept whole.
// The element's text stays the text.
function logFillWords(host, text) {
  if (!/\S-\S/.test(text)) {
    host.textContent = text;
    return;
  }
  host.replaceChildren(...text.split(/(\S*\S-\S\S*)/).filter(Boolean).map((part) => {
    if (!/\S-\S/.test(part)) return document.createTextNode(part);
    const word = el("span", "", part);
    word.style.whiteSpace = "nowrap";
    return word;
  }));
}

// A text typed out into an element: the typed part, a blinking block cursor, and the rest kept
// invisible so that the element has its final size from the start (rows never shrink or jump).
// `step` characters every `ms` of time; the cursor goes `cursorMs` after the end. Returns
// {stop(), done}.
function logTypeOut(host, text, { step, ms, cursorMs = 0 }) {
  const chars = Array.from(text);
  const typed = el("span", "typed");
  const cursor = el("span", "cursor");
  const rest = el("span", "rest");
  logFillWords(rest, text);
  host.replaceChildren(typed, cursor, rest);
  let shown = 0;
  let cursorTimer = 0;
  const typer = {
    done: false,
    stop() {
      clearInterval(timer);
      clearTimeout(cursorTimer);
    },
  };
  const finish = () => {
    clearInterval(timer);
    typer.done = true;
    logFillWords(typed, text);
    rest.textContent = "";
    cursorTimer = setTimeout(() => cursor.remove(), cursorMs);
  };
  // How far the typing has got is worked out from the time since it began, not from the ticks
  // counted: a page that draws slowly, or is hidden, gets fewer ticks than asked for.
  const began = performance.now();
  const timer = setInterval(() => {
    const ticks = Math.max(1, Math.floor((performance.now() - began) / ms));
    shown = Math.min(chars.length, Math.max(shown + 1, ticks * Math.max(1, step)));
    logFillWords(typed, chars.slice(0, shown).join(""));
    logFillWords(rest, chars.slice(shown).join(""));
    if (shown >= chars.length) finish();
  }, ms);
  if (!chars.length) finish();
  return typer;
}

// ---- the log panel -----------------------------------------------------------------------------

// An item's identity: events by their id, other lines by time and text; one seen is ignored.
function logIdentity(item) {
  if (item.event) return "e" + logText(item.event.id);
  return "l" + logText(item.time) + logText(item.text);
}

function logKind(item) {
  if (item.event) return "event";
  return item.forecast ? "forecast" : "engine";
}

class LogPanel {
  constructor(ctx) {
    this.ctx = ctx;
    this.list = el("div", "log-list");
    ctx.body.appendChild(this.list);
    this.seen = new Set();
    this.buffer = [];
    this.entries = []; // {node, kind, typer?} of rows and cards in the column, oldest first
    this.lastP = new Map(); // question id -> the probability last read
    this.timer = 0;
    this.showSub();
    this.schedule();
  }

  interval() {
    return (LOG_PACE_MS[settings.pace] ?? LOG_PACE_MS.calm) * tier().pace;
  }

  // One item is let out every interval; a change of pace or tempo starts the wait again.
  schedule() {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.release();
      this.schedule();
    }, this.interval());
  }

  showSub() {
    this.ctx.setSub("BUFFERED " + this.buffer.length);
  }

  // Items {time, text, event?, forecast?} oldest first; on the first pulse some show at once.
  queue(items, { first = false } = {}) {
    for (const raw of Array.isArray(items) ? items : []) {
      if (!raw || typeof raw !== "object") continue;
      const item = {
        time: logNumber(raw.time) ?? logNowSeconds(),
        text: logText(raw.text),
        event: raw.event && typeof raw.event === "object" ? raw.event : null,
        forecast: Boolean(raw.forecast),
      };
      const identity = logIdentity(item);
      if (this.seen.has(identity)) continue;
      this.seen.add(identity);
      this.buffer.push(item);
    }
    this.trim();
    if (first) {
      for (let i = 0; i < LOG_FIRST_AT_ONCE && this.buffer.length; i++) this.addRow(this.buffer.shift(), false);
    }
    this.showSub();
  }

  // While more than the buffer's room wait, the oldest engine line goes (the oldest item when
  // there is none), so events and forecast moves survive.
  trim() {
    while (this.buffer.length > LOG_BUFFER_MAX) {
      const engine = this.buffer.findIndex((item) => logKind(item) === "engine");
      this.buffer.splice(engine >= 0 ? engine : 0, 1);
    }
  }

  say(text) {
    this.queue([{ time: logNowSeconds(), text }]);
  }

  // A line about the page's link to Drovi: it concerns the present, so it is let out at once,
  // ahead of whatever waits in the buffer.
  notice(text) {
    this.addRow({ time: logNowSeconds(), text: logText(text), event: null, forecast: false }, true);
  }

  release() {
    const item = this.buffer.shift();
    if (!item) return;
    this.addRow(item, true);
    this.showSub();
  }

  addRow(item, typing) {
    const kind = logKind(item);
    const row = el("div", "log-row " + kind);
    const time = el("span", "log-time", logClock(item.time));
    let tagText = "ENGINE";
    if (kind === "event") tagText = logSphereName(item.event.d);
    else if (kind === "forecast") tagText = "FORECAST";
    const tag = el("span", "log-tag", tagText);
    const text = el("span", "log-text");
    if (kind === "event") {
      const colour = sphereColour(logText(item.event.d));
      tag.style.color = colour;
      text.style.color = colour;
      text.classList.add("link");
      text.title = "Open the article";
      const id = item.event.id;
      text.addEventListener("click", () => openEvent(id));
    }
    row.append(time, tag, text);
    const entry = { node: row, kind, typer: null };
    if (typing) {
      row.classList.add("grow");
      entry.typer = logTypeOut(text, item.text, {
        step: Math.ceil(Array.from(item.text).length / LOG_TYPE_SPAN), ms: LOG_TYPE_MS, cursorMs: LOG_CURSOR_MS,
      });
    } else {
      logFillWords(text, item.text);
    }
    this.push(entry);
    if (kind === "event") panelsCall("flash", item.event.id);
  }

  // Adds a row or card at the foot of the column; the oldest leave at the top.
  push(entry) {
    this.list.appendChild(entry.node);
    this.entries.push(entry);
    while (this.entries.length > LOG_ROWS_MAX) {
      const old = this.entries.shift();
      if (old.typer) old.typer.stop();
      old.node.remove();
    }
  }

  // Forecast moves: a question whose probability moved by at least half a point since it was
  // last read gets a line "{before}% → {after}%  title".
  data(kind, doc) {
    if (kind !== "forecasts" || !doc || typeof doc !== "object" || !Array.isArray(doc.questions)) return;
    const moves = [];
    for (const question of doc.questions) {
      if (!question || typeof question !== "object") continue;
      const p = logNumber(question.p);
      const id = logText(question.id);
      if (p === null || id === "") continue;
      const before = this.lastP.get(id);
      this.lastP.set(id, p);
      // Compared in millionths, so that 0.505 - 0.5 counts as the half point it is.
      if (before === undefined || Math.round(Math.abs(p - before) * 1e6) < LOG_MOVE_LEAST * 1e6) continue;
      moves.push({
        time: logNowSeconds(),
        text: logPercent(before) + " → " + logPercent(p) + "  " + logText(question.t),
        forecast: true,
      });
    }
    if (moves.length) this.queue(moves);
  }

  article(doc) {
    this.push({ node: cardArticle(doc), kind: "article" });
  }

  question(doc) {
    this.push({ node: cardQuestion(doc), kind: "question" });
  }

  force(doc) {
    this.push({ node: cardForce(doc), kind: "force" });
  }

  settingChanged(key) {
    if (key === null || key === "pace" || key === "tempo") this.schedule();
  }

  state() {
    return {
      buffered: this.buffer.length,
      buffer: this.buffer.map((item) => ({ kind: logKind(item), text: item.text, id: item.event ? item.event.id : null })),
      seen: this.seen.size,
      rows: this.entries.filter((entry) => !entry.node.classList.contains("log-card")).map((entry) => ({
        kind: entry.kind,
        tag: entry.node.querySelector(".log-tag").textContent,
        text: entry.node.querySelector(".log-text").textContent,
        typing: Boolean(entry.typer && !entry.typer.done),
      })),
      entries: this.entries.length,
      interval: this.interval(),
      sub: this.ctx.frame ? this.ctx.frame.querySelector(".cap span")?.textContent ?? "" : "",
    };
  }

  dispose() {
    clearTimeout(this.timer);
    for (const entry of this.entries) if (entry.typer) entry.typer.stop();
    this.list.remove();
  }
}

registerPanel("log", (ctx) => {
  const log = new LogPanel(ctx);
  // The log's inside, for tests: its buffer, rows and seen identities; queueing, letting out and
  // opening cards on demand.
  hq.log = {
    state: () => log.state(),
    queue: (items, options) => {
      log.queue(items, options);
      return log.state();
    },
    release: () => {
      log.release();
      return log.state();
    },
    data: (kind, doc) => log.data(kind, doc),
    cards: () => [...log.list.querySelectorAll(".log-card")].map(cardTexts),
    openEvent: (id) => openEvent(id),
    openQuestion: (id) => openQuestion(id),
    openForce: (id) => openForce(id),
    panel: log,
  };
  return log;
});
