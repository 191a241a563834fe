// The forecast instruments, the waterfall, the forces panel and the spheres panel in a real
// browser against the fixture dashboard. The documents these panels read are crafted here and
// answered by Playwright's router (the fixture database cannot easily hold a question first
// forecast ten days ago, or an activity window without events); time runs on Playwright's clock.
//
// One page load serves every case: a custom layout (stored in the browser before the page
// starts) puts the instruments at their least size at the smallest scale, 120 × 90 pixels in an
// 850 × 524 window (k = 0.5), beside the waterfall, the forces and the spheres panels.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { TIMEOUT_MS, answered, newContext, pauseClock, problems, sharedDashboard } from "./support.mjs";

const DAY = 86400;
const NO_PROBLEMS = { offOrigin: [], pageErrors: [], consoleErrors: [] };
const WAIT = { timeout: TIMEOUT_MS, polling: 100 };

// The forecasts document: three open questions. The first was first forecast ten days ago (less
// an hour, so that its age reads "10 D AGO" whatever the second), the second 40 days ago, the
// third never.
function forecastsDoc(now, { p1 = 0.62, p2 = 0.3 } = {}) {
  const firstAt = now - 10 * DAY + 3600;
  const history1 = Array.from({ length: 10 }, (_, k) => ({ c: firstAt + k * DAY, p: k === 9 ? p1 : 0.4 + k * 0.01 }));
  return {
    questions: [
      { id: 901, t: "Will the <b>river</b> flood before spring?", note: "<img src=x onerror=\"window.__pwned=3\"> watch",
        attention: 2.5, deadline: now + 2.5 * DAY, p: p1, market: 0.6, sim: 0.55, fast: 0.65, move: 0.034,
        members: [{ s: "a", p: 0.5 }, { s: "b", p: 0.7 }, { s: "c", p: 0.6 }], history: history1, updated: now },
      { id: 902, t: "will rates fall?", note: "", attention: 0, p: p2, move: -0.004, members: [{ s: "a", p: 0.3 }],
        history: [{ c: now - 40 * DAY, p: 0.2 }, { c: now - 2 * DAY, p: p2 }] },
      { id: 903, t: "Untried question", note: "", attention: 0, market: 0.44, move: -0.08, members: [], history: [] },
    ],
  };
}

const SPHERE_IDS = ["geopolitics", "conflict", "politics", "monetary", "markets", "business", "energy", "technology",
  "society", "power", "belief", "environment"];

// The activity of 48 hours without a single event: every value 0.
function quietActivityDoc(now) {
  return { hours: 48, start: now - 48 * 3600,
           spheres: SPHERE_IDS.map((id) => ({ id, title: id[0].toUpperCase() + id.slice(1), v: new Array(48).fill(0) })) };
}

const FORCES_DOC = {
  patterns: [
    { id: 1, t: "<i>Escalation</i> spiral", k: "pattern", s: "Summary with <b>markup</b>", n: 5, v: 10, pace: 1.8, d: "conflict" },
    { id: 2, t: "Slow burn", k: "pattern", s: "", n: 3, v: 5, pace: 0.8, d: "energy" },
    { id: 3, t: "Cooling", k: "pattern", s: "", n: 1, v: 1, pace: 0.5, d: "markets" },
  ],
  drivers: [
    { id: 11, t: "Fear", k: "emotion", s: "", n: 2, v: 3, pace: 1.25, d: "society" },
    { id: 12, t: "Pride", k: "belief", s: "", n: 1, v: 0, pace: 0, d: "" },
  ],
};

const SPHERES_DOC = {
  spheres: [
    { id: "conflict", title: "Conflict", load: 4, events: 9, day: 0, week: 1, month: 3 },
    { id: "markets", title: "<b>Markets</b>", load: 1, events: 2, day: 3, week: 1, month: 1 },
    { id: "energy", title: "Energy", load: 0, events: 0, day: 0, week: 0, month: 0 },
  ],
};

// Instruments at 120 × 90 (their least size × 0.5), the waterfall, forces and spheres beside.
const TREE = { dir: "h", shares: [0.14118, 0.4, 0.45882], kids: [
  { dir: "v", shares: [0.204546, 0.795454], kids: ["forecasts", "tempo"] },
  "waterfall",
  { dir: "v", shares: [0.5, 0.5], kids: ["forces", "log"] },
] };

// Clicks the middle of the first element matching `selector` (with the page's clock paused no
// frame comes, so the click does not wait for one).
async function clickOn(page, selector) {
  const box = await page.evaluate((s) => {
    const r = document.querySelector(s).getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  }, selector);
  await page.mouse.click(box.x, box.y);
}

describe("the instruments, waterfall, forces and spheres panels", { timeout: 10 * 60_000 }, () => {
  let report;
  let page;
  let now;
  const served = {};

  before(async () => {
    const { server } = await sharedDashboard();
    const origin = `http://127.0.0.1:${server.port}`;
    report = await newContext(origin, { viewport: { width: 850, height: 524 } });
    page = await report.context.newPage();
    now = Math.floor(Date.now() / 1000);
    served.forecasts = forecastsDoc(now);
    served.activity = quietActivityDoc(now);
    served.forces = FORCES_DOC;
    served.spheres = SPHERES_DOC;
    for (const name of Object.keys(served)) {
      await page.route((url) => url.pathname === `/api/${name}`,
        (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(served[name]) }));
    }
    await page.addInitScript((tree) => localStorage.setItem("drovi.hq", JSON.stringify({ layout: "custom", customTree: tree })), TREE);
    await page.clock.install({ time: now * 1000 });
    // Any `view` turns self-rearrangement off; the stored custom layout stays the one shown.
    await page.goto(`${origin}/?view=wall`, { waitUntil: "load" });
    await page.waitForFunction(() => window.__droviStarted === true && window.__hq.instruments
      && window.__hq.instruments.state().count === 3 && window.__hq.waterfall.state().builds > 0, null, WAIT);
    // The periodic requests start once the first pulse is answered.
    await answered(report, "/api/pulse");
    await page.clock.runFor(500);
    // From here on the page's time moves only when a case moves it.
    await pauseClock(page);
  });

  after(async () => {
    await report?.context.close();
  });

  test("at their least size the instruments show a card, and the pages turn every 30 s", async () => {
    const first = await page.evaluate(() => window.__hq.instruments.state());
    assert.deepEqual([first.cols, first.rows, first.pages], [1, 1, 3]);
    assert.equal(first.sub, "3 OPEN · PAGE 1 OF 3");
    assert.deepEqual(first.shown, [901]);
    const shownSize = first.cards.find((card) => card.id === 901).size;
    assert.ok(shownSize[0] > 50 && shownSize[1] > 20, `the card is ${shownSize}`);

    const subs = [];
    for (let turn = 0; turn < 3; turn += 1) {
      await page.clock.fastForward(30_000);
      assert.equal(await page.evaluate(() => document.querySelector("#panel-forecasts .inst-grid").classList.contains("fading")), true);
      await page.clock.fastForward(1_000);
      subs.push(await page.evaluate(() => [window.__hq.instruments.state().sub, window.__hq.instruments.state().shown]));
    }
    assert.deepEqual(subs, [["3 OPEN · PAGE 2 OF 3", [902]], ["3 OPEN · PAGE 3 OF 3", [903]], ["3 OPEN · PAGE 1 OF 3", [901]]]);

    // Columns by rows for a body of width × height: never fewer than one of each.
    const grids = await page.evaluate(() => [[110, 56], [40, 12], [0, 0], [-30, NaN], [125, 105], [257, 217], [1000, 500]]
      .map(([w, h]) => window.__hq.instruments.grid(w, h)).map((g) => [g.cols, g.rows]));
    assert.deepEqual(grids, [[1, 1], [1, 1], [1, 1], [1, 1], [1, 1], [2, 2], [7, 4]]);
    // Scaled below its least size it still shows one card on each of three pages.
    const squeezed = await page.evaluate(() => {
      const i = window.__hq.instruments;
      const state = i.resize(40, 12);
      const frame = document.querySelector("#panel-forecasts .body");
      i.resize(frame.clientWidth, frame.clientHeight);
      return state;
    });
    assert.deepEqual([squeezed.cols, squeezed.rows, squeezed.pages, squeezed.shown.length], [1, 1, 3, 1]);
    assert.match(squeezed.sub, /^3 OPEN · PAGE \d OF 3$/);
  });

  test("each card reads its question: needle, move, foot, band and tooltip, all as text", async () => {
    const seen = await page.evaluate(() => {
      const i = window.__hq.instruments;
      const state = i.frames(400);
      const moves = [0.004, 0.005, -0.0049, -0.005, 0.034, -0.12, null, undefined, "0.2"].map((m) => i.moveText(m));
      const card = document.querySelector('#panel-forecasts .inst-card[data-id="901"]')
        ?? i.panel.cards.get(901).element;
      return { cards: state.cards, moves, title: card.querySelector(".inst-title").textContent,
               markup: card.querySelectorAll("b, img").length, pwned: window.__pwned ?? null };
    });
    assert.deepEqual(seen.moves, ["–", "▲1 7D", "–", "▼1 7D", "▲3 7D", "▼12 7D", "–", "–", "–"]);
    const [river, rates, untried] = seen.cards;
    assert.deepEqual([river.move, river.moveColour], ["▲3 7D", "rgb(61, 255, 154)"]);
    assert.deepEqual([rates.move, rates.moveColour], ["–", ""]);
    assert.deepEqual([untried.move, untried.moveColour], ["▼8 7D", "rgb(255, 122, 133)"]);
    assert.deepEqual([river.foot, rates.foot, untried.foot], ["T-3D ● 3V ±10", "— 1V", "— 0V"]);
    assert.deepEqual([river.band, rates.band, untried.band], [true, false, false]);
    // The panel's probability, else the market's; the needle has turned and the number counted.
    assert.deepEqual([river.target, rates.target, untried.target], [0.62, 0.3, 0.44]);
    assert.ok(Math.abs(river.needle - 0.62) < 1e-9 && river.number === "62", JSON.stringify(river));
    assert.equal(untried.number, "44");
    assert.equal(river.tooltip, "<img src=x onerror=\"window.__pwned=3\"> watch\nClick to open this question");
    assert.equal(rates.tooltip, "Click to open this question");
    assert.equal(seen.title, "Will the <b>river</b> flood before spring?");
    assert.equal(seen.markup, 0);
    assert.equal(seen.pwned, null);

    // A question with neither a forecast nor a market price: no number and no needle, the "—"
    // the command line shows; never a made-up 50.
    const unforecast = await page.evaluate(() => {
      const i = window.__hq.instruments;
      const doc = { questions: [{ id: 904, t: "Never forecast", attention: 0, members: [], history: [] }] };
      i.data(doc);
      const card = i.panel.cards.get(904);
      const seen = { state: i.frames(60).cards[0], needle: card.needle.style.display, fill: card.fill.style.display };
      return seen;
    });
    await page.evaluate((doc) => window.__hq.instruments.data(doc), served.forecasts);
    assert.deepEqual([unforecast.state.number, unforecast.state.target, unforecast.needle, unforecast.fill], ["—", null, "none", "none"]);

    // A click on a card asks for its question.
    await clickOn(page, '#panel-forecasts .inst-card[data-id="901"]');
    await page.waitForFunction(() => window.__hq.requests.includes("/api/question?id=901"), null, WAIT);
  });

  test("a move of half a point makes the dial pulse for 4 s; a smaller one does not", async () => {
    served.forecasts = forecastsDoc(now, { p1: 0.624, p2: 0.38 });
    await page.clock.fastForward(60_000);
    await page.waitForFunction(() => window.__hq.instruments.state().cards[0].target === 0.624, null, WAIT);
    const pulsing = () => page.evaluate(() => window.__hq.instruments.state().cards.map((card) => card.pulsing));
    assert.deepEqual(await pulsing(), [false, true, false]);
    // Frames a few a second: the dial shows its new value at once, not a frame's step of it.
    for (let jump = 0; jump < 3; jump += 1) await page.clock.fastForward(400);
    const moved = await page.evaluate(() => window.__hq.instruments.state().cards[1]);
    assert.deepEqual([moved.number, moved.needle], ["38", 0.38]);
    await page.clock.fastForward(4_100);
    assert.deepEqual(await pulsing(), [false, false, false]);
  });

  test("the forecasts waterfall: a question first forecast ten days ago has 20 dark and 10 coloured days", async () => {
    const seen = await page.evaluate(() => {
      const w = window.__hq.waterfall;
      w.render();
      const state = w.state();
      const dark = (k) => state.values.filter((row) => row[k] === null).length;
      const names = [...document.querySelectorAll("#panel-waterfall .wf-label.name")];
      return {
        slices: state.slices, dark: [0, 1, 2].map(dark), front: state.values[29], finite: state.finite,
        labels: state.labels, legend: state.legend, names: names.map((n) => n.textContent),
        channels: state.channels.map((c) => c.label),
        markup: names.filter((n) => n.querySelector("b")).length,
        sub: document.querySelector("#panel-waterfall .cap span").textContent,
      };
    });
    assert.equal(seen.slices, 30);
    assert.deepEqual(seen.dark, [20, 0, 30]);
    assert.deepEqual(seen.front, [0.62, 0.3, null]);
    assert.equal(seen.finite, true);
    assert.deepEqual(seen.channels, ["<B>RIVER</B> FLOOD BEF", "RATES FALL?", "UNTRIED QUESTION"]);
    // Drawn whole, or cut after a whole word with "…" where the panel's edge leaves less room.
    assert.equal(seen.names.length, 3);
    seen.names.forEach((name, k) => {
      const label = seen.channels[k];
      assert.ok(name === label || (name.endsWith("…") && label.startsWith(name.slice(0, -1)) && label[name.length - 1] === " "),
        `${name} for ${label}`);
    });
    assert.equal(seen.markup, 0);
    for (const text of ["NOW", "0%", "50%", "100%", "-7 D", "-14 D", "-21 D", "-30 D"]) assert.ok(seen.labels.includes(text), text);
    assert.deepEqual(seen.legend, ["ACROSS: EACH OPEN QUESTION", "DEPTH: DAYS AGO (TODAY IN FRONT)",
      "HEIGHT AND COLOUR: ENSEMBLE PROBABILITY", "DARK: NO FORECAST YET"]);
    assert.equal(seen.sub, "FORECASTS · DAILY · 30 D · 3 QUESTIONS");
    // A channel's name opens its question.
    await page.evaluate(() => [...document.querySelectorAll("#panel-waterfall .wf-label.name")]
      .find((n) => n.textContent.startsWith("RATES")).click());
    assert.ok(await page.evaluate(() => window.__hq.requests.includes("/api/question?id=902")));

    // Days before the first forecast stay dark, never filled from a later value.
    const table = await page.evaluate((at) => {
      const w = window.__hq.waterfall;
      const ages = [0.5, 10 - 1 / 24, 29.5, 45];
      const doc = { questions: ages.map((age, k) => ({ id: k + 1, t: "Q" + k, history: [{ c: at - age * 86400, p: 0.5 }] })) };
      doc.questions.push({ id: 9, t: "Later", history: [{ c: at - 5 * 86400 + 3600, p: 0.8 }, { c: at - 20 * 86400 + 3600, p: 0.2 }] });
      const state = w.rebuild("forecasts", doc);
      return { coloured: ages.map((_, k) => state.values.filter((row) => row[k] !== null).length),
               later: state.values.map((row) => row[4]) };
    }, await page.evaluate(() => Date.now() / 1000));
    assert.deepEqual(table.coloured, [1, 10, 30, 30]);
    assert.deepEqual(table.later, [...new Array(10).fill(null), ...new Array(15).fill(0.2), ...new Array(5).fill(0.8)]);
  });

  test("the activity waterfall of 48 hours without an event draws flat, with no NaN", async () => {
    const before = await page.evaluate(() => window.__hq.waterfall.state().builds);
    await page.evaluate(() => window.__hq.waterfall.setSetting("waterfall", "activity"));
    await page.waitForFunction((n) => window.__hq.waterfall.state().builds > n
      && window.__hq.waterfall.state().source === "activity", before, WAIT);
    const seen = await page.evaluate(() => {
      const w = window.__hq.waterfall;
      w.frames(120);
      w.render();
      const state = w.state();
      const odd = w.rebuild("activity", { spheres: [{ id: "conflict", title: "Conflict", v: [null, "7", -3, 4, 1e400, 1] },
                                                    { id: "energy", v: [] }, null] });
      return {
        largest: state.largest, slices: state.slices, channels: state.channels.length,
        zeros: state.values.every((row) => row.every((v) => v === 0)), finite: state.finite, legend: state.legend,
        labels: state.labels.filter((text) => /^(NOW|0|PEAK|-\d+ H)$/.test(text)).sort(),
        sub: document.querySelector("#panel-waterfall .cap span").textContent,
        odd: { values: odd.values, finite: odd.finite },
      };
    });
    assert.equal(seen.largest, 0);
    assert.deepEqual([seen.slices, seen.channels, seen.zeros, seen.finite], [48, 12, true, true]);
    assert.deepEqual(seen.legend, ["ACROSS: THE 12 SPHERES", "DEPTH: HOURS AGO (NOW IN FRONT)", "HEIGHT AND COLOUR: EVENT WEIGHT IN THE HOUR"]);
    assert.deepEqual(seen.labels, ["-12 H", "-24 H", "-36 H", "-48 H", "0", "NOW", "PEAK"]);
    assert.equal(seen.sub, "SPHERE ACTIVITY · HOURLY · 48 H");
    // Values that are missing, text, below 0 or not finite count as 0; shares are √(value / 4).
    assert.deepEqual(seen.odd.values, [[0, 0], [0, 0], [0, 0], [1, 0], [0, 0], [0.5, 0]]);
    assert.equal(seen.odd.finite, true);
    assert.deepEqual(problems(report), NO_PROBLEMS);
  });

  test("waterfall rebuilds (300 s refreshes, source switches, accent changes) leave the renderer's memory flat", async () => {
    // One rebuild, drawn; returns the waterfall's memory counts and the page's element count.
    const rebuilt = async (action) => {
      const before = await page.evaluate(() => window.__hq.waterfall.state().builds);
      await action();
      await page.waitForFunction((n) => window.__hq.waterfall.state().builds > n, before, WAIT);
      return page.evaluate(() => {
        const w = window.__hq.waterfall;
        w.frames(2);
        w.render();
        const elements = ["forecasts", "waterfall", "forces", "tempo"]
          .reduce((sum, id) => sum + document.querySelectorAll(`#panel-${id} *`).length, 0);
        return { source: w.state().source, memory: w.memory(), elements };
      });
    };
    const set = (key, value) => () => page.evaluate(([k, v]) => window.__hq.waterfall.setSetting(k, v), [key, value]);
    const rounds = [];
    for (let round = 0; round < 3; round += 1) {
      rounds.push(await rebuilt(set("waterfall", "forecasts")));
      rounds.push(await rebuilt(set("accent", round % 2 ? "cyan" : "amber")));
      rounds.push(await rebuilt(() => page.clock.fastForward(300_000)));
      rounds.push(await rebuilt(set("waterfall", "activity")));
      rounds.push(await rebuilt(() => page.clock.fastForward(300_000)));
    }
    for (const source of ["forecasts", "activity"]) {
      const of = rounds.filter((r) => r.source === source);
      assert.ok(of.length >= 6, `${of.length} rebuilds from ${source}`);
      assert.ok(of[0].memory.geometries > 0, "the waterfall drew nothing");
      for (const r of of) assert.deepEqual(r.memory, of[0].memory, `${source}: ${JSON.stringify(of.map((x) => x.memory))}`);
    }
    // The four panels' elements (cards, rows, the waterfall's labels): the same after every round.
    const counts = rounds.filter((_, k) => k % 5 === 4).map((r) => r.elements);
    assert.ok(counts.every((n) => n === counts[0]), `element counts ${counts}`);
    await page.evaluate(() => window.__hq.waterfall.setSetting("waterfall", "forecasts"));
  });

  test("forces: columns, pace marks, bars and tooltips as text; a click opens the force", async () => {
    const marks = await page.evaluate(() => [0.8, 1.24, 1.25, 1.79, 1.8, 3, 0.75, 0.2, 0, -1, null, "2"]
      .map((pace) => { const m = window.__hq.forces.paceMark(pace); return [pace, m.text, m.colour]; }));
    assert.deepEqual(marks, [
      [0.8, "", ""], [1.24, "", ""], [1.25, "▲1.3×", "#ffb000"], [1.79, "▲1.8×", "#ffb000"], [1.8, "▲1.8×", "#ff4d5e"],
      [3, "▲3.0×", "#ff4d5e"], [0.75, "▼0.8×", ""], [0.2, "▼0.2×", ""], [0, "", ""], [-1, "", ""], [null, "", ""], ["2", "", ""],
    ]);
    const rows = await page.evaluate(() => [[200, 5], [100, 10], [0, 3], [300, 0]]
      .map(([h, n]) => { const r = window.__hq.forces.rows(h, n); return [r.rowHeight, r.shown]; }));
    assert.deepEqual(rows, [[34, 5], [24, 4], [24, 0], [34, 0]]);

    const seen = await page.evaluate(() => ({
      state: window.__hq.forces.state(),
      heads: [...document.querySelectorAll("#panel-forces .forces-head")].map((n) => n.textContent),
      markup: document.querySelectorAll("#panel-forces .forces-row i, #panel-forces .forces-row b").length,
    }));
    assert.deepEqual(seen.heads, ["PATTERNS IN PLAY", "HUMAN DRIVERS"]);
    assert.equal(seen.markup, 0);
    const [spiral, burn, cooling] = seen.state.patterns;
    assert.deepEqual([spiral.name, spiral.pace, spiral.bar], ["<i>Escalation</i> spiral", "▲1.8×", "100%"]);
    assert.equal(spiral.tooltip, "<i>Escalation</i> spiral — Summary with <b>markup</b>\nClick for the events expressing it");
    assert.deepEqual([burn.pace, burn.bar, burn.tooltip], ["", "50%", "Slow burn\nClick for the events expressing it"]);
    assert.deepEqual([cooling.pace, cooling.kind, spiral.kind], ["▼0.5×", "", ""]);
    const [fear, pride] = seen.state.drivers;
    assert.deepEqual([fear.kind, fear.pace, fear.colour, pride.kind, pride.pace], ["emotion", "▲1.3×", "rgb(255, 176, 0)", "belief", ""]);

    // Narrower than 380 pixels the columns stack, each with half the height.
    const stacking = await page.evaluate(() => {
      const f = window.__hq.forces;
      const body = document.querySelector("#panel-forces .body");
      const out = [300, 500].map((w) => { f.panel.resize(w, 236); return [f.state().stacked, f.state().rowHeight[0]]; });
      f.panel.resize(body.clientWidth, body.clientHeight);
      return out;
    });
    assert.deepEqual(stacking, [[true, 33.333333333333336], [false, 34]]);
    await clickOn(page, "#panel-forces .forces-row");
    await page.waitForFunction(() => window.__hq.requests.includes("/api/force?id=1"), null, WAIT);

    // The order changes: rows keep their elements and glide; a row that drops out fades and goes
    // after 2 s.
    const glide = await page.evaluate(() => {
      const f = window.__hq.forces;
      const before = new Map([...f.panel.patterns.rows].map(([id, row]) => [id, row.element]));
      f.data({ patterns: [{ id: 3, t: "Cooling", v: 8, pace: 2 }, { id: 1, t: "Spiral", v: 4, pace: 1 }], drivers: [] });
      const rows = f.panel.patterns.rows;
      return { same: [1, 3].every((id) => rows.get(id).element === before.get(id)),
               leaving: rows.get(2).element.classList.contains("leaving"),
               order: f.state().patterns.map((r) => r.id) };
    });
    assert.deepEqual(glide, { same: true, leaving: true, order: [3, 1] });
    await page.clock.fastForward(2_100);
    assert.equal(await page.evaluate(() => window.__hq.forces.panel.patterns.rows.has(2)), false);
  });

  test("spheres: a day of 0 shows a dot whatever the month; pace marks from 0.5 and 1.5", async () => {
    const marks = await page.evaluate(() => [[0, 5], [0, 0], [0, 0.01], [3, 2], [5, 2], [1, 2], [1.2, 1], [0.1, 0], [0.9, 3]]
      .map(([day, month]) => { const m = window.__hq.spheres.paceMark(day, month); return [day, month, m.text, m.colour, m.glow]; }));
    assert.deepEqual(marks, [
      [0, 5, "·", "", false], [0, 0, "·", "", false], [0, 0.01, "·", "", false], [3, 2, "▲1.5×", "#ffb000", true],
      [5, 2, "▲2.5×", "#ff4d5e", true], [1, 2, "▼", "", false], [1.2, 1, "–", "", false], [0.1, 0, "▲2.0×", "#ffb000", true],
      [0.9, 3, "▼", "", false],
    ]);
    const seen = await page.evaluate(() => ({
      rows: window.__hq.spheres.state(),
      markup: document.querySelectorAll("#panel-tempo .spheres b").length,
      small: window.__hq.spheres.data({ spheres: [{ id: "power", title: "Power", load: 0.25, events: 1, day: 1, month: 1 }] }),
    }));
    assert.deepEqual(seen.rows.map((r) => [r.id, r.title, r.bar, r.events, r.pace, r.glow]), [
      ["conflict", "Conflict", "100%", "9", "·", false],
      ["markets", "<b>Markets</b>", "50%", "2", "▲3.0×", true],
      ["energy", "Energy", "0%", "0", "·", false],
    ]);
    assert.equal(seen.markup, 0);
    // A largest load under 1 counts as 1.
    assert.deepEqual(seen.small.map((r) => [r.id, r.bar, r.pace]), [["power", "50%", "–"]]);
    assert.deepEqual(problems(report), NO_PROBLEMS);
  });
});
