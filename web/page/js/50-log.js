// Stand-in for the log: engine lines and events as plain rows; cards as a title and a line.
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
