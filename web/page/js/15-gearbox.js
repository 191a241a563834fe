// The gearbox: the settings panel behind the turning gears. Each change is saved and applied at
// once.

const GEAR_CORNERS = ["corner-br", "corner-bl", "corner-tr", "corner-tl"];
let gearCorner = 0;

const LAYOUT_CHOICES = [
  ["auto", "Auto"], ["main", "Wide"], ["side", "Two"], ["stack", "Tall"], ["story", "Story"],
  ["desk", "Forecasts"], ["analyst", "Forces"], ["graph", "Graph"], ["globe", "Earth"], ["custom", "Mine"],
];

// Each group: rows of [kind, label, key, choices]. Kinds: seg (segmented), accent, slider,
// toggles ([label, key] pairs on one "Show" line), panels (ARRANGE… and the pages).
const GEAR_GROUPS = [
  ["Screen", [
    ["seg", "Layout", "layout", LAYOUT_CHOICES],
    ["accent", "Colour", "accent"],
    ["seg", "Quality", "quality", [["balanced", "Balanced"], ["high", "High"]]],
    ["seg", "Smallest text", "minText", [[0, "Off"], [7, "7 pt"], [8, "8 pt"], [9, "9 pt"], [10, "10 pt"]]],
    ["seg", "Tempo", "tempo", Object.values(TIERS).map((t) => [t.id, t.name])],
    ["panels", "Panels"],
    ["toggles", "Show", [["Evolve", "evolve"], ["Scanlines", "scanlines"], ["Grid", "grid"], ["Crawl", "crawl"]]],
  ]],
  ["Rhythm", [
    ["seg", "Log", "pace", [["calm", "Calm"], ["steady", "Steady"], ["brisk", "Brisk"]]],
    ["seg", "Feature", "feature", [[15, "15 s"], [20, "20 s"], [30, "30 s"], [45, "45 s"]]],
    ["slider", "Motion", "speed", [0.1, 2]],
    ["slider", "Glow", "glow", [0, 2]],
  ]],
  ["Earth", [
    ["toggles", "Show", [["Close-ups", "tour"], ["Drift", "drift"], ["Summary at epicentre", "epiSummary"],
      ["Orbits", "orbits"], ["Map detail", "mapDetail"], ["Cables", "cables"], ["Shipping lanes", "lanes"],
      ["Night lights", "lights"]]],
  ]],
  ["Graph", [
    ["seg", "Camera", "camera", [["fly", "Fly"], ["orbit", "Orbit"], ["still", "Still"]]],
    ["seg", "Labels", "labels", [["none", "None"], ["some", "Some"], ["many", "Many"]]],
    ["seg", "Nodes", "budget", [[300, "300"], [600, "600"], [900, "900"], [1200, "1200"]]],
    ["seg", "Links", "links", [["strong", "Strongest"], ["main", "Main"], ["all", "All"]]],
  ]],
  ["Waterfall", [
    ["seg", "Shows", "waterfall", [["forecasts", "Forecasts · 30 d"], ["activity", "Activity · 48 h"]]],
  ]],
];

function gearboxOpen() {
  const box = document.getElementById("gearbox");
  return Boolean(box) && !box.hidden;
}

function openGearbox() {
  if (saverOn) return;
  buildGearbox();
  document.getElementById("gearbox").hidden = false;
}

function closeGearbox() {
  const box = document.getElementById("gearbox");
  if (box) box.hidden = true;
}

function toggleGearbox() {
  if (gearboxOpen()) closeGearbox();
  else openGearbox();
}

// The gears and their panel move to the next corner, fading out and back in.
function moveGearsCorner() {
  const gears = document.getElementById("gears");
  const box = document.getElementById("gearbox");
  const fade = tier().fade;
  gears.classList.add("fading");
  setTimeout(() => {
    gearCorner = (gearCorner + 1) % GEAR_CORNERS.length;
    for (const node of [gears, box]) {
      node.classList.remove(...GEAR_CORNERS);
      node.classList.add(GEAR_CORNERS[gearCorner]);
    }
    gears.classList.remove("fading");
  }, fade * 1000);
}

// A layout choice: "Mine" without a custom tree counts as "Auto"; any choice but "Mine" forgets
// the page letter.
function chooseLayout(value) {
  let choice = value;
  if (choice === "custom" && !isTree(settings.customTree)) choice = "auto";
  if (choice !== "custom") settings.page = null;
  setSetting("layout", choice);
}

function gearRow(label) {
  const row = el("div", "row");
  row.appendChild(el("span", "", label));
  return row;
}

function buildGearbox() {
  const box = document.getElementById("gearbox");
  box.replaceChildren();
  box.appendChild(el("h2", "", "GEARBOX"));
  for (const [group, rows] of GEAR_GROUPS) {
    box.appendChild(el("h3", "", group.toUpperCase()));
    for (const [kind, label, key, choices] of rows) {
      const row = gearRow(label);
      if (kind === "seg") {
        const seg = el("div", "seg");
        for (const [value, text] of choices) {
          const button = el("button", settings[key] === value ? "on" : "", text);
          button.type = "button";
          button.addEventListener("click", () => {
            if (key === "layout") chooseLayout(value);
            else setSetting(key, value);
            buildGearbox();
          });
          seg.appendChild(button);
        }
        row.appendChild(seg);
      } else if (kind === "accent") {
        for (const [name, hex] of Object.entries(ACCENTS)) {
          const swatch = el("button", settings.accent === name ? "swatch on" : "swatch");
          swatch.type = "button";
          swatch.title = name;
          swatch.style.background = hex;
          swatch.addEventListener("click", () => {
            setSetting("accent", name);
            buildGearbox();
          });
          row.appendChild(swatch);
        }
      } else if (kind === "slider") {
        const [lo, hi] = choices;
        const input = el("input");
        Object.assign(input, { type: "range", min: String(lo), max: String(hi), step: "0.1", value: String(settings[key]) });
        const shown = el("span", "", Number(settings[key]).toFixed(1) + "×");
        input.addEventListener("input", () => {
          const value = clamp(Number(input.value), lo, hi);
          shown.textContent = value.toFixed(1) + "×";
          setSetting(key, value);
        });
        row.append(input, shown);
      } else if (kind === "toggles") {
        for (const [text, toggleKey] of key) {
          const button = el("button", settings[toggleKey] ? "tog on" : "tog", text);
          button.type = "button";
          button.addEventListener("click", () => {
            setSetting(toggleKey, !settings[toggleKey]);
            buildGearbox();
          });
          row.appendChild(button);
        }
      } else if (kind === "panels") {
        const seg = el("div", "seg");
        const arrange = el("button", "", "ARRANGE…");
        arrange.type = "button";
        arrange.disabled = forcedView !== null;
        arrange.addEventListener("click", () => setArranging(true));
        seg.appendChild(arrange);
        for (const letter of PAGE_LETTERS) {
          const cls = [settings.page === letter ? "on" : "", pageTree(letter) ? "" : "dim"].join(" ").trim();
          const button = el("button", cls, letter);
          button.type = "button";
          button.addEventListener("click", () => {
            loadPage(letter);
            buildGearbox();
          });
          seg.appendChild(button);
        }
        row.appendChild(seg);
      }
      box.appendChild(row);
    }
  }
  const actions = el("div", "actions");
  const action = (text, fn) => {
    const button = el("button", "act", text);
    button.type = "button";
    button.addEventListener("click", fn);
    actions.appendChild(button);
  };
  const note = el("div", "gnote");
  action("2ND WINDOW", () => {
    const url = new URL(window.location.pathname, window.location.origin);
    url.searchParams.set("view", "globe");
    if (viewerKey) url.searchParams.set("key", viewerKey);
    window.open(url.toString(), "drovi-hq-2", "width=1280,height=760");
    note.textContent = "Drag the new window to the other monitor, then double-click it for full screen.";
  });
  action(isFullscreen() ? "WINDOWED" : "FULL SCREEN", () => toggleFullscreen());
  if (!embedded) {
    action("ADMIN", async () => {
      try {
        const response = await fetch("/api/admin", { cache: "no-store" });
        note.textContent = response.ok ? "Drovi is in front." : "drovi-dashboard has no window to bring forward.";
      } catch {
        note.textContent = "Drovi is not answering.";
      }
    });
  }
  action("RESET", () => resetSettings());
  box.append(actions, note);
}

// RESET: every setting back to its default, applied at once.
function resetSettings() {
  settings = clone(DEFAULTS);
  saveSettings();
  applyAllSettings();
  panelsCall("settingChanged", null, null);
  if (gearboxOpen()) buildGearbox();
}

hq.gearbox = { open: openGearbox, close: closeGearbox, isOpen: gearboxOpen, choose: chooseLayout, reset: resetSettings };
