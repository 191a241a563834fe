// The page's link to a Drovi that answers but cannot serve a document yet, against a real
// drovi-dashboard on the program's first-run database (historical cases, no events): a busy
// answer (503 with Retry-After) is asked again and is not "not answering"; other failure answers
// say what Drovi said; only a request that gets no answer at all says Drovi is not answering.
// The graph's answers are replaced, in turn, by Playwright's router; every other request reaches
// the dashboard. The header counts the events the database holds (none) and names the cases
// apart.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { TIMEOUT_MS, makeEmptyDb, newContext, pauseClock, problems, sql, startDashboard } from "./support.mjs";

const WAIT = { timeout: TIMEOUT_MS, polling: 100 };

const NOT_ANSWERING = "DROVI IS NOT ANSWERING. IS DROVI-DASHBOARD RUNNING?";
const LOST_LINE = "Lost the connection to Drovi; retrying.";
const BUSY_TEXT = "the dashboard is busy sending other answers; try again shortly";
const MODEL_TEXT = "this process cannot serve the stored embedding model";

// The failure answers of a refused or busy request show in the console; nothing else may.
const ALLOWED_CONSOLE = [/status of (409|500|503)|ERR_CONNECTION_REFUSED|Failed to load resource/];

function busy({ retryAfter = null, text = BUSY_TEXT } = {}) {
  return {
    status: 503,
    headers: retryAfter === null ? {} : { "Retry-After": String(retryAfter) },
    contentType: "application/json",
    body: text === null ? "" : JSON.stringify({ error: text }),
  };
}

// Records, before the page's scripts run, every text the centre message shows (in order, each
// change once) and the page's time when it first goes away (the graph has arrived).
function recordCentre() {
  window.__centreShown = [];
  window.__centreGoneAt = null;
  let last = null;
  new MutationObserver(() => {
    const centre = document.getElementById("centre");
    if (!centre) return;
    const now = centre.hidden ? null : centre.textContent;
    if (now === last || now === "") return;
    last = now;
    if (now === null) window.__centreGoneAt ??= performance.now();
    else window.__centreShown.push(now);
  }).observe(document, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ["hidden"] });
}

// Opens the page of `server` with the graph's requests answered from a queue in turn (a
// Playwright fulfil object, or "refused" for a connection refused; `first` fills it before the
// page starts), the dashboard's own once the queue is empty. Returns the context's report with page, answers (the queue) and graphAsks
// (how many graph requests the page made).
async function openLinkPage(server, { clock = false, first = [] } = {}) {
  const origin = `http://127.0.0.1:${server.port}`;
  const report = await newContext(origin);
  const page = await report.context.newPage();
  const answers = [...first];
  let graphAsks = 0;
  await page.route("**/api/graph?*", (route) => {
    graphAsks += 1;
    const answer = answers.shift();
    if (answer === undefined) return route.continue();
    if (answer === "refused") return route.abort("connectionrefused");
    return route.fulfill(answer);
  });
  await page.addInitScript(recordCentre);
  if (clock) await page.clock.install();
  await page.goto(origin + "/", { waitUntil: "load" });
  return Object.assign(report, { page, origin, answers, graphAsks: () => graphAsks });
}

function state(page) {
  return page.evaluate((lostLine) => {
    const centre = document.getElementById("centre");
    const log = window.__hq.log.state();
    return {
      centre: centre.hidden ? null : centre.textContent,
      shown: window.__centreShown,
      link: window.__hq.link().state,
      lost: [...log.rows, ...log.buffer].filter((item) => item.text === lostLine).length,
      nodes: window.__hq.graph ? window.__hq.graph.state().nodes : 0,
    };
  }, LOST_LINE);
}

// Waits until the page has made `count` graph requests and the centre says `text`.
async function waitForGraphFailure(report, count, text) {
  for (const start = Date.now(); report.graphAsks() < count;) {
    assert.ok(Date.now() - start < TIMEOUT_MS, `the page asked for the graph ${report.graphAsks()} times, not ${count}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  await report.page.waitForFunction((wanted) => {
    const centre = document.getElementById("centre");
    return !centre.hidden && centre.textContent === wanted;
  }, text, WAIT);
}

describe("the page's link to a busy Drovi", { timeout: 15 * 60_000 }, () => {
  test("a first graph answered busy is asked again after its Retry-After and drawn, never 'not answering'; "
    + "the header counts no events and names the historical cases apart", async (t) => {
    const { db } = makeEmptyDb();
    const [{ cases }] = sql(db, "SELECT count(*) AS cases FROM node WHERE kind = 'event' AND subkind = 'historical';",
      { json: true });
    assert.ok(cases > 0, "the first-run database holds no historical case");
    const [{ events }] = sql(db, "SELECT count(*) AS events FROM node WHERE kind = 'event' AND subkind = 'current';",
      { json: true });
    assert.equal(events, 0);
    const server = await startDashboard(db);
    // The dashboard's own busy answer, once, in real time (no clock): the page waits the second
    // Retry-After asks for, asks again and draws the graph.
    const report = await openLinkPage(server, { first: [busy({ retryAfter: 1 })] });
    const { page } = report;
    try {
      await page.waitForFunction(() => window.__centreGoneAt !== null && window.__hq.graph.state().nodes > 0, null, WAIT);
      const drawn = await state(page);
      assert.equal(report.graphAsks(), 2);
      assert.deepEqual(drawn.shown, ["CONNECTING TO DROVI"]);
      assert.equal(drawn.link, "online");
      assert.equal(drawn.lost, 0);
      const timing = await page.evaluate(() => ({
        load: performance.getEntriesByType("navigation")[0].loadEventEnd,
        drawn: window.__centreGoneAt,
      }));
      t.diagnostic(`graph drawn ${Math.round(timing.drawn)} ms after navigation, ${
        Math.round(timing.drawn - timing.load)} ms after the load event, after one 503 with Retry-After: 1`);

      // The header: no events (the database has none), the historical cases counted apart.
      await page.waitForFunction((wanted) => window.__hq.counts().cases === wanted, String(cases), WAIT);
      const counts = await page.evaluate(() => window.__hq.counts());
      assert.equal(counts.events, "0");
      assert.equal(counts.cases, String(cases));
      // The fifth count still fits the top row of the smallest window, beside the clock.
      const row = await page.evaluate(() => {
        const box = (id) => document.getElementById(id).getBoundingClientRect();
        const top = document.getElementById("top");
        const counts = top.querySelector(".counts").getBoundingClientRect();
        return { label: document.getElementById("count-cases").nextElementSibling.textContent,
          fits: top.scrollWidth <= top.clientWidth && counts.right <= window.innerWidth, apart: box("clock").right < counts.left };
      });
      assert.deepEqual(row, { label: "CASES", fits: true, apart: true });

      // The wait a busy answer asks for is held to 1..30 s, and is 2 s when it cannot be read.
      const waits = await page.evaluate(() => {
        const wait = window.__hq.busyWaitSeconds;
        const cases = { missing: null, empty: "", one: "1", zero: "0", five: " 5 ", long: "120", negative: "-3",
          fraction: "1.5", words: "soon", past: "Thu, 01 Jan 1970 00:00:00 GMT" };
        const out = Object.fromEntries(Object.entries(cases).map(([name, value]) => [name, wait(value)]));
        const date = wait(new Date(Date.now() + 12_000).toUTCString());
        out.date = date > 10 && date <= 12;
        return out;
      });
      assert.deepEqual(waits, { missing: 2, empty: 2, one: 1, zero: 1, five: 5, long: 30, negative: 2, fraction: 2,
        words: 2, past: 1, date: true });
      assert.deepEqual(problems(report, { allowConsole: ALLOWED_CONSOLE }), { offOrigin: [], pageErrors: [], consoleErrors: [] });
    } finally {
      await report.context.close();
      await server.stop();
    }
  });

  test("before a graph arrives the centre says what Drovi answered: busy after the retries, its own text, "
    + "or, with no answer at all, not answering", async () => {
    const { db } = makeEmptyDb();
    const server = await startDashboard(db);
    // Busy at start-up, four times (the first ask and three more): busy, with Drovi's own text.
    const report = await openLinkPage(server, { clock: true, first: Array.from({ length: 4 }, () => busy({ retryAfter: 1 })) });
    const { page } = report;
    const setBudget = (budget) => page.evaluate((value) => window.__hq.graph.setSetting("budget", value), budget);
    try {
      await waitForGraphFailure(report, 4, `DROVI IS BUSY: ${BUSY_TEXT}`);
      let seen = await state(page);
      assert.equal(seen.link, "online");
      assert.equal(report.graphAsks(), 4);

      // Asked again in a while; a refusal with a text says the text, and is not asked again.
      report.answers.push({ status: 409, contentType: "application/json", body: JSON.stringify({ error: MODEL_TEXT }) });
      await page.clock.fastForward(31_000);
      await waitForGraphFailure(report, 5, `DROVI COULD NOT SEND THE GRAPH: ${MODEL_TEXT}`);
      await page.clock.fastForward(31_000);
      assert.equal(report.graphAsks(), 5);

      // Busy without a Retry-After or a text: asked again after the default wait, then busy.
      report.answers.push(...Array.from({ length: 4 }, () => busy({ text: null })));
      await setBudget(500);
      await waitForGraphFailure(report, 9, "DROVI IS BUSY. ASKING AGAIN SHORTLY.");

      // A failure without a text: its status.
      report.answers.push({ status: 500, contentType: "text/plain", body: "oops" });
      await setBudget(400);
      await waitForGraphFailure(report, 10, "DROVI COULD NOT SEND THE GRAPH (HTTP 500)");
      seen = await state(page);
      assert.equal(seen.link, "online");
      assert.ok(!seen.shown.includes(NOT_ANSWERING), seen.shown.join(" | "));
      assert.equal(seen.lost, 0);

      // No answer at all: not answering, and the link is lost (the page's time stands still from
      // here, so that no pulse finds Drovi meanwhile).
      await pauseClock(page);
      report.answers.push("refused");
      await setBudget(300);
      await waitForGraphFailure(report, 11, NOT_ANSWERING);
      seen = await state(page);
      assert.equal(seen.link, "lost");
      assert.equal(seen.lost, 1);

      // The pulse finds Drovi again: every document afresh, and this time the graph.
      await page.clock.fastForward(11_000);
      await page.waitForFunction(() => window.__hq.link().state === "online" && document.getElementById("centre").hidden
        && window.__hq.graph.state().nodes > 0, null, WAIT);
      assert.deepEqual(problems(report, { allowConsole: ALLOWED_CONSOLE }), { offOrigin: [], pageErrors: [], consoleErrors: [] });
    } finally {
      await report.context.close();
      await server.stop();
    }
  });
});
