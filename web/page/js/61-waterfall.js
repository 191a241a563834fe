// Stand-in for the waterfall.
registerPanel("waterfall", () => ({}));
