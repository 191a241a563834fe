// The page's shell in a real browser against a real drovi-dashboard: start-up and its centre
// messages, the key prompt, settings in browser storage, the layout trees and their tidy edits,
// self-rearrangement under Playwright's clock, forced views, and texts from documents shown as
// text. Cases are grouped by page load: each load costs a sanitizer-built server and software
// WebGL some seconds.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
  MAPPED_HOSTS, TIMEOUT_MS, VIEWPORT, makeFixtureDb, openPage, pauseClock, problems, sharedDashboard, sql,
  startDashboard,
} from "./support.mjs";

const NO_PROBLEMS = { offOrigin: [], pageErrors: [], consoleErrors: [] };

// Polled by interval: the page's animation frames stand still with its clock.
const WAIT = { timeout: TIMEOUT_MS, polling: 100 };

// Waits until the page has started and its first graph request has been answered one way or
// the other (the centre message no longer says it is connecting), then stops the page's clock:
// from here its time moves only when a case moves it, and no frame is drawn meanwhile.
async function waitForGraphOutcome(page) {
  await page.waitForFunction(() => window.__droviStarted === true && window.__hq, null, WAIT);
  await page.waitForFunction(() => document.getElementById("centre").textContent !== "CONNECTING TO DROVI",
    null, WAIT);
  await pauseClock(page);
}

function centre(page) {
  return page.evaluate(() => {
    const node = document.getElementById("centre");
    return node.hidden ? null : node.textContent;
  });
}

// The page's own lines about its link to Drovi.
const LINK = {
  online: "HQ viewer online. Graph, Earth and log connected to Drovi.",
  lost: "Lost the connection to Drovi; retrying.",
  back: "The connection to Drovi is back.",
  refused: "Drovi refused this viewer's key: paste the key drovi-dashboard printed when it started.",
  noKey: "This viewer needs its key: paste the key drovi-dashboard printed when it started.",
};

// Every text the log holds, shown or waiting, oldest first.
function logTexts(page) {
  return page.evaluate(() => {
    const state = window.__hq.log.state();
    return [...state.rows.map((row) => row.text), ...state.buffer.map((item) => item.text)];
  });
}

// Waits until the log holds `text`, shown or waiting (start-up writes its line after the first
// pulse, which may come after the graph).
function waitForLogText(page, text) {
  return page.waitForFunction((wanted) => {
    const state = window.__hq.log.state();
    return [...state.rows, ...state.buffer].some((item) => item.text === wanted);
  }, text, WAIT);
}

// The paths (without their query) the page's request function asked for while `step` ran.
async function askedDuring(page, step) {
  const before = await page.evaluate(() => window.__hq.requests.length);
  await step();
  return page.evaluate((n) => window.__hq.requests.slice(n).map((path) => path.split("?")[0]), before);
}

// Moves the page's clock on by `ms` in jumps of 5 s, each firing the timers then due.
async function jumpInSteps(page, ms) {
  for (let done = 0; done < ms; done += 5_000) await page.clock.fastForward(5_000);
}

function viewerKey(db) {
  const rows = sql(db, "SELECT value FROM kv WHERE key = 'viewer.key';", { json: true });
  assert.equal(rows.length, 1, "the server stored no viewer key");
  return rows[0].value;
}

// Every panel's rectangle is at least its least size × k (what "fits" means), checked here
// from the rectangles themselves rather than by the page's own test.
// The panels on screen whose frame an overlay element (a selector) covers. Run in the page.
function panelsCoveredBy(selector) {
  const over = document.querySelector(selector).getBoundingClientRect();
  return [...document.querySelectorAll("#area > .panel:not([hidden])")].filter((frame) => {
    const box = frame.querySelector(".inner").getBoundingClientRect();
    return over.left < box.right && box.left < over.right && over.top < box.bottom && box.top < over.bottom;
  }).map((frame) => frame.dataset.panel);
}

async function fitsByRects(page) {
  return page.evaluate(() => {
    const { layout } = window.__hq;
    const area = layout.panelArea();
    const k = layout.fitScale(area.w, area.h);
    const least = { graph: [340, 240], globe: [300, 240], log: [220, 180], feature: [250, 170],
      forecasts: [240, 180], waterfall: [300, 190], forces: [220, 180], tempo: [170, 150] };
    const rects = layout.treeRects(window.__hq.tree());
    return Object.entries(rects).every(([id, r]) => r.w + 1e-6 >= least[id][0] * k && r.h + 1e-6 >= least[id][1] * k);
  });
}

describe("the page shell", { timeout: 10 * 60_000 }, () => {
  test("starts, lays out, edits trees tidily, rearranges under the clock and shows titles as text", async () => {
    const { server, ids } = await sharedDashboard();
    const report = await openPage(server, {
      clock: true,
      // A stored settings object is laid over the defaults; values of the wrong type are not.
      init: () => localStorage.setItem("drovi.hq", JSON.stringify({ accent: "amber", speed: "fast", budget: 300, layout: 7 })),
    });
    const { page } = report;
    try {
      await page.clock.runFor(500);
      await waitForGraphOutcome(page);

      // Start-up: the graph arrived, so the centre message is gone; WebGL is up.
      assert.equal(await centre(page), null);
      const started = await page.evaluate(() => ({
        nodes: window.__hq.documents.graph.nodes.length,
        settings: window.__hq.settings(),
        accentVar: getComputedStyle(document.documentElement).getPropertyValue("--accent").trim(),
        webgl: Object.values(window.__hq.memory()).length,
        requested: [...window.__hq.requests],
      }));
      assert.ok(started.nodes > 0);
      assert.equal(started.settings.accent, "amber");
      assert.equal(started.accentVar, "#ffb000");
      assert.equal(started.settings.speed, 0.6, "a text where a number belongs keeps the default");
      assert.equal(started.settings.layout, "auto");
      assert.ok(started.requested.includes("/api/graph?budget=300"), started.requested.join(" "));
      assert.ok(started.webgl >= 1);

      // Layout: the window's shape chooses the preset when the layout is "auto".
      const presets = await page.evaluate(async () => {
        const { layout } = window.__hq;
        return {
          wide: layout.autoPreset(2400, 1000), tall: layout.autoPreset(850, 1000), between: layout.autoPreset(2390, 1000),
          squareish: layout.autoPreset(860, 1000), shown: layout.chosenName(),
        };
      });
      assert.deepEqual(presets, { wide: "side", tall: "stack", between: "main", squareish: "main", shown: "main" });
      await page.setViewportSize({ width: 1680, height: 700 });
      await page.evaluate(() => window.__hq.layout.applyLayout());
      assert.equal(await page.evaluate(() => window.__hq.layout.chosenName()), "side");
      await page.setViewportSize({ width: 765, height: 900 });
      await page.evaluate(() => window.__hq.layout.applyLayout());
      const stack = await page.evaluate(() => ({ name: window.__hq.layout.chosenName(), tree: window.__hq.tree() }));
      assert.equal(stack.name, "stack");
      assert.equal(stack.tree.dir, "v");
      await page.setViewportSize(VIEWPORT);
      await page.evaluate(() => window.__hq.layout.applyLayout());

      // Tree edits stay tidy: no branch of one child, no branch inside one of its own direction,
      // shares summing to 1.
      const edits = await page.evaluate(() => {
        const L = window.__hq.layout;
        L.seed(7);
        const h = (shares, kids) => ({ dir: "h", shares, kids });
        const v = (shares, kids) => ({ dir: "v", shares, kids });
        return {
          removeToOne: L.removePanel(h([0.5, 0.5], ["graph", "log"]), "log"),
          removeLast: L.removePanel("graph", "graph"),
          removeEdge: L.removePanel(h([0.2, 0.3, 0.5], ["log", "graph", "globe"]), "log"),
          removeMergesSameDirection: L.removePanel(h([0.5, 0.5], ["graph", v([0.5, 0.5], ["log", h([0.5, 0.5], ["globe", "tempo"])])]), "log"),
          insertSameDirection: L.insertPanel(h([0.4, 0.6], ["graph", "globe"]), "globe", "log", "right", 0.5),
          insertAcross: L.insertPanel(h([0.4, 0.6], ["graph", "globe"]), "globe", "log", "top", 0.25),
          insertIntoLeaf: L.insertPanel("graph", "graph", "log", "left", 0.4),
          swap: L.swapPanels(h([0.3, 0.7], ["graph", v([0.5, 0.5], ["globe", "log"])]), "graph", "log"),
          replace: L.replacePanel(h([0.3, 0.7], ["graph", "globe"]), "globe", "tempo"),
          tidyNested: L.tidy(h([1, 1], [h([1, 3], ["graph", "globe"]), v([2], ["log"])])),
        };
      });
      const round = (tree) => JSON.parse(JSON.stringify(tree, (k, value) => (typeof value === "number" ? Math.round(value * 1e6) / 1e6 : value)));
      assert.deepEqual(round(edits), {
        removeToOne: "graph",
        removeLast: null,
        removeEdge: { dir: "h", shares: [0.5, 0.5], kids: ["graph", "globe"] },
        removeMergesSameDirection: { dir: "h", shares: [0.5, 0.25, 0.25], kids: ["graph", "globe", "tempo"] },
        insertSameDirection: { dir: "h", shares: [0.4, 0.3, 0.3], kids: ["graph", "globe", "log"] },
        insertAcross: { dir: "h", shares: [0.4, 0.6], kids: ["graph", { dir: "v", shares: [0.25, 0.75], kids: ["log", "globe"] }] },
        insertIntoLeaf: { dir: "h", shares: [0.4, 0.6], kids: ["log", "graph"] },
        swap: { dir: "h", shares: [0.3, 0.7], kids: ["log", { dir: "v", shares: [0.5, 0.5], kids: ["globe", "graph"] }] },
        replace: { dir: "h", shares: [0.3, 0.7], kids: ["graph", "tempo"] },
        tidyNested: { dir: "h", shares: [0.125, 0.375, 0.5], kids: ["graph", "globe", "log"] },
      });

      // The last panel stays: resting it by hand is refused, through the bar's "×" too.
      await page.evaluate(() => window.__hq.layout.commitTree("globe"));
      await page.keyboard.press("e");
      assert.equal(await page.evaluate(() => window.__hq.layout.arranging()), true);
      await page.locator("#panel-globe .bar .rest").click({ force: true });
      assert.equal(await page.evaluate(() => JSON.stringify(window.__hq.tree())), JSON.stringify("globe"));
      assert.equal(await page.evaluate(() => window.__hq.layout.restPanel("globe")), false);
      // A resting panel clicked in the tray goes beside the largest panel; then "×" rests it.
      await page.locator("#tray button.resting", { hasText: "GRAPH" }).click({ force: true });
      assert.deepEqual(await page.evaluate(() => window.__hq.layout.shown().sort()), ["globe", "graph"]);
      // The panels make room for the tray: it covers none of them.
      assert.deepEqual(await page.evaluate(panelsCoveredBy, "#tray"), []);
      await page.locator("#panel-graph .bar .rest").click({ force: true });
      assert.equal(await page.evaluate(() => JSON.stringify(window.__hq.tree())), JSON.stringify("globe"));
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("drovi.hq")));
      assert.equal(stored.layout, "custom");
      assert.equal(stored.customTree, "globe");
      // Pages: "SAVE TO…" then a letter saves the tree; an empty page says so.
      await page.locator("#tray button", { hasText: "SAVE TO…" }).click({ force: true });
      await page.locator("#tray button.page", { hasText: "A" }).click({ force: true });
      assert.equal(await page.locator("#note").textContent(), "SAVED AS PAGE A");
      await page.locator("#tray button.page", { hasText: "B" }).click({ force: true });
      assert.equal(await page.locator("#note").textContent(), "PAGE B IS EMPTY · ARRANGE, THEN SAVE TO B");
      await page.clock.fastForward(3_000);
      assert.equal(await page.locator("#note").isHidden(), true);
      await page.keyboard.press("Escape");
      assert.equal(await page.evaluate(() => window.__hq.layout.arranging()), false);
      const pages = await page.evaluate(() => JSON.parse(localStorage.getItem("drovi.hq")));
      assert.deepEqual([pages.pages, pages.page], [{ A: "globe" }, "A"]);

      // The gearbox: its groups; RESET restores every default; "Mine" without a custom tree is
      // "Auto"; any other layout forgets the page letter.
      await page.locator("#gears").click({ force: true });
      assert.deepEqual(await page.locator("#gearbox h3").allTextContents(), ["SCREEN", "RHYTHM", "EARTH", "GRAPH", "WATERFALL"]);
      await page.locator("#gearbox .seg button", { hasText: "Tall" }).click({ force: true });
      assert.deepEqual(await page.evaluate(() => [window.__hq.settings().layout, window.__hq.settings().page]), ["stack", null]);
      // (A DOM click: RESET re-places every panel and re-sizes the views, and under the stopped
      // clock Chromium may not acknowledge a real pointer click until the next frame.)
      await page.locator("#gearbox .act", { hasText: "RESET" }).dispatchEvent("click");
      const reset = await page.evaluate(() => ({ settings: window.__hq.settings(), accent: getComputedStyle(document.documentElement).getPropertyValue("--accent").trim() }));
      assert.deepEqual([reset.settings.accent, reset.settings.budget, reset.settings.customTree, reset.accent], ["cyan", 600, null, "#4fe3ff"]);
      await page.locator("#gearbox .seg button", { hasText: "Mine" }).dispatchEvent("click");
      assert.equal(await page.evaluate(() => window.__hq.settings().layout), "auto");
      await page.keyboard.press("Escape");
      assert.equal(await page.evaluate(() => window.__hq.gearbox.isOpen()), false);

      // Self-rearrangement under the page's clock: from the wide preset, steps keep the graph
      // or the Earth on screen, and every tree fits.
      await page.evaluate(() => window.__hq.gearbox.choose("main"));
      await page.evaluate(() => window.__hq.layout.seed(11));
      const trees = [await page.evaluate(() => JSON.stringify(window.__hq.tree()))];
      for (let step = 0; step < 4; step++) {
        await page.clock.fastForward(15 * 60_000);
        await page.clock.fastForward(20_000);
        const now = await page.evaluate(() => {
          const shown = window.__hq.layout.shown();
          return { tree: JSON.stringify(window.__hq.tree()), shown, large: shown.includes("graph") || shown.includes("globe") };
        });
        assert.ok(now.large, `step ${step} left neither the graph nor the Earth: ${now.tree}`);
        assert.ok(await fitsByRects(page), `step ${step} does not fit: ${now.tree}`);
        trees.push(now.tree);
      }
      assert.ok(new Set(trees).size >= 3, `the wall hardly changed: ${trees.join("\n")}`);

      // No step with one panel shown, nor when no shown panel has stood a minute.
      await page.evaluate(() => window.__hq.gearbox.choose("graph"));
      assert.equal(await page.evaluate(() => window.__hq.layout.planEvolve()), null);
      await page.evaluate(() => window.__hq.layout.commitTree({ dir: "h", shares: [0.5, 0.5], kids: ["globe", "log"] }));
      assert.equal(await page.evaluate(() => window.__hq.layout.planEvolve()), null);
      await page.clock.fastForward(61_000);
      assert.notEqual(await page.evaluate(() => window.__hq.layout.planEvolve()), null);

      // Texts from documents go in as text: a node titled with a script tag, selected, shows
      // those characters on the chip and runs nothing.
      await page.evaluate((id) => window.__hq.select(id), ids.scriptNode);
      await page.waitForFunction(() => !document.getElementById("sel-chip").hidden, null, WAIT);
      const chip = await page.locator("#sel-chip").textContent();
      assert.match(chip, /^SELECTED · <SCRIPT>WINDOW\.__PWNED=1<\/SCRIPT> · \d+ LINKS · ✕$/);
      // The chip stands where it covers no panel.
      assert.deepEqual(await page.evaluate(panelsCoveredBy, "#sel-chip"), []);
      await page.clock.runFor(300);
      const injected = await page.evaluate(() => ({
        pwned: window.__pwned ?? null,
        scripts: document.querySelectorAll("body script").length,
        images: document.querySelectorAll("img").length,
      }));
      assert.deepEqual(injected, { pwned: null, scripts: 1, images: 0 });

      // The selection ends after 120 s of the page's clock.
      await page.clock.fastForward(121_000);
      assert.equal(await page.evaluate(() => window.__hq.selection()), null);
      assert.equal(await page.locator("#sel-chip").isHidden(), true);

      // The screensaver: an unknown tier name gives Deep and evolve on; off restores both, and
      // nothing of it is stored.
      const saver = await page.evaluate(() => {
        window.__hq.gearbox.open();
        const storedBefore = localStorage.getItem("drovi.hq");
        window.hqSaver(true, "no-such-tier");
        const on = {
          veil: document.getElementById("veil").style.opacity,
          body: document.body.classList.contains("saver"),
          gearbox: window.__hq.gearbox.isOpen(),
        };
        window.hqSaver(false);
        const off = { veil: document.getElementById("veil").style.opacity, body: document.body.classList.contains("saver") };
        return { on, off, storedSame: localStorage.getItem("drovi.hq") === storedBefore };
      });
      assert.deepEqual(saver, { on: { veil: "0.18", body: true, gearbox: false }, off: { veil: "0", body: false }, storedSame: true });

      // The host bridge: with the host's handler the page posts to it; without, sources open in
      // a new tab with no opener, and only http(s) addresses open at all.
      const bridge = await page.evaluate(() => {
        const opened = [];
        const realOpen = window.open;
        window.open = (...args) => {
          opened.push(args);
          return null;
        };
        const plain = [window.__hq.openSource("https://example.org/a"), window.__hq.openSource("javascript:alert(1)")];
        const posted = (window.__posted = []);
        window.webkit = { messageHandlers: { drovi: { postMessage: (message) => posted.push(message) } } };
        window.__hq.openSource("http://example.org/b");
        window.__hq.openSource("file:///etc/passwd");
        window.open = realOpen;
        return { plain, opened, posted };
      });
      assert.deepEqual(bridge.plain, [true, false]);
      assert.deepEqual(bridge.opened, [["https://example.org/a", "_blank", "noopener,noreferrer"]]);
      assert.deepEqual(bridge.posted, ["open:http://example.org/b"]);
      await page.keyboard.press("f");
      await page.keyboard.press("Escape");
      assert.deepEqual(await page.evaluate(() => window.__posted), ["open:http://example.org/b", "fullscreen", "exit"]);

      assert.deepEqual(problems(report), NO_PROBLEMS);
    } finally {
      await report.context.close();
    }
  });

  test("a forced view shows only that preset, never rearranges, ignores E, and runs on defaults without storage", async () => {
    const { server } = await sharedDashboard();
    const report = await openPage(server, {
      path: "/?view=globe",
      clock: true,
      init: () => {
        const refuse = () => {
          throw new DOMException("storage is blocked", "SecurityError");
        };
        Object.defineProperty(window, "localStorage", { configurable: true, get: refuse });
      },
    });
    const { page } = report;
    try {
      await page.clock.runFor(500);
      await waitForGraphOutcome(page);
      const before = await page.evaluate(() => ({ tree: window.__hq.tree(), settings: window.__hq.settings() }));
      assert.equal(before.tree, "globe");
      assert.equal(before.settings.accent, "cyan");
      assert.equal(before.settings.tempo, "relaxed");
      assert.equal(before.settings.layout, "auto");

      await page.keyboard.press("e");
      assert.equal(await page.evaluate(() => window.__hq.layout.arranging()), false);
      await page.clock.fastForward(40 * 60_000);
      await page.clock.fastForward(20_000);
      assert.equal(await page.evaluate(() => window.__hq.tree()), "globe");

      // A change through the gearbox applies at once even though nothing can be stored.
      // (Forced clicks: the page's clock is stopped, and with it the frames Playwright waits on.)
      await page.locator("#gears").click({ force: true });
      await page.locator("#gearbox .swatch[title=violet]").click({ force: true });
      const after = await page.evaluate(() => ({
        accent: window.__hq.settings().accent,
        accentVar: getComputedStyle(document.documentElement).getPropertyValue("--accent").trim(),
      }));
      assert.deepEqual(after, { accent: "violet", accentVar: "#b07cff" });
      assert.deepEqual(problems(report), NO_PROBLEMS);
    } finally {
      await report.context.close();
    }
  });

  test("opened under another name it asks for its key, says when a key is refused, takes it from a pasted address and keeps it", async () => {
    const { server, db } = await sharedDashboard();
    const key = viewerKey(db);
    const host = MAPPED_HOSTS[0];
    const report = await openPage(server, { host, clock: true });
    const { page } = report;
    try {
      await page.clock.runFor(500);
      await waitForGraphOutcome(page);
      assert.equal(await centre(page), "THIS VIEWER NEEDS ITS KEY");
      assert.equal(await page.locator("#keyform").isVisible(), true);
      assert.equal(await page.locator("#keyform label").textContent(), "VIEWER KEY");

      // The log says the viewer needs its key, never that it is online; the feature waits.
      const texts = await logTexts(page);
      assert.ok(texts.includes(LINK.noKey) && !texts.includes(LINK.refused), texts.join("\n"));
      assert.ok(!texts.includes(LINK.online), texts.join("\n"));
      assert.equal(await page.evaluate(() => window.__hq.feature.state().sub), "WAITING FOR DROVI");
      // The Earth draws the page's own outlines and asks for no map layer, each of which would
      // be refused too.
      await page.waitForFunction(() => window.__hq.earth.state().layersDone, null, WAIT);
      assert.equal(await page.evaluate(() => window.__hq.earth.state().source), "/vendor/world-atlas/countries-50m.json");
      assert.deepEqual(report.requested.filter((path) => path.startsWith("/maps/")), []);
      // A minute on: only the pulse asks again, at its retry times, not every 5 s.
      const asked = await askedDuring(page, () => jumpInSteps(page, 60_000));
      assert.ok(asked.length >= 1 && asked.length <= 3 && asked.every((path) => path === "/api/pulse"), asked.join(", "));

      // An empty field does nothing.
      await page.locator("#keyform button").click({ force: true });
      assert.equal(new URL(page.url()).search, "");

      // A wrong key is refused, and the page says so rather than asking for a key it was given.
      await Promise.all([page.waitForURL((url) => url.searchParams.get("key") === "not-the-key"),
        page.locator("#keyfield").fill("not-the-key").then(() => page.locator("#keyform button").click({ force: true }))]);
      await page.clock.runFor(500);
      await waitForGraphOutcome(page);
      assert.equal(await centre(page), "DROVI REFUSED THIS VIEWER'S KEY");
      assert.equal(await page.locator("#keyform").isVisible(), true);
      const wrong = await logTexts(page);
      assert.ok(wrong.includes(LINK.refused) && !wrong.includes(LINK.noKey), wrong.join("\n"));

      await page.locator("#keyfield").fill(`http://${host}:${server.port}/?key=${encodeURIComponent(key)}#top`);
      await Promise.all([page.waitForURL((url) => url.searchParams.get("key") === key), page.locator("#keyform button").click({ force: true })]);
      await page.clock.runFor(500);
      await waitForGraphOutcome(page);
      assert.equal(await centre(page), null);
      const arrived = await page.evaluate(() => ({
        nodes: window.__hq.documents.graph.nodes.length,
        stored: localStorage.getItem("drovi.hq.key"),
        prompt: document.getElementById("keyform").hidden,
      }));
      assert.ok(arrived.nodes > 0);
      assert.equal(arrived.stored, key);
      assert.equal(arrived.prompt, true);
      // With the key the documents arrived: now it says so.
      await waitForLogText(page, LINK.online);
      const keyed = await logTexts(page);
      assert.ok(keyed.includes(LINK.online) && !keyed.includes(LINK.refused), keyed.join("\n"));

      // The page's console reports the refused requests of the first load; nothing else.
      assert.deepEqual(problems(report, { allowConsole: [/status of 401/] }), NO_PROBLEMS);
      assert.equal(await page.evaluate(() => window.__hq.keyFromPaste("  abc%20def  ")), "abc%20def");
      assert.equal(await page.evaluate(() => window.__hq.keyFromPaste("http://x/?view=globe&key=a%2Fb&z=1")), "a/b");
    } finally {
      await report.context.close();
    }
  });

  test("says when Drovi stops answering and when it is back; a graph of older events has none in the window", async () => {
    // Its own database, every current event of it older than the 3 days of the recent window,
    // and a dashboard on it that is stopped, then started again on its port, while the page runs.
    const { db } = makeFixtureDb();
    sql(db, "UPDATE node SET created_at = created_at - 5 * 86400, updated_at = updated_at - 5 * 86400 WHERE kind = 'event';");
    const server = await startDashboard(db);
    const report = await openPage(server, { clock: true });
    const { page } = report;
    try {
      await page.clock.runFor(500);
      await waitForGraphOutcome(page);
      assert.equal(await centre(page), null);
      await waitForLogText(page, LINK.online);

      // The graph holds current events, none of the last 3 days: the feature says so.
      const quiet = await page.evaluate(() => ({
        recent: window.__hq.documents.recent.events.length,
        current: window.__hq.documents.graph.nodes.filter((node) => node.k === "event" && node.s === "current").length,
        empty: window.__hq.feature.state().empty,
      }));
      assert.equal(quiet.recent, 0);
      assert.ok(quiet.current > 0);
      assert.equal(quiet.empty, "No event in the last 3 days: drovi-cli ingest brings new ones.");

      await server.stop();
      // The next pulse finds no one: a line in the log, the centre message, the feature waits.
      await page.clock.fastForward(5_000);
      await page.waitForFunction(() => window.__hq.link().state === "lost", null, WAIT);
      assert.equal(await centre(page), "DROVI IS NOT ANSWERING. IS DROVI-DASHBOARD RUNNING?");
      const lost = await logTexts(page);
      assert.equal(lost.filter((text) => text === LINK.lost).length, 1, lost.join("\n"));
      assert.equal(await page.evaluate(() => window.__hq.feature.state().sub), "WAITING FOR DROVI");
      // A minute without Drovi: the pulse alone asks again, at its retry times.
      const asked = await askedDuring(page, () => jumpInSteps(page, 60_000));
      assert.ok(asked.length >= 1 && asked.length <= 3 && asked.every((path) => path === "/api/pulse"), asked.join(", "));
      // The graph's own five minutes pass without asking either.
      assert.deepEqual(await askedDuring(page, () => page.clock.fastForward(300_000)), ["/api/pulse"]);
      assert.equal(await centre(page), "DROVI IS NOT ANSWERING. IS DROVI-DASHBOARD RUNNING?");

      // Drovi again, on the same port: the next retry finds it, says so once and asks for every
      // document afresh; the centre message goes and the feature counts down again.
      const again = await startDashboard(db, { port: server.port });
      try {
        await page.clock.fastForward(65_000);
        await page.waitForFunction(() => window.__hq.link().state === "online" && document.getElementById("centre").hidden,
          null, WAIT);
        const back = await logTexts(page);
        assert.equal(back.filter((text) => text === LINK.back).length, 1, back.join("\n"));
        assert.equal(back.filter((text) => text === LINK.online).length, 1, back.join("\n"));
        const refreshed = await page.evaluate(() => window.__hq.requests.slice(-12).map((path) => path.split("?")[0]));
        for (const path of ["/api/graph", "/api/spheres", "/api/recent", "/api/forecasts", "/api/forces"]) {
          assert.ok(refreshed.includes(path), refreshed.join(", "));
        }
        assert.match(await page.evaluate(() => window.__hq.feature.state().sub), /^NEXT IN \d+ S$/);
      } finally {
        await again.stop();
      }
      assert.deepEqual(problems(report, { allowConsole: [/ERR_CONNECTION_REFUSED|Failed to load resource/] }), NO_PROBLEMS);
    } finally {
      await report.context.close();
    }
  });
});

