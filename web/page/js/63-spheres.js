// Stand-in for the spheres panel.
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
