// The text panels in a real browser, under Playwright's clock: the live log (its buffer, its
// pace, forecast moves), the cards it shows (article, pattern and driver, question), the
// featured event and the headline crawl. Outside texts holding markup must show as text and run
// nothing; a report's source opens only a web address, in a page with no opener.
//
// One page serves every case. Documents the fixture cannot easily hold are answered by
// Playwright routes (installed before the page starts); the rest come from the fixture
// dashboard. Log, feature and crawl are driven through window.__hq.log, .feature and .crawl and
// by the page's clock.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { SCRIPT_TITLE, TIMEOUT_MS, newContext, pauseClock, problems, sharedDashboard } from "./support.mjs";

const NO_PROBLEMS = { offOrigin: [], pageErrors: [], consoleErrors: [] };

// Outside texts that would run if they were ever read as markup: each sets window.__pwned.
const IMG_MARKUP = "<img src=x onerror=\"window.__pwned=4\">";
const SCRIPT_MARKUP = "<script>window.__pwned=3</script>";
// The fixture's markup node carries this summary (tests/web/support.mjs).
const FIXTURE_SUMMARY = "<img src=x onerror=\"window.__pwned=2\">";

// Ids no fixture record has: the routes below answer for them.
const CRAFTED = { event: 990002, question: 990003, pattern: 990004, driver: 990005, pulseEvent: 990001 };
const SOURCE_URL = "https://source.example/story";

function json(route, body) {
  return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(body) });
}

function idOf(url) {
  return Number(new URL(url).searchParams.get("id"));
}

// Opens the fixture dashboard's page with the clock installed and the routes in place before
// its scripts run. `pulses` is a queue of pulse documents answered in turn; with the queue empty,
// the real pulse answers, or, while `report.holdPulses` is set, a pulse that brings nothing and
// moves no count. `report.pulsesInFlight()` counts the pulse requests not yet answered (a real
// one can take seconds on a busy machine and land in a later case). Returns the context's report
// with page, pulses and opened (source pages served).
async function openTextPage(server, ids) {
  const origin = `http://127.0.0.1:${server.port}`;
  const report = await newContext(origin);
  const page = await report.context.newPage();
  const pulses = [];
  const opened = [];
  let inFlight = 0;
  const isPulse = (request) => new URL(request.url()).pathname === "/api/pulse";
  page.on("request", (request) => { if (isPulse(request)) inFlight += 1; });
  for (const done of ["requestfinished", "requestfailed"]) page.on(done, (request) => { if (isPulse(request)) inFlight -= 1; });
  report.pulsesInFlight = () => inFlight;
  report.holdPulses = false;
  await page.route("**/api/pulse?*", (route) => {
    if (pulses.length) return json(route, pulses.shift());
    return report.holdPulses ? json(route, { events: [], log: [] }) : route.continue();
  });
  // The recent document as served, with outlets holding markup on the markup node.
  await page.route("**/api/recent?*", async (route) => {
    const response = await route.fetch();
    const doc = await response.json();
    for (const event of doc.events) if (event.id === ids.scriptNode) event.o = [IMG_MARKUP, "Fixture Wire"];
    return json(route, doc);
  });
  await page.route("**/api/event?*", async (route) => {
    const id = idOf(route.request().url());
    if (id === ids.scriptNode) {
      // The fixture's own document, its report made of markup.
      const doc = await (await route.fetch()).json();
      doc.reports = [{ ...doc.reports[0], outlet: IMG_MARKUP, title: SCRIPT_MARKUP, text: SCRIPT_MARKUP + IMG_MARKUP }];
      return json(route, doc);
    }
    if (id === CRAFTED.event) {
      return json(route, {
        id, t: "Crafted event", s: "Two reports.", d: "energy", w: 0.731, c: Date.now() / 1000 - 7200,
        p: ["Strait of Hormuz", "Oman"],
        reports: [
          { outlet: "Bad Wire", title: "Crafted event", text: "A link that is not a web address.", url: "javascript:window.__pwned=7" },
          { outlet: "", title: "A title of its own", text: "A web link.", url: SOURCE_URL },
        ],
      });
    }
    return route.continue();
  });
  await page.route("**/api/question?*", (route) => {
    const id = idOf(route.request().url());
    if (id !== CRAFTED.question) return route.continue();
    return page.evaluate(() => Date.now() / 1000).then((now) => json(route, {
      id, t: "Will the crafted strait reopen?", criteria: "Resolves yes when ships pass.", deadline: now + 2.5 * 86400,
      p: 0.62, fast: 0.6, attention: 2.5, note: "moves " + IMG_MARKUP, members: [
        { name: "Claude", p: 0.6, seat: "historian", c: now - 3600, why: SCRIPT_MARKUP },
        { name: "Local model", p: 0.64, c: now - 60 * 86400, why: "Reasoning." },
      ],
    }));
  });
  await page.route("**/api/force?*", async (route) => {
    const id = idOf(route.request().url());
    if (id !== CRAFTED.pattern && id !== CRAFTED.driver) return route.continue();
    const now = await page.evaluate(() => Date.now() / 1000);
    const events = (n) => Array.from({ length: n }, (_, i) => ({
      id: CRAFTED.event, t: `Expressing event ${i + 1}`, d: "conflict", c: now - 3 * 3600, w: 0.5,
    }));
    if (id === CRAFTED.pattern) return json(route, { id, t: "Escalation ladder", kind: "pattern", k: "pattern", s: "Steps up.", events: events(12) });
    return json(route, { id, t: "Fear of scarcity", kind: "factor", k: "fear", s: "", events: events(2) });
  });
  // A source page, answered here so that nothing leaves the machine.
  await report.context.route(`${SOURCE_URL}*`, (route) => {
    opened.push(route.request().url());
    return route.fulfill({ status: 200, contentType: "text/html", body: "<!doctype html><title>source</title><p>story</p>" });
  });
  await page.clock.install();
  await page.goto(origin + "/", { waitUntil: "load" });
  return Object.assign(report, { page, origin, pulses, opened });
}

describe("the log, its cards, the feature and the crawl", { timeout: 10 * 60_000 }, () => {
  let report;
  let page;
  let ids;

  before(async () => {
    const shared = await sharedDashboard();
    ids = shared.ids;
    report = await openTextPage(shared.server, ids);
    page = report.page;
    const wait = { timeout: TIMEOUT_MS, polling: 100 };
    await page.clock.runFor(500);
    await page.waitForFunction(() => window.__droviStarted === true && window.__hq.log && window.__hq.feature, null, wait);
    // The first pulse was shown and the first event featured: start-up is over.
    await page.waitForFunction(() => window.__hq.log.state().seen > 0 && window.__hq.feature.state().current !== null, null, wait);
    // Only the log and the feature on screen: no 3D view slows the frames the clock steps.
    await page.evaluate(() => window.__hq.layout.commitTree({ dir: "h", shares: [0.5, 0.5], kids: ["log", "feature"] }));
    // From here the page's time moves only when a case moves it.
    await pauseClock(page);
  });

  after(async () => {
    await report?.context.close();
  });

  test("outside text shows as text in the log, the feature, the crawl and the article card", async () => {
    const baseline = await page.evaluate(() => document.querySelectorAll("script").length);
    const seen = await page.evaluate((id) => {
      const log = window.__hq.log;
      // Let items out until the markup event's row is in the column.
      for (let i = 0; i < 200 && !log.state().rows.some((row) => row.kind === "event" && row.tag === "POLITICS"); i++) log.release();
      const feature = window.__hq.feature;
      for (let i = 0; i < 40 && feature.state().current !== id; i++) feature.next();
      return {
        row: log.state().rows.find((row) => row.kind === "event" && row.tag === "POLITICS"),
        featured: feature.state().current,
        crawl: window.__hq.crawl.state().items,
      };
    }, ids.scriptNode);
    assert.equal(seen.row?.text, SCRIPT_TITLE);
    assert.equal(seen.featured, ids.scriptNode);
    assert.ok(seen.crawl.includes("● POLITICS" + SCRIPT_TITLE), seen.crawl.join("\n"));

    // The feature shows the event 1.2 s after it fades out; its title opens the article. The
    // page's time moves on in small steps until the fade is over (an answer that lands meanwhile
    // may start it again), within 15 s of page time, short of the feature's next turn.
    for (let step = 0; step < 150 && (await page.evaluate(() => window.__hq.feature.state().fading)); step += 1) {
      await page.clock.runFor(100);
    }
    const feature = await page.evaluate(() => window.__hq.feature.state());
    assert.equal(feature.fading, false);
    assert.equal(feature.texts[1], SCRIPT_TITLE);
    assert.equal(feature.texts[2], FIXTURE_SUMMARY);
    assert.equal(feature.texts.at(-1), "FROM " + IMG_MARKUP + " · Fixture Wire");
    const cards = await page.evaluate(() => window.__hq.log.cards().length);
    await page.locator("#panel-feature .feature-title").dispatchEvent("click");
    await page.waitForFunction((n) => window.__hq.log.cards().length > n, cards, { timeout: TIMEOUT_MS, polling: 50 });
    const card = await page.evaluate(() => Object.fromEntries(window.__hq.log.cards().at(-1).parts));
    assert.equal(card.title, SCRIPT_TITLE);
    assert.equal(card.summary, FIXTURE_SUMMARY);
    assert.match(card["report-head"], /^<IMG SRC=X ONERROR="WINDOW\.__PWNED=4"> · /);
    assert.equal(card["report-title"], SCRIPT_MARKUP);
    assert.equal(card["report-text"], SCRIPT_MARKUP + IMG_MARKUP);
    assert.equal(card.source, "OPEN SOURCE ↗");
    // The event's row in the log opens the same article.
    await page.locator("#panel-log .log-row.event .log-text", { hasText: SCRIPT_TITLE }).first().dispatchEvent("click");
    await page.waitForFunction((n) => window.__hq.log.cards().length > n + 1, cards, { timeout: TIMEOUT_MS, polling: 50 });
    assert.equal(await page.evaluate(() => window.__hq.log.cards().at(-1).parts[1][1]), SCRIPT_TITLE);

    await page.clock.runFor(2_000);
    const injected = await page.evaluate(() => ({
      pwned: window.__pwned ?? null,
      scripts: document.querySelectorAll("script").length,
      images: document.querySelectorAll("img").length,
    }));
    assert.deepEqual(injected, { pwned: null, scripts: baseline, images: 0 });
  });

  test("a report's source opens only a web address, in a page without an opener", async () => {
    const card = await page.evaluate(async (id) => {
      await window.__hq.log.openEvent(id);
      const node = [...document.querySelectorAll("#panel-log .log-card.article")].at(-1);
      return {
        parts: window.__hq.log.cards().at(-1).parts,
        sources: [...node.querySelectorAll(".card-report")].map((report) => report.querySelectorAll("[data-part=source]").length),
        // No element anywhere carries a link of another scheme.
        badLinks: document.querySelectorAll("[href^='javascript' i], [src^='javascript' i]").length,
      };
    }, CRAFTED.event);
    assert.deepEqual(card.parts, [
      ["line", "ENERGY · 2 H AGO · WEIGHT 0.73"], ["title", "Crafted event"], ["summary", "Two reports."],
      ["at", "AT STRAIT OF HORMUZ · OMAN"],
      ["report-head", "BAD WIRE"], ["report-text", "A link that is not a web address."],
      ["report-head", "REPORT"], ["report-title", "A title of its own"], ["report-text", "A web link."],
      ["source", "OPEN SOURCE ↗"],
    ]);
    assert.deepEqual(card.sources, [0, 1]);
    assert.equal(card.badLinks, 0);

    const popupOpened = report.context.waitForEvent("page", { timeout: TIMEOUT_MS });
    await page.locator("#panel-log .log-card.article").last().locator("[data-part=source]").dispatchEvent("click");
    const popup = await popupOpened;
    try {
      await popup.waitForLoadState("load");
      assert.equal(popup.url(), SOURCE_URL);
      assert.equal(await popup.evaluate(() => window.opener), null);
    } finally {
      await popup.close();
    }
    assert.deepEqual(report.opened, [SOURCE_URL]);
    assert.equal(await page.evaluate(() => window.__pwned ?? null), null);

    // A card request answered with an error shows nothing.
    const before = await page.evaluate(() => window.__hq.log.cards().length);
    const afterMissing = await page.evaluate(async () => {
      await window.__hq.log.openEvent(987654321);
      await window.__hq.log.openQuestion(987654321);
      return window.__hq.log.cards().length;
    });
    assert.equal(afterMissing, before);
  });

  test("one event in two pulses is logged once", async () => {
    // Only this case's pulses move the counts: a real pulse still on its way from an earlier case
    // is let land first, and the pulses after the queue bring nothing.
    report.holdPulses = true;
    await pulsesAnswered();
    try {
      await pulsesMoveTheCounts();
    } finally {
      report.holdPulses = false;
    }
  });

  // Waits until every pulse request the page has made is answered.
  async function pulsesAnswered() {
    for (const start = Date.now(); report.pulsesInFlight() > 0;) {
      assert.ok(Date.now() - start < TIMEOUT_MS, "a pulse request is still unanswered");
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }

  async function pulsesMoveTheCounts() {
    const now = await page.evaluate(() => Date.now() / 1000);
    const event = { id: CRAFTED.pulseEvent, t: "Event in two pulses", d: "markets", w: 0.4, c: now - 5 };
    const counts = { events: 13, links: 20, questions: 2, signals: 13 };
    report.pulses.push({ now: now + 1, events: [event], log: [], counts },
      { now: now + 6, events: [event], log: [{ at: now + 4, line: "second pulse marker" }], counts });
    await page.clock.runFor(5_000);
    await page.clock.runFor(5_000);
    await page.waitForFunction(() => {
      const state = window.__hq.log.state();
      return [...state.buffer, ...state.rows].some((item) => item.text === "second pulse marker");
    }, null, { timeout: TIMEOUT_MS, polling: 50 });
    assert.equal(report.pulses.length, 0);
    const logged = await page.evaluate((id) => {
      const state = window.__hq.log.state();
      return state.buffer.filter((item) => item.id === id).length
        + state.rows.filter((row) => row.text === "Event in two pulses").length;
    }, CRAFTED.pulseEvent);
    assert.equal(logged, 1);

    // The header's counts reach the pulse's within a second of time at the full frame rate, and
    // at once when frames come a few a second (software WebGL on a busy machine): the clock's
    // jumps draw one frame each, 400 ms apart.
    const header = () => page.evaluate(() => window.__hq.counts());
    await page.clock.runFor(1_100);
    assert.deepEqual(await header(), { events: "13", links: "20", questions: "2", signals: "13" });
    report.pulses.push({ now: now + 11, events: [], log: [], counts: { events: 117, links: 706, questions: 18, signals: 1234 } });
    for (let jump = 0; jump < 15 && report.pulses.length; jump += 1) {
      await page.clock.fastForward(400);
      await pulsesAnswered();
    }
    assert.equal(report.pulses.length, 0);
    for (let jump = 0; jump < 3; jump += 1) await page.clock.fastForward(400);
    assert.deepEqual(await header(), { events: "117", links: "706", questions: "18", signals: "1,234" });
  }

  test("a full buffer drops engine lines first; the column keeps its last 120 rows", async () => {
    const seen = await page.evaluate(() => {
      const log = window.__hq.log;
      const base = Date.now() / 1000;
      const items = [];
      for (let i = 0; i < 200; i++) {
        items.push({ time: base + i, text: "engine line " + i });
        if (i % 40 === 20) items.push({ time: base + i, text: "buffered event " + i, event: { id: 990300 + i, t: "buffered event " + i, d: "energy", c: base + i } });
      }
      const full = log.queue(items);
      for (let i = 0; i < 140; i++) log.release();
      return {
        buffered: full.buffered,
        sub: full.sub,
        events: full.buffer.filter((item) => item.kind === "event" && item.text.startsWith("buffered event")).length,
        engineKept: full.buffer.filter((item) => item.text.startsWith("engine line")).map((item) => item.text),
        entries: log.state().entries,
        columnChildren: document.querySelector("#panel-log .log-list").childElementCount,
      };
    });
    assert.equal(seen.buffered, 150);
    assert.equal(seen.sub, "BUFFERED 150");
    assert.equal(seen.events, 5);
    // The engine lines that stay are the newest ones.
    assert.equal(seen.engineKept.at(-1), "engine line 199");
    assert.ok(!seen.engineKept.includes("engine line 0"));
    assert.deepEqual([seen.entries, seen.columnChildren], [120, 120]);
  });

  test("an item is let out each log interval and types out behind a cursor", async () => {
    // The wait for the next item starts again now.
    const before = await page.evaluate(() => {
      window.__hq.log.panel.schedule();
      return window.__hq.log.state();
    });
    // Calm pace (6 s) at the relaxed tempo (× 1.6).
    assert.equal(before.interval, 9_600);
    await page.clock.runFor(9_600);
    const typing = await page.evaluate(() => ({ state: window.__hq.log.state(), cursors: document.querySelectorAll("#panel-log .cursor").length }));
    assert.equal(typing.state.buffered, before.buffered - 1);
    assert.equal(typing.state.rows.at(-1).typing, true);
    assert.equal(typing.cursors, 1);
    await page.clock.runFor(60 * 28 + 1_600);
    const typed = await page.evaluate(() => ({ state: window.__hq.log.state(), cursors: document.querySelectorAll("#panel-log .cursor").length }));
    assert.equal(typed.state.rows.at(-1).typing, false);
    assert.equal(typed.cursors, 0);
  });

  test("a forecast that moves half a point gets a line; less gets none", async () => {
    const lines = await page.evaluate(() => {
      const log = window.__hq.log;
      const doc = (p) => ({ questions: [{ id: 990400, t: "Will the move be logged?", p }, { id: 990401, t: "Without a probability" }] });
      const forecastLines = () => log.state().buffer.filter((item) => item.kind === "forecast").map((item) => item.text);
      log.data("forecasts", doc(0.5));
      const first = forecastLines();
      log.data("forecasts", doc(0.504));
      const small = forecastLines();
      log.data("forecasts", doc(0.509));
      return { first, small, moved: forecastLines() };
    });
    assert.deepEqual(lines.first, []);
    assert.deepEqual(lines.small, []);
    assert.deepEqual(lines.moved, ["50% → 51%  Will the move be logged?"]);
  });

  test("the feature shows the newest event not yet featured and counts down to the next", async () => {
    const order = await page.evaluate(() => {
      const f = window.__hq.feature;
      const event = (id, c) => ({ id, c, t: "Featured " + id, s: "", d: "markets", w: 0.5, p: [], o: [] });
      f.data({ recent: { events: [event(990501, 100), event(990502, 300), event(990503, 200)] } });
      const out = [f.next(), f.next()];
      f.data({ recent: { events: [event(990501, 100), event(990502, 300), event(990503, 200), event(990504, 400)] } });
      out.push(f.next(), f.next(), f.next());
      return { out, sub: f.state().sub, record: f.state().record };
    });
    // 990504 arrived after two were shown; once all four were shown the record starts again.
    assert.deepEqual(order.out, [990502, 990503, 990504, 990501, 990504]);
    assert.deepEqual(order.record, ["990504"]);
    // The feature setting (20 s) × the relaxed tempo (1.5).
    assert.equal(order.sub, "NEXT IN 30 S");
    await page.clock.runFor(10_500);
    assert.equal(await page.locator("#panel-feature .cap span").textContent(), "NEXT IN 20 S");
    const width = await page.evaluate(() => parseFloat(document.querySelector("#panel-feature .feature-bar").style.width));
    assert.ok(width > 60 && width < 70, `bar at ${width}%`);
    // At the end of the interval the next one comes on its own.
    await page.clock.runFor(20_000);
    const later = await page.evaluate(() => window.__hq.feature.state());
    assert.equal(later.current, 990502);
    assert.equal(later.sub, "NEXT IN 30 S");
  });

  test("the crawl runs leftwards and, at the end of a pass, starts again with the current events", async () => {
    const seen = await page.evaluate(() => {
      const crawl = window.__hq.crawl;
      const start = crawl.state();
      // Motion 0.6 × the relaxed tempo's 0.6 gives 42 × 0.36 pixels a second.
      const second = crawl.frames(60, 1 / 60);
      crawl.panel.data("recent", { recent: { events: [{ id: 1, t: "Next headline", d: "energy" }, { id: 2, t: "Last one", d: "nowhere" }] } });
      const kept = crawl.state().items.length;
      const speed = 42 * 0.36;
      const pass = crawl.frames(1, (second.x + second.width + 1) / speed);
      return { moved: start.x - second.x, kept, start: start.passes, pass, right: document.getElementById("crawl").clientWidth };
    });
    assert.ok(Math.abs(seen.moved - 15.12) < 0.01, `moved ${seen.moved} px in a second`);
    assert.ok(seen.kept > 2, "the line changed before its pass ended");
    assert.equal(seen.pass.passes, seen.start + 1);
    assert.deepEqual(seen.pass.items, ["● ENERGYNext headline", "● NOWHERELast one"]);
    assert.equal(seen.pass.x, seen.right);
  });

  test("question, pattern and driver cards", async () => {
    const cards = await page.evaluate(async ([question, pattern, driver, fixtureQuestion]) => {
      const log = window.__hq.log;
      await log.openQuestion(question);
      await log.openQuestion(fixtureQuestion);
      await log.openForce(pattern);
      await log.openForce(driver);
      return log.cards().slice(-4).map((card) => ({ kind: card.kind, parts: card.parts }));
    }, [CRAFTED.question, CRAFTED.pattern, CRAFTED.driver, ids.questions[0]]);
    const [question, fixture, pattern, driver] = cards;
    assert.deepEqual(question, {
      kind: "question",
      parts: [
        ["line", "FORECAST · T-3D · PANEL WANTED"], ["title", "Will the crafted strait reopen?"],
        ["estimates", "PANEL 62% · CELVAR 60% · MARKET – · SIMULATED –"],
        ["note", "MOVES " + IMG_MARKUP.toUpperCase()], ["criteria", "Resolves yes when ships pass."],
        ["member", "CLAUDE · 60% · HISTORIAN · 1 H AGO"], ["why", SCRIPT_MARKUP],
        ["member", "LOCAL MODEL · 64% · 60 D AGO"], ["why", "Reasoning."],
      ],
    });
    assert.deepEqual(fixture.parts.slice(0, 3), [
      ["line", "FORECAST · T-90D"], ["title", "Will the fixture ceasefire hold through the quarter?"],
      ["estimates", "PANEL 62% · CELVAR – · MARKET – · SIMULATED –"],
    ]);
    assert.equal(pattern.kind, "force");
    assert.deepEqual(pattern.parts.slice(0, 3), [
      ["line", "PATTERN · EXPRESSED BY 12+ LIVE EVENTS"], ["title", "Escalation ladder"], ["summary", "Steps up."],
    ]);
    assert.equal(pattern.parts.filter(([part]) => part === "event").length, 12);
    assert.deepEqual(driver.parts, [
      ["line", "HUMAN DRIVER · FEAR · EXPRESSED BY 2 LIVE EVENTS"], ["title", "Fear of scarcity"],
      ["event", "CONFLICT · 3 H AGOExpressing event 1"], ["event", "CONFLICT · 3 H AGOExpressing event 2"],
    ]);

    // An event of a pattern card opens its article.
    const before = await page.evaluate(() => window.__hq.log.cards().length);
    await page.locator("#panel-log .log-card.force").last().locator(".card-event").first().dispatchEvent("click");
    await page.waitForFunction((n) => window.__hq.log.cards().length > n, before, { timeout: TIMEOUT_MS, polling: 50 });
    assert.equal(await page.evaluate(() => window.__hq.log.cards().at(-1).parts[1][1]), "Crafted event");
    assert.deepEqual(problems(report), NO_PROBLEMS);
  });
});
