// Stand-in for the forecast instruments.
registerPanel("forecasts", (ctx) => ({
  data(kind, doc) {
    if (kind !== "forecasts") return;
    const questions = doc && Array.isArray(doc.questions) ? doc.questions : [];
    ctx.setSub(questions.length + " OPEN");
  },
}));
