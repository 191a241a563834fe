// The Earth's spacecraft, orbital layer, inspector and seismic map in a real browser. The page's
// /api/places and /api/links answers are crafted here (Playwright routes) so that each case knows
// exactly which places, spacecraft and links the Earth is given; selections go through the
// page's own select(id). Time runs on Playwright's clock.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { EARTH_FIXTURE_COUNTRIES, TIMEOUT_MS, newContext, pauseClock, problems, sharedDashboard, tinyPng, tinyTopology }
  from "./support.mjs";

const R = 60;
const WAIT = { timeout: TIMEOUT_MS, polling: 100 };
const MARKUP = "<img src=x onerror=\"window.__pwned=3\">";

// Spacecraft entries: two regimes, a station with everything the inspector shows, a
// constellation, a classified craft, and heights either side of 400,000 km.
const SPACECRAFT = [
  { n: "Low Earth Orbit", k: "orbit", alt: 550, inc: 0, lat: 0, lon: 0, why: "Where most craft fly" },
  { n: "Geostationary Belt", k: "orbit", alt: 35786, inc: 0, lat: 0, lon: 60 },
  { n: "Fixture Station", k: "spacecraft", m: "station", alt: 420, inc: 51.6, lat: 0, lon: -30, cnt: 1,
    why: MARKUP, c: "United States", s: [["NASA"], ["Roscosmos"], ["NASA"], ["ESA"], ["JAXA"]], id: 4242 },
  { n: "Fixture Constellation", k: "spacecraft", m: "flatpanel", alt: 550, inc: 53, lat: 0, lon: 100, cnt: 40,
    why: "Broadband for everyone", c: "United States", s: [["Fixture Space"]] },
  { n: "Fixture Classified", k: "spacecraft", m: "classified", alt: 1200, inc: 63, lat: 0, lon: 10 },
  { n: "Edge Probe", k: "spacecraft", m: "telescope", alt: 399999, inc: 5, lat: 0, lon: 150 },
  { n: "Far Probe", k: "spacecraft", m: "telescope", alt: 400001, inc: 5, lat: 0, lon: 150 },
  { n: "Lunar Gateway", k: "spacecraft", m: "station", alt: 1500000, inc: 5, lat: 0, lon: 150 },
];
const DRAWN = ["Low Earth Orbit", "Geostationary Belt", "Fixture Station", "Fixture Constellation", "Fixture Classified",
  "Edge Probe"];

const PLACES = {
  places: [
    ...SPACECRAFT,
    { n: "Fixture Port", k: "city", lat: 12.5, lon: 43.3, c: "Yemen", why: "A port" },
  ],
  seats: { "United Kingdom": [51.5, -0.12], France: [48.86, 2.35] },
};

// Links documents by node id.
const LINKS = {
  // Nothing of its own can be located: the camera goes to the middle of its incidents.
  9001: {
    node: { id: 9001, k: "entity", s: "", t: "Fixture Entity", d: "", w: 0.5, p: [], affects: [], from: ["Atlantis"], sum: "" },
    links: [
      { id: 11, k: "event", s: "current", t: "Link in Tokyo", d: "markets", w: 0.5, p: ["Nowhere Land", "Tokyo"], lw: 0.8, r: "involves" },
      { id: 12, k: "event", s: "current", t: "Link in London", d: "markets", w: 0.2, p: ["London"], lw: 0.4, r: "shares_actor" },
    ],
    places: { Tokyo: { ratio: 1.15, recent: 5, prior: 2 }, London: { ratio: 0.87, recent: 1, prior: 4 } },
    parties: [],
  },
  // An event in Tehran reported from a port: over, under, level, unknown and an orbit incident,
  // an origin and two parties.
  9002: {
    node: { id: 9002, k: "event", s: "current", t: MARKUP, d: "conflict", w: 0.9, p: ["Tehran"], affects: [],
            from: ["Fixture Port"], sum: "What the fixture event was about." },
    links: [
      { id: 21, k: "event", s: "current", t: "Berlin link", d: "politics", w: 0.9, p: ["Berlin"], lw: 0.9, r: "responds_to" },
      { id: 22, k: "event", s: "current", t: "Cairo link", d: "politics", w: 0.5, p: ["Cairo"], lw: 0.6, r: "involves" },
      { id: 23, k: "entity", s: "", t: "Nairobi link", d: "", w: 0.4, p: ["Nairobi"], lw: 0.5, r: "involves" },
      { id: 24, k: "entity", s: "", t: "Lagos link", d: "", w: 0.3, p: ["Lagos"], lw: 0.3, r: "involves" },
      { id: 25, k: "entity", s: "", t: "Station link", d: "", w: 0.3, p: ["Fixture Station"], lw: 0.2, r: "involves" },
    ],
    places: {
      Berlin: { ratio: 1.15, recent: 6, prior: 3 },
      Cairo: { ratio: 0.87, recent: 1, prior: 5 },
      Nairobi: { ratio: 1.0, recent: 2, prior: 2 },
      "Fixture Station": { ratio: 1.0, recent: 1, prior: 1 },
    },
    parties: [
      { name: "United Kingdom", w: 0.8, at: "Tehran", why: MARKUP, id: 77 },
      { name: "France", w: 0.5, at: "", why: "Named in the report", id: 78 },
    ],
  },
  // Link weights of 0 and below, with an epicentre.
  9003: {
    node: { id: 9003, k: "event", s: "current", t: "Zero weights", d: "markets", w: 0.5, p: ["Tokyo"], affects: [], from: [] },
    links: [
      { id: 31, k: "event", s: "current", t: "Zero", d: "markets", w: 0.5, p: ["Berlin"], lw: 0, r: "involves" },
      { id: 32, k: "event", s: "current", t: "Negative", d: "markets", w: 0.5, p: ["Cairo"], lw: -0.5, r: "involves" },
      { id: 33, k: "entity", s: "", t: "Very negative", d: "", p: ["London"], lw: -2, r: "involves" },
    ],
    places: { Berlin: { ratio: 1.5, recent: 3, prior: 1 }, Cairo: { ratio: 0, recent: 0, prior: 2 } },
    parties: [{ name: "France", w: -1, at: "Tokyo", why: "", id: 78 }],
  },
  // Link weights of 0 and below, and no place of its own.
  9004: {
    node: { id: 9004, k: "entity", s: "", t: "Zero weights, nowhere", d: "", w: 0.5, p: [], affects: [], from: [] },
    links: [
      { id: 41, k: "event", s: "current", t: "Zero", d: "markets", w: 0.5, p: ["Berlin"], lw: 0, r: "involves" },
      { id: 42, k: "event", s: "current", t: "Negative", d: "markets", w: 0.5, p: ["Cairo"], lw: -1, r: "involves" },
    ],
    places: {},
    parties: [],
  },
};

// The map layers, small: a few country outlines, and the optional layers empty.
const MAPS = {
  "countries.json": { json: tinyTopology(EARTH_FIXTURE_COUNTRIES) },
  "provinces.json": { json: { lines: [] } },
  "rivers.json": { json: { lines: [], ranks: [] } },
  "disputes.json": { json: { areas: [] } },
  "lights.png": { body: tinyPng(4, 2, () => 0), contentType: "image/png" },
};

// Opens the page with the crafted places, links and map layers routed, under Playwright's clock,
// and waits for the Earth to hold the places document and its outlines.
async function openEarthPage() {
  const { server } = await sharedDashboard();
  const origin = `http://127.0.0.1:${server.port}`;
  const report = await newContext(origin);
  await report.context.route("**/maps/*", (route) => {
    const name = new URL(route.request().url()).pathname.split("/").pop();
    route.fulfill(MAPS[name] ?? { status: 404, body: "" });
  });
  await report.context.route("**/api/maps*", (route) => route.fulfill({ json: { layers: Object.keys(MAPS) } }));
  await report.context.route("**/api/places*", (route) => route.fulfill({ json: PLACES }));
  await report.context.route("**/api/links*", (route) => {
    const id = new URL(route.request().url()).searchParams.get("id");
    route.fulfill({ json: LINKS[id] ?? { error: "no such node" } });
  });
  const page = await report.context.newPage();
  await page.clock.install();
  await page.goto(origin + "/", { waitUntil: "load" });
  await page.waitForFunction(() => window.__droviStarted === true, null, WAIT);
  await page.waitForFunction(() => window.__hq.earthSeismic && window.__hq.earthOrbits
    && window.__hq.documents.places, null, WAIT);
  await page.waitForFunction(() => document.querySelector("#panel-globe .cap span").textContent
    === "SCROLL TO ZOOM · DRAG TO TURN", null, WAIT);
  // From here the page's own frames stand still (each would draw three views in software); the
  // cases step the Earth's frames themselves.
  await pauseClock(page, 500);
  return { report, page };
}

// Selects a node through the page and waits until the Earth shows its seismic map.
async function selectOnEarth(page, id) {
  await page.evaluate((node) => window.__hq.select(node), id);
  await page.waitForFunction((node) => {
    const selection = window.__hq.selection();
    const state = window.__hq.earthSeismic.state();
    return selection && selection.node.id === node && state.active;
  }, id, WAIT);
  await frames(page, 6);
}

// Steps the Earth panel's frames (1/60 s each) without waiting for the page's own frames, and
// draws it once, so that whatever reached three.js is drawn.
function frames(page, count) {
  return page.evaluate((n) => {
    window.__hq.earth.frames(n);
    window.__hq.earth.render();
  }, count);
}

const sub = (page) => page.evaluate(() => document.querySelector("#panel-globe .cap span").textContent);

// The angle in radians between two directions given as [x, y, z].
function angle(a, b) {
  const dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
  const length = Math.hypot(...a) * Math.hypot(...b);
  return Math.acos(Math.min(1, Math.max(-1, dot / length)));
}

describe("the Earth's spacecraft and seismic map", { timeout: 10 * 60_000 }, () => {
  let report;
  let page;

  before(async () => {
    ({ report, page } = await openEarthPage());
  });

  after(async () => {
    await report?.context.close();
  });

  test("orbit heights as text and as compressed radii", async () => {
    const rows = await page.evaluate(() => {
      const craft = window.__hq.earthCraft;
      return [550, 20200, 35786, 150000, 399999, 400000, 400001, 0, -20, "not a number"].map((km) => ({
        km, text: craft.height(km), radius: craft.radius(60, km),
      }));
    });
    const table = [
      // km, text, radius in globe radii (null: not drawn)
      [550, "550 KM", 1.19],
      [20200, "20,200 KM", 2.39],
      [35786, "35,786 KM", 2.9],
      [150000, "150,000 KM", 3.6],
      [399999, "400,000 KM", 3.6],
      [400000, "400,000 KM", 3.6],
      [400001, "400,000 KM", null],
      [0, "0 KM", 1],
      [-20, "0 KM", 1],
      ["not a number", "0 KM", null],
    ];
    for (const [km, text, radius] of table) {
      const row = rows.find((r) => r.km === km);
      assert.equal(row.text, text, `height text of ${km}`);
      if (radius === null) assert.equal(row.radius, null, `radius of ${km}`);
      else assert.ok(Math.abs(row.radius / R - radius) < 0.01, `radius of ${km}: ${row.radius / R} R, not ${radius} R`);
    }
  });

  test("spacecraft drawings: one unit across, stations two thirds, classified dashed amber, others as comms", async () => {
    const seen = await page.evaluate(() => {
      const craft = window.__hq.earthCraft;
      const models = ["station", "tiangong", "telescope", "jwst", "comms", "comms-small", "flatpanel", "phone", "nav", "eo",
        "sar", "radar", "surveillance", "relay", "weather", "spaceplane", "classified", "unheard-of"];
      return {
        drawings: models.map((model) => ({ asked: model, ...craft.drawing(model) })),
        news: craft.drawing("eo", "#e9fbff"),
        newsClassified: craft.drawing("classified", "#e9fbff"),
        classes: [craft.classOf("tiangong"), craft.classOf("classified"), craft.classOf("unheard-of")],
      };
    });
    for (const drawing of seen.drawings) {
      const small = ["station", "tiangong", "flatpanel"].includes(drawing.asked);
      assert.ok(Math.abs(drawing.across - (small ? 2 / 3 : 1)) < 1e-3, `${drawing.asked} is ${drawing.across} across`);
      if (drawing.asked === "classified") assert.deepEqual([drawing.colour, drawing.dashed], ["#ffb000", true]);
      else assert.deepEqual([drawing.colour, drawing.dashed], ["#9fe8ff", false], drawing.asked);
    }
    assert.equal(seen.drawings.at(-1).model, "comms");
    assert.equal(seen.news.colour, "#e9fbff");
    assert.equal(seen.newsClassified.colour, "#ffb000");
    assert.deepEqual(seen.classes, ["CREWED STATION", "CLASSIFIED · DETAILS WITHHELD", null]);
  });

  test("the orbital layer draws every spacecraft up to 400,000 km; the inspector opens on a click and frees its view", async () => {
    // The layer's chip turns the `orbits` setting on (and flies out to 6.6 R over 3 s).
    await page.click(".earth-orbit-chip");
    await frames(page, 300);
    const layer = await page.evaluate(() => window.__hq.earthOrbits.state());
    assert.deepEqual([...layer.orbits].sort(), [...DRAWN].sort());
    // One drawing for each craft, ten at most for a constellation; the regimes are labelled.
    assert.equal(layer.crafts, 1 + 10 + 1 + 1);
    assert.deepEqual(layer.regimes, ["LOW EARTH ORBIT · 550 KM", "GEOSTATIONARY BELT · 35,786 KM"]);

    // A click on a drawing facing the camera opens the inspector (the clock stands still, so
    // nothing moves between finding the drawing on screen and clicking it).
    await page.evaluate(() => {
      const [first] = window.__hq.earthOrbits.where("Fixture Constellation");
      window.__hq.earth.look(first.lat, first.lon, 3.4 * 60);
    });
    await frames(page, 1);
    const spot = await page.evaluate(() => window.__hq.earthOrbits.screenSpot("Fixture Constellation"));
    assert.ok(spot, "no drawing of the constellation faces the camera");
    await page.mouse.move(spot.x, spot.y);
    await page.mouse.click(spot.x, spot.y);
    await page.waitForFunction(() => window.__hq.earthOrbits.state().inspector !== null, null, WAIT);
    const card = await page.evaluate(() => [...document.querySelectorAll(".earth-inspector-text > *")].map((node) => node.textContent));
    assert.deepEqual(card, ["Fixture Constellation", "BROADBAND CONSTELLATION", "550 KM up · inclined 53° · constellation",
      "Broadband for everyone", "STAKE: United States · Fixture Space", "NOT IN THE NEWS YET"]);
    await page.click(".earth-inspector-close");
    assert.equal(await page.evaluate(() => window.__hq.earthOrbits.state().inspector), null);

    // The station: its `why` stays text, its operators are listed once each (three at most),
    // and it has a node to select. Opening and closing it again and again leaves nothing behind.
    const memory = await page.evaluate(async () => {
      const orbits = window.__hq.earthOrbits;
      const station = window.__hq.documents.places.places.find((entry) => entry.n === "Fixture Station");
      const before = { memory: window.__hq.memory().globe, elements: document.querySelectorAll("*").length };
      let texts = null;
      let markup = 0;
      for (let i = 0; i < 3; i++) {
        orbits.inspect(station);
        texts = [...document.querySelectorAll(".earth-inspector-text > *")].map((node) => node.textContent);
        markup += document.querySelectorAll(".earth-inspector img").length;
        document.querySelector(".earth-inspector-close").click();
      }
      return { before, texts, markup, views: orbits.state().views,
        after: { memory: window.__hq.memory().globe, elements: document.querySelectorAll("*").length } };
    });
    assert.deepEqual(memory.texts, ["Fixture Station", "CREWED STATION", "420 KM up · inclined 51.6°", MARKUP,
      "STAKE: United States · NASA · Roscosmos · ESA", "SELECT IN THE GRAPH ›"]);
    assert.equal(memory.markup, 0);
    assert.equal(memory.views, 0);
    assert.deepEqual(memory.after, memory.before);
    assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
  });

  test("a selection with no place of its own flies to the middle of its incidents", async () => {
    await selectOnEarth(page, 9001);
    const state = await page.evaluate(() => window.__hq.earthSeismic.state());
    assert.equal(state.epicentre, null);
    assert.equal(await sub(page), "NO PLACE OF ITS OWN · ▲ 1 OVER NORMAL · ▼ 1 UNDER · ◆ 0 INTERESTED");
    assert.equal(state.chip, "2 INCIDENTS · ✕");
    // Tokyo weighs 0.8 × min(1.5, 0.5 + 0.3), London 0.4 × min(1.5, 0.2 + 0.3).
    const tokyo = state.incidents.find((incident) => incident.name === "Tokyo");
    const london = state.incidents.find((incident) => incident.name === "London");
    assert.ok(Math.abs(tokyo.magnitude - 0.64) < 1e-9 && Math.abs(london.magnitude - 0.2) < 1e-9);
    assert.equal(tokyo.mag, 1);
    assert.ok(Math.abs(london.mag - Math.sqrt(0.2 / 0.64)) < 1e-9);
    const middle = tokyo.dir.map((value, axis) => 0.64 * value + 0.2 * london.dir[axis]);
    assert.ok(angle(state.fly.dir, middle) < 1e-6);
    assert.equal(state.fly.distance, 2.6 * R);
    // The flight takes 4 s; then the camera looks down at that middle from 2.6 R.
    await frames(page, 300);
    const camera = await page.evaluate(() => {
      const position = window.__hq.panels.globe.view.camera.position;
      return [position.x, position.y, position.z];
    });
    assert.ok(angle(camera, middle) < 0.05, `the camera is ${angle(camera, middle)} rad off the middle`);
    assert.ok(Math.abs(Math.hypot(...camera) - 2.6 * R) < 0.05 * R);
  });

  test("incidents over, under and level; the sub-caption, labels, chip, and clearing", async () => {
    await selectOnEarth(page, 9002);
    const state = await page.evaluate(() => window.__hq.earthSeismic.state());
    const byName = Object.fromEntries(state.incidents.map((incident) => [incident.name, incident]));
    assert.deepEqual(Object.keys(byName).sort(), ["Berlin", "Cairo", "Fixture Station", "Lagos", "Nairobi"]);
    assert.deepEqual(["Berlin", "Cairo", "Nairobi", "Lagos"].map((name) => [byName[name].ratio, byName[name].state]),
      [[1.15, "over"], [0.87, "under"], [1, "level"], [1, "level"]]);
    assert.equal(state.epicentre, "Tehran");
    assert.equal(state.origin, "Fixture Port");
    assert.deepEqual(state.parties.map((party) => party.name), ["United Kingdom", "France"]);
    assert.equal(await sub(page), "TEHRAN · ▲ 1 OVER NORMAL · ▼ 1 UNDER · ◆ 2 INTERESTED");
    assert.equal(state.chip, "5 INCIDENTS · ✕");
    const labels = Object.fromEntries(state.labels.map((label) => [label.text, label.title]));
    assert.equal(labels["BERLIN ▲ +15%"], "6 events in the last two days · 15% above its normal share");
    assert.equal(labels["CAIRO ▼ −13%"], "1 events in the last two days · 13% below its normal share");
    assert.ok("◇ FROM FIXTURE PORT" in labels, Object.keys(labels).join(" | "));
    assert.ok("UNITED KINGDOM ◆80" in labels && "FRANCE ◆50" in labels, Object.keys(labels).join(" | "));
    assert.equal(labels["420 KM"], "About 420 km up · inclined 51.6° · heights on the globe are compressed");
    assert.ok(!Object.keys(labels).some((text) => text.startsWith("NAIROBI")), "a level incident has no label");
    // Cards of the incidents, the epicentre, the origin and the parties.
    const cards = Object.fromEntries(state.cards.map((card) => [card.lines[0], card]));
    assert.deepEqual(cards.BERLIN, { lines: ["BERLIN", "▲ 15% OVER ITS NORMAL · 6 EVENTS IN 2 DAYS", "Berlin link · responds to 0.90"],
      hint: "CLICK: READ THE STRONGEST LINK" });
    assert.deepEqual(cards.NAIROBI, { lines: ["NAIROBI", "AT ITS NORMAL", "Nairobi link · involves 0.50"], hint: "CLICK: SELECT IT" });
    assert.deepEqual(cards.TEHRAN.lines, ["TEHRAN", "EPICENTRE · WHERE IT LANDS"]);
    assert.deepEqual(cards["FIXTURE PORT"].lines, ["FIXTURE PORT", "WHERE THE NEWS COMES FROM"]);
    assert.deepEqual(cards["UNITED KINGDOM"].lines, ["UNITED KINGDOM", "INTERESTED PARTY · STAKE 80 IN TEHRAN", MARKUP]);
    // After 4.2 s the caption names the epicentre, its place and where the news comes from, and
    // shows the title and summary as text.
    await frames(page, 270);
    const caption = await page.evaluate(() => window.__hq.earth.state().caption);
    assert.ok(caption && caption.startsWith("EPICENTRE · TEHRAN · 35.69°N 51.39°E · FROM FIXTURE PORT"), caption);
    assert.ok(caption.includes(MARKUP) && caption.includes("What the fixture event was about."), caption);
    // The orbital layer makes the station the selection involves larger and fades the rest.
    assert.deepEqual(await page.evaluate(() => window.__hq.earthOrbits.state().involved), ["Fixture Station"]);

    // The chip clears the selection and puts the panel's own sub-caption back.
    await page.click(".earth-seismic-chip");
    assert.equal(await page.evaluate(() => window.__hq.selection()), null);
    assert.equal(await page.evaluate(() => window.__hq.earthSeismic.state().active), false);
    assert.equal(await page.evaluate(() => document.querySelectorAll(".earth-seismic-chip").length), 0);
    assert.equal(await sub(page), "SCROLL TO ZOOM · DRAG TO TURN");
    assert.deepEqual(await page.evaluate(() => window.__hq.earthOrbits.state().involved), []);
    assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
  });

  test("link weights of 0 or below give shares of 0, never NaN", async () => {
    for (const id of [9003, 9004]) {
      await selectOnEarth(page, id);
      await frames(page, 300);
      const seen = await page.evaluate(() => ({ state: window.__hq.earthSeismic.state(), finite: window.__hq.earthSeismic.finite() }));
      assert.equal(seen.finite, true, `a number that is not finite reached the drawing of ${id}`);
      assert.ok(seen.state.incidents.length >= 2, JSON.stringify(seen.state.incidents));
      for (const incident of seen.state.incidents) {
        assert.deepEqual([incident.magnitude, incident.mag], [0, 0], incident.name);
      }
      assert.ok(seen.state.fly && seen.state.fly.dir.every(Number.isFinite), JSON.stringify(seen.state.fly));
    }
    const parties = await page.evaluate(() => window.__hq.earthSeismic.state().parties);
    assert.deepEqual(parties, []);
    await page.evaluate(() => window.__hq.clearSelection());
    assert.deepEqual(problems(report), { offOrigin: [], pageErrors: [], consoleErrors: [] });
  });

  test("selections shown and cleared again and again leave the renderer's memory and the page flat", async () => {
    const count = () => page.evaluate(() => ({ memory: window.__hq.memory().globe, elements: document.querySelectorAll("*").length }));
    await selectOnEarth(page, 9002);
    await page.evaluate(() => window.__hq.clearSelection());
    await frames(page, 12);
    const before = await count();
    for (let i = 0; i < 4; i++) {
      await selectOnEarth(page, i % 2 ? 9001 : 9002);
      await frames(page, 30);
      await page.evaluate(() => window.__hq.clearSelection());
      await frames(page, 12);
    }
    assert.deepEqual(await count(), before);
    assert.deepEqual(problems(report), { offOrigin: [], pageErrors: [], consoleErrors: [] });
  });
});
