// Stand-in for the headline crawl: the first 24 recent events' titles.
registerPanel("crawl", (ctx) => ({
  data(kind, doc) {
    if (kind !== "recent") return;
    const list = doc && doc.recent && Array.isArray(doc.recent.events) ? doc.recent.events : [];
    ctx.body.replaceChildren();
    for (const event of list.slice(0, 24)) {
      const item = el("span", "standin-crawl", "● " + String(event.d ?? "").toUpperCase() + " " + standinTitle(event));
      item.style.color = sphereColour(event.d);
      ctx.body.appendChild(item);
    }
  },
}));
