// The headline crawl at the foot of the page (setting `crawl`): the first 24 recent events,
// each "●" and its sphere in its sphere's colour, then its title, running leftwards; at the end
// of a pass the line is refilled from the current events and starts again at the right edge.

const CRAWL_ITEMS = 24;
const CRAWL_SPEED = 42; // pixels a second at motion 1

class CrawlPanel {
  constructor(ctx) {
    this.ctx = ctx;
    this.track = el("div", "crawl-track");
    ctx.body.appendChild(this.track);
    this.events = [];
    this.x = 0;
    this.width = 0; // the filled line's width, measured when it is filled
    this.passes = 0;
    this.filled = false;
  }

  data(kind, doc) {
    if (kind !== "recent") return;
    const list = doc && doc.recent && Array.isArray(doc.recent.events) ? doc.recent.events : null;
    if (!list) return;
    this.events = list.filter((event) => event && typeof event === "object").slice(0, CRAWL_ITEMS);
    if (!this.filled) this.fill();
  }

  fill() {
    const items = this.events.map((event) => {
      const item = el("span", "crawl-item link");
      const mark = el("span", "crawl-sphere", "● " + logSphereName(event.d));
      mark.style.color = sphereColour(logText(event.d));
      item.append(mark, el("span", "crawl-title", logText(event.t)));
      item.title = "Open the article";
      const id = event.id;
      item.addEventListener("click", () => openEvent(id));
      return item;
    });
    this.track.replaceChildren(...items);
    this.filled = items.length > 0;
    this.width = this.track.scrollWidth;
    this.x = this.ctx.body.clientWidth || window.innerWidth;
    this.place();
  }

  place() {
    this.track.style.transform = "translateX(" + this.x.toFixed(1) + "px)";
  }

  frame(dt) {
    if (!this.filled) {
      if (this.events.length) this.fill();
      return;
    }
    // A line filled while the crawl was hidden measured nothing: measure it now it shows.
    if (!this.width) this.width = this.track.scrollWidth;
    const step = Number.isFinite(dt) ? dt : 0;
    this.x -= CRAWL_SPEED * Math.max(0.25, motion()) * step;
    if (this.x < -this.width) {
      this.passes++;
      this.fill();
    } else {
      this.place();
    }
  }

  state() {
    return {
      x: this.x,
      width: this.width,
      passes: this.passes,
      items: [...this.track.children].map((node) => node.textContent),
    };
  }

  dispose() {
    this.track.remove();
  }
}

registerPanel("crawl", (ctx) => {
  const crawl = new CrawlPanel(ctx);
  // The crawl's inside, for tests: its headlines and where the line stands; frames on demand.
  hq.crawl = {
    state: () => crawl.state(),
    frames: (count, dt = 1 / 60) => {
      for (let i = 0; i < count; i++) crawl.frame(dt);
      return crawl.state();
    },
    panel: crawl,
  };
  return crawl;
});
