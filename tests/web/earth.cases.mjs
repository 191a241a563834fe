// The Earth view in a real browser, through window.__hq.earth: where the outlines come from
// (the Maps folder's layer, the vendored copy, or neither), where events stand, cables in the
// news drawn with their layer off, outside text shown as text in the hover cards, and the
// two-minute rebuilds freeing what they replace. On the Earth's fixture (map layers and places
// in the news) and on an empty database; neither may report an error.
//
// Pages show the Earth alone ("?view=globe": the only view drawn, which keeps software WebGL
// quick) under Playwright's clock; cases step frames themselves with __hq.earth.frames (fixed
// steps) and draw with __hq.earth.render. On the fixture the clock stands still once the Earth
// has its documents and layers, so the page's own frames never draw beside the cases.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import {
  CLI, EARTH_FIXTURE_COUNTRIES, SCRIPT_TITLE, TIMEOUT_MS, answered, makeEarthFixtureDb, newContext, openPage,
  pauseClock, problems, sandboxEnv, startDashboard, tempFolder,
} from "./support.mjs";

const WAIT = { timeout: TIMEOUT_MS, polling: 100 };
const SUB = "SCROLL TO ZOOM · DRAG TO TURN";
const VENDORED = "/vendor/world-atlas/countries-50m.json";

let earthFixture = null;

// The Earth's fixture and a dashboard on it, made once for this file.
function earthDashboard() {
  earthFixture ??= (async () => {
    const fixture = makeEarthFixtureDb();
    const server = await startDashboard(fixture.db);
    return { ...fixture, server };
  })();
  return earthFixture;
}

// Waits until the page has started and the Earth has settled its outlines (loaded or failed).
async function waitForEarth(page) {
  await page.waitForFunction(() => window.__droviStarted === true && window.__hq.earth
    && (window.__hq.earth.state().ready || window.__hq.earth.state().failed), null, WAIT);
}

// The great-circle distance in degrees between two {lat, lon}.
function degreesApart(a, b) {
  const rad = Math.PI / 180;
  const cos = Math.sin(a.lat * rad) * Math.sin(b.lat * rad)
    + Math.cos(a.lat * rad) * Math.cos(b.lat * rad) * Math.cos((a.lon - b.lon) * rad);
  return Math.acos(Math.min(1, Math.max(-1, cos))) / rad;
}

// The average of a box ring's corners (its centre, for boxes far from the poles).
function boxCentre(ring) {
  const corners = ring.slice(0, 4);
  return {
    lon: corners.reduce((sum, [lon]) => sum + lon, 0) / 4,
    lat: corners.reduce((sum, [, lat]) => sum + lat, 0) / 4,
  };
}

describe("the Earth view", { timeout: 10 * 60_000 }, () => {
  describe("on the fixture with map layers and places in the news", () => {
    let report;
    let page;
    let ids;

    before(async () => {
      const fixture = await earthDashboard();
      ids = fixture.ids;
      report = await openPage(fixture.server, { path: "/?view=globe", clock: true });
      page = report.page;
      await waitForEarth(page);
      // The first recent and geo documents are placed once the outlines are in, the optional
      // layers asked for then.
      await page.waitForFunction(() => window.__hq.earth.state().drawn.hotspots > 0
        && window.__hq.earth.state().layersDone, null, WAIT);
      await pauseClock(page);
    });

    after(async () => {
      await report?.context.close();
    });

    test("draws the Maps folder's outlines and layers and says how to move it", async () => {
      // The optional layers are asked for once the outlines are in.
      await page.waitForFunction(() => window.__hq.earth.state().layersDone, null, WAIT);
      const state = await page.evaluate(() => window.__hq.earth.state());
      assert.equal(state.source, "/maps/countries.json");
      assert.equal(state.sub, SUB);
      assert.equal(await page.locator("#panel-globe .cap span").textContent(), SUB);
      assert.deepEqual(state.layers.sort(), ["disputes", "lights", "provinces", "riversMajor", "riversMinor"]);
      assert.ok(!report.answered.some((answer) => answer.path === VENDORED), "the vendored outlines were fetched too");
      // Strait of Hormuz, Tehran, C-Lion1's landing and Russia stand as hotspots.
      assert.equal(state.drawn.hotspots, 4);
    });

    test("stands an event placed only in a country at its capital, not the country's centre", async () => {
      const seen = await page.evaluate(async (event) => {
        const places = await (await fetch("/api/places", { cache: "no-store" })).json();
        return { at: window.__hq.earth.eventAt(event), seat: places.seats.Russia, located: window.__hq.earth.locate("Russia") };
      }, ids.earth.countryEvent);
      assert.ok(seen.at, "the event is not on the globe");
      assert.equal(seen.at.place, "Russia");
      const seat = { lat: seen.seat[0], lon: seen.seat[1] };
      assert.ok(degreesApart(seen.located, seat) < 0.01, `Russia located at ${JSON.stringify(seen.located)}`);
      // Within the small fixed jitter of the capital, far from the outline's centre.
      assert.ok(degreesApart(seen.at, seat) < 1, `the event stands at ${JSON.stringify(seen.at)}`);
      assert.ok(degreesApart(seen.at, boxCentre(EARTH_FIXTURE_COUNTRIES.Russia)) > 20);
    });

    test("orders a country after its city and a region after its point places", async () => {
      const seen = await page.evaluate(() => ({
        kyiv: window.__hq.earth.finerFirst(["Ukraine", "Black Sea", "Kyiv"]),
        unknown: window.__hq.earth.eventPlace({ p: ["Nowhere In Particular", "Tehran"], f: [] }),
        origin: window.__hq.earth.eventPlace({ p: ["Nowhere In Particular"], f: ["Beirut"] }),
        none: window.__hq.earth.eventPlace({ p: ["Nowhere In Particular"], f: [] }),
      }));
      assert.deepEqual(seen.kyiv, ["Black Sea", "Kyiv", "Ukraine"]);
      assert.equal(seen.unknown.name, "Tehran");
      assert.equal(seen.origin.name, "Beirut");
      assert.equal(seen.none, null);
    });

    test("draws a cable in the week's news with the cables and lanes switched off", async () => {
      const seen = await page.evaluate(() => {
        const e = window.__hq.earth;
        const on = e.counts();
        const set = (key, value) => e.setSetting(key, value);
        set("cables", false);
        set("lanes", false);
        e.frames(2);
        const off = e.counts();
        const lit = e.panel.routeItems.filter((item) => item.line.visible).map((item) => item.entry.n);
        set("cables", true);
        set("lanes", true);
        return { on, off, lit };
      });
      assert.ok(seen.on.cables > 1 && seen.on.lanes > 0, `routes drawn: ${JSON.stringify(seen.on)}`);
      assert.equal(seen.off.cables, 1);
      assert.equal(seen.off.lanes, 0);
      assert.deepEqual(seen.lit, ["C-Lion1"]);
    });

    test("shows titles, summaries and dispute notes holding markup as text in its hover card", async () => {
      const seen = await page.evaluate(([title, event]) => {
        const e = window.__hq.earth;
        e.look(33.9, 35.5, 2 * 60);
        e.frames(3);
        e.render();
        const rect = document.querySelector("#panel-globe .body").getBoundingClientRect();
        const move = (x, y) => document.querySelector("#panel-globe .body").dispatchEvent(new PointerEvent("pointermove",
          { clientX: rect.left + x, clientY: rect.top + y, bubbles: true }));
        const hits = e.hits();
        const eventHit = hits.find((hit) => hit.card[0] === title);
        const disputeHit = hits.find((hit) => hit.card[0] === "<b>Fixture</b> area");
        const out = { eventHit: Boolean(eventHit), disputeHit: Boolean(disputeHit), at: e.eventAt(event) };
        if (eventHit) {
          move(eventHit.x, eventHit.y);
          const card = e.card();
          out.eventCard = [...card.children].map((row) => row.textContent);
          out.eventMarkup = card.querySelectorAll("script, img").length;
        }
        if (disputeHit) {
          move(disputeHit.x, disputeHit.y);
          const card = e.card();
          out.disputeCard = [...card.children].map((row) => row.textContent);
          out.disputeMarkup = card.querySelectorAll("img, b").length;
        }
        move(2, 2);
        out.hiddenAfter = e.card().hidden;
        out.pwned = window.__pwned ?? null;
        return out;
      }, [SCRIPT_TITLE, ids.scriptNode]);
      assert.ok(seen.eventHit, `the event is not offered for hovering (at ${JSON.stringify(seen.at)})`);
      assert.equal(seen.eventCard[0], SCRIPT_TITLE);
      assert.equal(seen.eventCard[1], "POLITICS · BEIRUT");
      assert.equal(seen.eventCard[2], "<img src=x onerror=\"window.__pwned=2\">");
      assert.equal(seen.eventCard[3], "CLICK: READ IT");
      assert.equal(seen.eventMarkup, 0);
      assert.ok(seen.disputeHit, "the disputed area is not offered for hovering");
      assert.deepEqual(seen.disputeCard, ["<b>Fixture</b> area", "<img src=x onerror=\"window.__pwned=3\">"]);
      assert.equal(seen.disputeMarkup, 0);
      assert.equal(seen.hiddenAfter, true);
      assert.equal(seen.pwned, null);
    });

    test("hides its hotspots, labels and map cards while a seismic map is shown", async () => {
      const seen = await page.evaluate(() => {
        const e = window.__hq.earth;
        const panel = e.panel;
        const own = panel.seismic;
        const count = () => ({
          hits: e.hits().map((hit) => hit.owner),
          labels: panel.hotspotLabels.filter((label) => label.element.isConnected && label.element.style.display !== "none").length,
          hotspots: panel.hotspots.visible,
        });
        e.look(35, 45, 3.4 * 60);
        e.frames(2);
        e.render();
        const before = count();
        // A seismic map that is showing, with one item of its own.
        let shown = true;
        panel.seismic = { show() {}, clear() {}, active: () => shown, frame() {}, dispose() {} };
        const remove = e.earth.hit({ position: () => e.earth.dir(35, 45).multiplyScalar(60), kind: "other",
                                     owner: "selection", card: () => [{ text: "EPICENTRE" }] });
        e.frames(2);
        e.render();
        const during = count();
        shown = false;
        remove();
        panel.seismic = own;
        e.frames(2);
        e.render();
        return { before, during, after: count() };
      });
      assert.ok(seen.before.labels > 0 && seen.before.hits.includes("news") && seen.before.hits.includes("map"),
        JSON.stringify(seen.before));
      assert.ok(!seen.before.hits.includes("selection"));
      assert.deepEqual(seen.during, { hits: ["selection"], labels: 0, hotspots: false });
      assert.deepEqual(seen.after, seen.before);
    });

    test("closes in on a featured event and captions it with its title as text", async () => {
      const seen = await page.evaluate((title) => {
        const e = window.__hq.earth;
        e.panel.userTook = -Infinity;
        e.panel.tourCount = 0;
        const featured = e.panel.feature({ id: 1, t: title, d: "conflict", s: "<img src=x onerror=\"window.__pwned=4\">",
                                           p: ["Strait of Hormuz"] });
        e.frames(100, 0.1);
        e.render();
        const box = e.panel.captionBox;
        const out = {
          featured,
          state: e.state(),
          lines: [...box.children].map((row) => row.textContent),
          markup: box.querySelectorAll("script, img").length,
        };
        // Every third featured event pulls back and hides the caption.
        e.panel.feature({ id: 2, t: "Second", d: "markets", p: ["Tokyo"] });
        e.panel.feature({ id: 3, t: "Third", d: "markets", p: ["Tokyo"] });
        e.frames(120, 0.1);
        out.after = e.state();
        out.pwned = window.__pwned ?? null;
        return out;
      }, SCRIPT_TITLE);
      assert.equal(seen.featured, true);
      assert.ok(Math.abs(seen.state.camera.distance - 1.55 * 60) < 1, `camera at ${seen.state.camera.distance}`);
      assert.deepEqual(seen.lines, ["STRAIT OF HORMUZ · 26.60°N 56.30°E", SCRIPT_TITLE, "<img src=x onerror=\"window.__pwned=4\">"]);
      assert.equal(seen.markup, 0);
      assert.equal(seen.after.caption, null);
      assert.ok(Math.abs(seen.after.camera.distance - 3.4 * 60) < 1, `camera at ${seen.after.camera.distance}`);
      assert.equal(seen.pwned, null);
    });

    test("two-minute refreshes rebuild the hotspots and points and leave memory and elements flat", async () => {
      // Without the tour, so that no close-up caption comes or goes meanwhile.
      await page.evaluate(() => {
        window.__hq.earth.setSetting("tour", false);
        window.__hq.earth.panel.hideCaption();
      });
      const measure = () => page.evaluate(() => {
        const e = window.__hq.earth;
        e.frames(2);
        e.render();
        return { state: e.state(), memory: e.memory() };
      });
      const before = await measure();
      // The page's timers start once its first pulse is answered: the clock jumps two minutes
      // again when a jump came before them.
      const refreshes = () => page.evaluate(() => window.__hq.earth.state().refreshes);
      for (let round = 1; round <= 3; round += 1) {
        const earlier = await refreshes();
        for (let jump = 0; jump < 6 && (await refreshes()) === earlier; jump += 1) {
          await page.clock.fastForward(120_000);
          await page.waitForFunction((n) => window.__hq.earth.state().refreshes > n, earlier,
            { ...WAIT, timeout: 15_000 }).catch(() => {});
        }
        assert.ok((await refreshes()) > earlier, "the recent and geo documents were not asked for again");
      }
      const later = await measure();
      assert.ok(later.state.refreshes >= before.state.refreshes + 3);
      assert.ok(later.state.placeAll >= before.state.placeAll + 3);
      assert.deepEqual(later.state.drawn, before.state.drawn);
      for (const key of ["geometries", "textures", "labels", "overlay"]) {
        assert.equal(later.memory[key], before.memory[key], `${key}: ${before.memory[key]} then ${later.memory[key]}`);
      }
      assert.deepEqual(problems(report), { offOrigin: [], pageErrors: [], consoleErrors: [] });
    });
  });

  test("on an empty database takes the vendored outlines and draws no hotspot", async () => {
    const folder = tempFolder();
    const db = join(folder, "empty.sqlite");
    const home = join(folder, "home");
    mkdirSync(home, { recursive: true });
    const first = spawnSync(CLI, ["--db", db, "stats"], { env: sandboxEnv(home), encoding: "utf8", timeout: 300_000 });
    assert.equal(first.status, 0, first.stderr);
    const server = await startDashboard(db);
    const report = await openPage(server, { path: "/?view=globe", clock: true });
    try {
      await waitForEarth(report.page);
      const outlines = await answered(report, VENDORED);
      assert.equal(outlines.status, 200);
      const state = await report.page.evaluate(() => {
        window.__hq.earth.frames(3);
        window.__hq.earth.render();
        return window.__hq.earth.state();
      });
      assert.equal(state.source, VENDORED);
      assert.equal(state.sub, SUB);
      assert.equal(state.drawn.hotspots, 0);
      assert.equal(state.drawn.events, 0);
      // The places document is the engine's own table: routes are drawn even here.
      assert.ok(state.drawn.cables > 0);
      // The layers that have not arrived are not asked for: not one failed request.
      assert.deepEqual(report.answered.filter((answer) => answer.path.startsWith("/maps/")), []);
      assert.deepEqual(problems(report), { offOrigin: [], pageErrors: [], consoleErrors: [] });
    } finally {
      await report.context.close();
      await server.stop();
    }
  });

  test("says the geography could not load when both outline sources are refused", async () => {
    const { server } = await earthDashboard();
    const origin = `http://127.0.0.1:${server.port}`;
    const report = await newContext(origin);
    try {
      const page = await report.context.newPage();
      await page.route("**/maps/countries.json*", (route) => route.abort("failed"));
      await page.route(`**${VENDORED}`, (route) => route.abort("failed"));
      await page.clock.install();
      await page.goto(origin + "/?view=globe", { waitUntil: "load" });
      await waitForEarth(page);
      const state = await page.evaluate(() => {
        window.__hq.earth.frames(3);
        window.__hq.earth.render();
        return window.__hq.earth.state();
      });
      assert.equal(state.failed, true);
      assert.equal(state.sub, "GEOGRAPHY COULD NOT LOAD");
      assert.equal(await page.locator("#panel-globe .cap span").textContent(), "GEOGRAPHY COULD NOT LOAD");
      assert.equal(state.drawn.hotspots, 0);
      assert.deepEqual(problems(report, { allowConsole: [/net::ERR_FAILED/] }),
        { offOrigin: [], pageErrors: [], consoleErrors: [] });
    } finally {
      await report.context.close();
    }
  });
});
