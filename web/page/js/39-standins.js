// Helpers shared by the stand-in panels below (each later replaced by its real panel).

function standinRows(body, className) {
  const list = el("div", className);
  body.appendChild(list);
  return list;
}

function standinTitle(item) {
  return String((item && (item.t ?? item.title ?? item.text)) ?? "");
}

// Without the graph view in this build, its frame stands empty.
if (!hasPanel("graph")) registerPanel("graph", () => ({}));
