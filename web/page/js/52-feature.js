// Stand-in for the feature: the newest recent event not yet shown, one at a time.
registerPanel("feature", (ctx) => {
  const title = el("div", "standin-feature");
  ctx.body.appendChild(title);
  let events = [];
  const shown = new Set();
  let timer = 0;
  const next = () => {
    clearTimeout(timer);
    if (events.length && events.every((e) => shown.has(e.id))) shown.clear();
    const event = events.find((e) => !shown.has(e.id));
    const seconds = settings.feature * tier().feature;
    timer = setTimeout(next, seconds * 1000);
    ctx.setSub("NEXT IN " + Math.round(seconds) + " S");
    if (!event) return;
    shown.add(event.id);
    title.textContent = standinTitle(event);
    title.style.color = sphereColour(event.d);
    featureEvent(event);
  };
  return {
    data(kind, doc) {
      if (kind !== "recent") return;
      const list = doc && doc.recent && Array.isArray(doc.recent.events) ? doc.recent.events : [];
      events = [...list].sort((a, b) => (Number(b.c) || 0) - (Number(a.c) || 0));
    },
    next,
    dispose() {
      clearTimeout(timer);
    },
  };
});
