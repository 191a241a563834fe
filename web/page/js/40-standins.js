// Stand-ins for the Earth and the six text and instrument panels (and the crawl): each shows its
// frame, caption and starting sub-caption and accepts every call the shell makes. Texts from the
// documents go in as text.

function standinRows(body, className) {
  const list = el("div", className);
  body.appendChild(list);
  return list;
}

function standinTitle(item) {
  return String((item && (item.t ?? item.title ?? item.text)) ?? "");
}

// The Earth: a slowly turning wire globe in the accent.
registerPanel("globe", (ctx) => {
  const view = new View(ctx.body, { background: 0x020509, fog: 0, glowBase: 0.55, bloomThreshold: 0.45 });
  view.camera.position.set(0, 0, 204);
  let globe = null;
  const build = () => {
    if (globe) disposeObject(globe);
    const geometry = new THREE.WireframeGeometry(new THREE.SphereGeometry(60, 24, 16));
    const material = new THREE.LineBasicMaterial({ color: accentHex(), transparent: true, opacity: 0.35 });
    globe = new THREE.LineSegments(geometry, material);
    view.scene.add(globe);
  };
  build();
  return {
    view,
    frame(dt) {
      globe.rotation.y += dt * 0.18 * motion();
    },
    settingChanged(key) {
      if (key === "accent" || key === null) build();
    },
    dispose() {
      view.dispose();
    },
    loadGeography() {},
    placeAll() {},
    buildCables() {},
    toggleOrbits() {},
  };
});

// The log: engine lines and events as plain rows; cards as a title and a line.
registerPanel("log", (ctx) => {
  const list = standinRows(ctx.body, "standin-log");
  const seen = new Set();
  const add = (tag, text, colour) => {
    const row = el("div", "standin-row");
    const tagEl = el("b", "", tag);
    if (colour) tagEl.style.color = colour;
    row.append(tagEl, el("span", "", text));
    list.appendChild(row);
    while (list.childElementCount > 120) list.firstElementChild.remove();
  };
  const card = (kind, doc) => {
    const node = doc && typeof doc === "object" ? doc.node || doc.question || doc.force || doc : {};
    add(kind, standinTitle(node));
  };
  return {
    queue(items) {
      for (const item of items || []) {
        const id = item.event ? "e" + item.event.id : "l" + item.time + item.text;
        if (seen.has(id)) continue;
        seen.add(id);
        if (item.event) add(String(item.event.d ?? "").toUpperCase(), item.text, sphereColour(item.event.d));
        else add("ENGINE", item.text);
      }
      ctx.setSub("BUFFERED 0");
    },
    say(text) {
      add("ENGINE", text);
    },
    article: (doc) => card("EVENT", doc),
    question: (doc) => card("FORECAST", doc),
    force: (doc) => card("PATTERN", doc),
  };
});

// The feature: the newest recent event not yet shown, one at a time.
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

registerPanel("forecasts", (ctx) => ({
  data(kind, doc) {
    if (kind !== "forecasts") return;
    const questions = doc && Array.isArray(doc.questions) ? doc.questions : [];
    ctx.setSub(questions.length + " OPEN");
  },
}));

registerPanel("waterfall", () => ({}));

registerPanel("forces", (ctx) => {
  const list = standinRows(ctx.body, "standin-log");
  return {
    data(kind, doc) {
      if (kind !== "forces" || !doc) return;
      list.replaceChildren();
      for (const item of [...(doc.patterns || []), ...(doc.drivers || [])].slice(0, 14)) {
        list.appendChild(el("div", "standin-row", standinTitle(item)));
      }
    },
  };
});

registerPanel("tempo", (ctx) => {
  const list = standinRows(ctx.body, "standin-log");
  return {
    data(kind, doc) {
      if (kind !== "spheres" || !doc || !Array.isArray(doc.spheres)) return;
      list.replaceChildren();
      for (const sphere of doc.spheres) {
        const row = el("div", "standin-row", standinTitle(sphere));
        row.style.color = sphereColour(sphere.id);
        list.appendChild(row);
      }
    },
  };
});

// The headline crawl: the first 24 recent events' titles.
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

// Without the graph view in this build, its frame stands empty.
if (!hasPanel("graph")) registerPanel("graph", () => ({}));
