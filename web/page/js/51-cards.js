// The cards the log shows when something is opened: an article (the event document), a pattern
// or human driver (the force document) and a question (the question document). Every text in
// them is outside input and goes in as text; a source link opens only http(s) addresses.

const CARD_REPORTS = 3;

function cardPart(tag, part, text, className = "") {
  const node = el(tag, ("card-" + part + " " + className).trim(), text);
  node.dataset.part = part;
  return node;
}

function cardList(value) {
  return Array.isArray(value) ? value : [];
}

function cardIsWeb(url) {
  return /^https?:\/\//i.test(logText(url));
}

function cardShell(kind, colour) {
  const card = el("div", "log-card " + kind);
  if (colour) card.style.borderLeftColor = colour;
  return card;
}

// An opened article: sphere, age and weight; title; summary; places; up to three reports, each
// with its outlet and age, its own title when it differs, its text and its source.
function cardArticle(doc) {
  const d = doc && typeof doc === "object" ? doc : {};
  const colour = sphereColour(logText(d.d));
  const card = cardShell("article", colour);
  const line = cardPart("div", "line", logSphereName(d.d) + " · " + logAgo(d.c) + " · WEIGHT " + logWeight(d.w));
  line.style.color = colour;
  card.append(line, cardPart("div", "title", logText(d.t)));
  if (logText(d.s)) card.appendChild(cardPart("div", "summary", logText(d.s)));
  const places = cardList(d.p).map(logText).filter(Boolean);
  if (places.length) card.appendChild(cardPart("div", "at", "AT " + places.join(" · ").toUpperCase()));
  for (const report of cardList(d.reports).slice(0, CARD_REPORTS)) {
    if (!report || typeof report !== "object") continue;
    const box = el("div", "card-report");
    const outlet = logText(report.outlet).toUpperCase() || "REPORT";
    const ago = logAgo(report.at);
    box.appendChild(cardPart("div", "report-head", ago ? outlet + " · " + ago : outlet));
    const title = logText(report.title);
    if (title && title !== logText(d.t)) box.appendChild(cardPart("div", "report-title", title));
    if (logText(report.text)) box.appendChild(cardPart("div", "report-text", logText(report.text), "clamp4"));
    // Only a web address gets a link, and it opens through openSource (the host, or a new tab
    // without an opener); no element ever carries another scheme.
    const url = logText(report.url);
    if (cardIsWeb(url)) {
      const source = cardPart("button", "source", "OPEN SOURCE ↗");
      source.type = "button";
      source.title = url;
      source.addEventListener("click", (event) => {
        event.stopPropagation();
        openSource(url);
      });
      box.appendChild(source);
    }
    card.appendChild(box);
  }
  return card;
}

// A pattern or human driver with the live events expressing it.
function cardForce(doc) {
  const d = doc && typeof doc === "object" ? doc : {};
  const card = cardShell("force", null);
  const events = cardList(d.events).filter((event) => event && typeof event === "object");
  let head = "PATTERN";
  if (d.kind === "factor") {
    const sub = logText(d.k).toUpperCase();
    head = "HUMAN DRIVER" + (sub ? " · " + sub : "");
  }
  const count = events.length >= 12 ? events.length + "+" : String(events.length);
  card.append(cardPart("div", "line", head + " · EXPRESSED BY " + count + " LIVE EVENTS"),
    cardPart("div", "title", logText(d.t)));
  if (logText(d.s)) card.appendChild(cardPart("div", "summary", logText(d.s)));
  for (const event of events) {
    const colour = sphereColour(logText(event.d));
    const row = el("div", "card-event link");
    row.dataset.part = "event";
    row.style.color = colour;
    row.title = "Open the article";
    row.append(el("span", "card-event-line", logSphereName(event.d) + " · " + logAgo(event.c)),
      el("span", "card-event-title", logText(event.t)));
    const id = event.id;
    row.addEventListener("click", () => openEvent(id));
    card.appendChild(row);
  }
  return card;
}

// A question: its deadline and whether the panel is wanted; the estimates; the attention note;
// the resolution criteria; the members with their seats and reasoning.
function cardQuestion(doc) {
  const d = doc && typeof doc === "object" ? doc : {};
  const card = cardShell("question", null);
  const wanted = (logNumber(d.attention) ?? 0) >= 2;
  const line = cardPart("div", "line", "FORECAST");
  const deadline = logNumber(d.deadline);
  if (deadline !== null) {
    const days = Math.max(0, Math.ceil((deadline - logNowSeconds()) / 86400));
    line.appendChild(document.createTextNode(" · T-" + days + "D"));
  }
  if (wanted) line.append(document.createTextNode(" · "), el("span", "amber", "PANEL WANTED"));
  card.append(line, cardPart("div", "title", logText(d.t)),
    cardPart("div", "estimates", ["PANEL " + logPercent(d.p), "CELVAR " + logPercent(d.fast),
      "MARKET " + logPercent(d.market), "SIMULATED " + logPercent(d.sim)].join(" · ")));
  if (wanted && logText(d.note)) card.appendChild(cardPart("div", "note", logText(d.note).toUpperCase(), "amber"));
  if (logText(d.criteria)) card.appendChild(cardPart("div", "criteria", logText(d.criteria)));
  for (const member of cardList(d.members)) {
    if (!member || typeof member !== "object") continue;
    const parts = [logText(member.name).toUpperCase(), logPercent(member.p)];
    if (logText(member.seat)) parts.push(logText(member.seat).toUpperCase());
    if (logNumber(member.c) !== null) parts.push(logAgo(member.c));
    const box = el("div", "card-member-box");
    box.appendChild(cardPart("div", "member", parts.join(" · ")));
    if (logText(member.why)) box.appendChild(cardPart("div", "why", logText(member.why), "clamp4"));
    card.appendChild(box);
  }
  return card;
}

// A card's texts by part, for tests.
function cardTexts(card) {
  return {
    kind: ["article", "force", "question"].find((kind) => card.classList.contains(kind)) || "",
    parts: [...card.querySelectorAll("[data-part]")].map((node) => [node.dataset.part, node.textContent]),
  };
}
