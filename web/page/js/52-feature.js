// The featured event: one recent event in full at a time, every feature interval (the `feature`
// setting × the tempo's factor). The newest event not yet featured comes next; when all have
// been, the record is cleared and the newest starts again. The graph focuses it and the Earth's
// tour flies to it (featureEvent).

const FEATURE_FADE_MS = 1200;
const FEATURE_TYPE_MS = 50;
const FEATURE_EMPTY = "No events yet: drovi-cli ingest brings the first.";
// The window of "/api/recent": the dashboard server asks for the current events of the last 3
// days. The graph may hold older ones, which the feature then does not show.
const FEATURE_WINDOW_DAYS = 3;
const FEATURE_NONE_RECENT = "No event in the last " + FEATURE_WINDOW_DAYS + " days: drovi-cli ingest brings new ones.";
const FEATURE_WAITING = "WAITING FOR DROVI";

function featureSeconds() {
  return (logNumber(settings.feature) ?? 20) * tier().feature;
}

class FeaturePanel {
  constructor(ctx) {
    this.ctx = ctx;
    this.box = el("div", "feature-box");
    this.bar = el("div", "feature-bar");
    ctx.body.append(this.box, this.bar);
    this.events = [];
    this.record = new Set(); // ids featured since the record was last cleared
    this.current = null;
    this.timer = 0;
    this.fadeTimer = 0;
    this.typer = null;
    this.seconds = featureSeconds();
    this.due = Date.now() + this.seconds * 1000;
    this.sub = "";
    this.graphEvents = 0; // current events in the graph document, of any age
    this.waiting = false; // the link to Drovi is down: no countdown on documents that may be old
    this.countdown();
  }

  data(kind, doc) {
    if (kind === "graph") {
      const nodes = doc && Array.isArray(doc.nodes) ? doc.nodes : [];
      this.graphEvents = nodes.filter((node) => node && node.k === "event" && node.s === "current").length;
      this.showEmpty();
      return;
    }
    if (kind !== "recent") return;
    const list = doc && doc.recent && Array.isArray(doc.recent.events) ? doc.recent.events : null;
    if (!list) return;
    this.events = list.filter((event) => event && typeof event === "object" && event.id !== undefined && event.id !== null)
      .sort((a, b) => (logNumber(b.c) ?? 0) - (logNumber(a.c) ?? 0));
    this.showEmpty();
  }

  // Nothing to feature: a line instead of an empty frame, saying whether there is no event at
  // all or none within the recent window (the graph holding only older ones).
  showEmpty() {
    this.box.hidden = !this.events.length;
    let text = null;
    if (!this.events.length) text = this.graphEvents ? FEATURE_NONE_RECENT : FEATURE_EMPTY;
    panelEmpty(this.ctx.body, text);
  }

  // While Drovi does not answer the feature holds: no countdown, no next event, until it does.
  link(state) {
    const waiting = state !== "online";
    if (waiting === this.waiting) return;
    this.waiting = waiting;
    if (waiting) {
      clearTimeout(this.timer);
      this.countdown();
    } else {
      this.next();
    }
  }

  // The next event: the newest of the recent events not yet featured.
  pick() {
    if (this.events.length && this.events.every((event) => this.record.has(String(event.id)))) this.record.clear();
    return this.events.find((event) => !this.record.has(String(event.id))) || null;
  }

  next() {
    clearTimeout(this.timer);
    if (this.waiting) return null;
    this.seconds = featureSeconds();
    this.due = Date.now() + this.seconds * 1000;
    this.timer = setTimeout(() => this.next(), this.seconds * 1000);
    this.countdown();
    const event = this.pick();
    if (!event) return null;
    this.record.add(String(event.id));
    this.current = event;
    featureEvent(event);
    this.box.classList.add("fading");
    clearTimeout(this.fadeTimer);
    this.fadeTimer = setTimeout(() => this.show(event), FEATURE_FADE_MS);
    return event;
  }

  show(event) {
    if (this.typer) this.typer.stop();
    const colour = sphereColour(logText(event.d));
    const line = el("div", "feature-line", logSphereName(event.d) + " · " + logAgo(event.c) + " · WEIGHT " + logWeight(event.w));
    line.style.color = colour;
    const title = el("div", "feature-title link", logText(event.t));
    title.title = "Open the article";
    const id = event.id;
    title.addEventListener("click", () => openEvent(id));
    const summary = el("div", "feature-summary");
    const parts = [line, title, summary];
    const places = cardList(event.p).map(logText).filter(Boolean);
    if (places.length) parts.push(el("div", "feature-at", "AT " + places.join(" · ")));
    const outlets = cardList(event.o).map(logText).filter(Boolean);
    if (outlets.length) parts.push(el("div", "feature-from", "FROM " + outlets.join(" · ")));
    this.box.replaceChildren(...parts);
    this.box.style.borderColor = colour;
    this.box.classList.remove("fading");
    // The summary types out over about half the interval.
    const text = logText(event.s);
    const step = Math.ceil(Array.from(text).length / Math.max(1, this.seconds * 0.5 * 20));
    this.typer = logTypeOut(summary, text, { step, ms: FEATURE_TYPE_MS });
  }

  // The sub-caption counts down to the next event and the bar shrinks to nothing.
  countdown() {
    const left = this.waiting ? 0 : Math.max(0, this.due - Date.now());
    const sub = this.waiting ? FEATURE_WAITING : "NEXT IN " + Math.ceil(left / 1000) + " S";
    if (sub !== this.sub) {
      this.sub = sub;
      this.ctx.setSub(sub);
    }
    this.bar.style.width = (this.seconds > 0 ? clamp(left / (this.seconds * 1000), 0, 1) * 100 : 0).toFixed(2) + "%";
  }

  frame() {
    this.countdown();
  }

  state() {
    return {
      current: this.current ? this.current.id : null,
      record: [...this.record],
      events: this.events.map((event) => event.id),
      seconds: this.seconds,
      sub: this.sub,
      waiting: this.waiting,
      empty: this.ctx.body.querySelector(".panel-empty")?.textContent ?? null,
      fading: this.box.classList.contains("fading"),
      texts: [...this.box.children].map((node) => node.textContent),
    };
  }

  dispose() {
    clearTimeout(this.timer);
    clearTimeout(this.fadeTimer);
    if (this.typer) this.typer.stop();
    this.box.remove();
    this.bar.remove();
  }
}

registerPanel("feature", (ctx) => {
  const feature = new FeaturePanel(ctx);
  // The feature's inside, for tests: which event is shown, the record, the countdown.
  hq.feature = {
    state: () => feature.state(),
    next: () => {
      const event = feature.next();
      return event ? event.id : null;
    },
    data: (doc, kind = "recent") => feature.data(kind, doc),
    show: () => {
      if (feature.current) feature.show(feature.current);
      return feature.state();
    },
    panel: feature,
  };
  return feature;
});
