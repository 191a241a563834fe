// Stand-in for the forces panel.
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
