// The page as a whole, on a wall with something in every panel (support.mjs's makeShowcaseDb)
// and on an empty one: an hour of refreshes, selections and rebuilds under Playwright's clock
// leaves the renderer's memory and the page's element count flat; every preset loads with no
// error on either database. With DROVI_WEB_SCREENSHOTS=1 it also writes the picture of each
// preset, docs/dashboard-<preset>.png.
//
// Written on the shell's contract only (window.__hq, its memory(), layout, gearbox and
// selection, the forced view, Playwright's clock), so it holds whatever the panels draw.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";

import {
  SCREENSHOTS, SOURCE_DIR, TIMEOUT_MS, VIEWPORT, answered, makeEmptyDb, makeShowcaseDb, openPage, pauseClock, problems,
  startDashboard,
} from "./support.mjs";

const NO_PROBLEMS = { offOrigin: [], pageErrors: [], consoleErrors: [] };
const PRESET_NAMES = ["main", "side", "stack", "desk", "analyst", "story", "graph", "globe"];

let showcase = null;

// The showcase database and a dashboard on it, made once for this file.
function showcaseDashboard() {
  showcase ??= (async () => {
    const fixture = makeShowcaseDb();
    return { ...fixture, server: await startDashboard(fixture.db) };
  })();
  return showcase;
}

// Counts the page's requests that have not ended yet; settled() resolves once none is open.
// (Counted, not kept: the event of a request's end need not carry the object its start did.)
function trackRequests(page) {
  let open = 0;
  const openUrls = new Map();
  let waiters = [];
  const ended = (request) => {
    open -= 1;
    const left = (openUrls.get(request.url()) ?? 0) - 1;
    if (left > 0) openUrls.set(request.url(), left);
    else openUrls.delete(request.url());
    if (open > 0) return;
    for (const wake of waiters) wake();
    waiters = [];
  };
  page.on("request", (request) => {
    open += 1;
    openUrls.set(request.url(), (openUrls.get(request.url()) ?? 0) + 1);
  });
  page.on("requestfinished", ended);
  page.on("requestfailed", ended);
  return {
    // Every request answered, and the page's handlers of the answers run (two tasks of its own
    // after the last answer: the body is read, then applied), again while handling an answer
    // asks for more (the Earth's layers after its outlines, say).
    async settled() {
      do {
        if (open > 0) {
          await new Promise((resolveIdle, reject) => {
            const limit = setTimeout(() => reject(new Error(`${open} requests still open (of those seen open: ${
              [...openUrls.keys()].join(", ")})`)), TIMEOUT_MS);
            waiters.push(() => { clearTimeout(limit); resolveIdle(); });
          });
        }
        await page.evaluate(async () => {
          for (let hop = 0; hop < 2; hop += 1) {
            await new Promise((resolveHop) => {
              const channel = new MessageChannel();
              channel.port1.onmessage = () => resolveHop();
              channel.port2.postMessage(0);
            });
          }
        });
      } while (open > 0);
    },
  };
}

// Opens the page under the clock and waits for its start-up: the first documents, the first
// pulse (after which the frame loop runs) and everything asked for with them. Then the clock
// stands still: the page draws a frame only when a case moves its time, so that what the case
// reads does not depend on how many frames this machine drew meanwhile (each one in software).
async function openWall(server, { path, viewport = VIEWPORT, init = null }) {
  const report = await openPage(server, { path, clock: true, context: { viewport }, init });
  const requests = trackRequests(report.page);
  await report.page.clock.runFor(500);
  await report.page.waitForFunction(() => window.__droviStarted === true, null, { timeout: TIMEOUT_MS, polling: 100 });
  await answered(report, "/api/pulse");
  await requests.settled();
  await pauseClock(report.page);
  await requests.settled();
  return { report, page: report.page, requests };
}

// A setting changed the way a person changes it: through the gearbox's button or swatch.
function gearboxChoice(page, label) {
  return page.evaluate((text) => {
    window.__hq.gearbox.open();
    const button = [...document.querySelectorAll("#gearbox button")].find((b) => b.textContent === text || b.title === text);
    if (!button) throw new Error(`the gearbox has no button "${text}"`);
    button.click();
    window.__hq.gearbox.close();
    return window.__hq.settings();
  }, label);
}

// Lets the preset just shown draw: the graph's layout settles in its own undrawn steps (when
// this build has the graph); then `seconds` of the page's clock pass in jumps, a frame each, and
// a short run of frames: the feature and the log have typed, the Earth and the waterfall have
// drawn. Returns the preset's name, the panels on screen and the tree's panels.
async function drawPreset(page, requests, { seconds, runMs }) {
  await page.evaluate(() => window.__hq.graph?.frames(600));
  for (let second = 0; second < seconds; second += 1) await page.clock.fastForward(1000);
  await page.clock.runFor(runMs);
  await requests.settled();
  await page.clock.runFor(50);
  return page.evaluate(() => ({ tree: window.__hq.layout.chosenName(), shown: window.__hq.layout.shown(),
                                leaves: window.__hq.layout.leaves(window.__hq.tree()) }));
}

// The labels of the graph and the Earth, the waterfall's channel names and its other marks as drawn: for each
// of the three panels on screen, the labels shown, every pair of them whose boxes overlap and every one that
// crosses the panel's edge. Run in the page. A graph label's box is its element's; the
// waterfall's names share one slant, so their boxes are compared in the frame turned with it
// (the rotated text's own rectangle), and their edges by the box the page draws them in.
function drawnLabels() {
  const out = {};
  const drawn = (node) => {
    const style = getComputedStyle(node);
    return node.getClientRects().length > 0 && style.visibility === "visible" && Number(style.opacity) > 0;
  };
  for (const [id, selector] of [["graph", ".graph-label"], ["waterfall", ".wf-label.name"], ["waterfall-marks", ".wf-label:not(.name)"],
    ["globe", ".earth-label"]]) {
    const slanted = id === "waterfall";
    const frame = document.getElementById(`panel-${id === "waterfall-marks" ? "waterfall" : id}`);
    if (!frame || frame.hidden) continue;
    const body = frame.querySelector(".body");
    const edge = body.getBoundingClientRect();
    const boxes = [...body.querySelectorAll(selector)].filter(drawn).map((node) => {
      const rect = node.getBoundingClientRect();
      if (!slanted) return { text: node.textContent, x: rect.left, y: rect.top, w: rect.width, h: rect.height, rect };
      const foot = node.parentElement.getBoundingClientRect();
      const matrix = new DOMMatrix(getComputedStyle(node).transform);
      const angle = Math.atan2(matrix.b, matrix.a);
      const cos = Math.cos(angle);
      const sin = Math.sin(angle);
      return { text: node.textContent, x: foot.left * cos + foot.top * sin, y: -foot.left * sin + foot.top * cos,
               w: node.offsetWidth, h: node.offsetHeight, rect };
    });
    const overlaps = [];
    boxes.forEach((a, i) => boxes.slice(i + 1).forEach((b) => {
      if (a.x < b.x + b.w - 0.5 && b.x < a.x + a.w - 0.5 && a.y < b.y + b.h - 0.5 && b.y < a.y + a.h - 0.5) overlaps.push([a.text, b.text]);
    }));
    const outside = boxes.filter(({ rect }) => rect.left < edge.left - 0.5 || rect.right > edge.right + 0.5
      || rect.top < edge.top - 0.5 || rect.bottom > edge.bottom + 0.5).map((box) => box.text);
    out[id] = { shown: boxes.length, overlaps, outside };
  }
  return out;
}

// What the panels' titles show, by problem: a panel's caption cut or gone, a forecast card whose
// title shows no line, a sphere's name cut, a featured event's title outside its box, a dial's
// number drawn over its needle's sweep. Run in the page.
function cutTitles() {
  const out = [];
  const seen = (node) => node.getClientRects().length > 0 && getComputedStyle(node).display !== "none";
  for (const frame of document.querySelectorAll(".panel:not([hidden])")) {
    // Cut only where it must be: after its sub-caption has gone and its letters have closed up
    // to touching.
    const caption = frame.querySelector(".cap b");
    if (caption && (caption.clientWidth === 0
        || (caption.scrollWidth > caption.clientWidth + 1 && !caption.parentElement.classList.contains("tighter")))) {
      out.push(`caption cut: ${caption.textContent}`);
    }
  }
  for (const card of document.querySelectorAll("#panel-forecasts:not([hidden]) .inst-card")) {
    if (!seen(card)) continue;
    const title = card.querySelector(".inst-title");
    const box = card.getBoundingClientRect();
    const line = title.getBoundingClientRect();
    if (line.height < 10 || line.top < box.top - 0.5 || line.top + 10 > box.bottom + 0.5) out.push(`card without its title: ${title.textContent}`);
    const dial = card.querySelector(".inst-dial");
    if (seen(dial)) {
      const hub = card.querySelector(".inst-hub").getBoundingClientRect();
      const number = card.querySelector(".inst-number").getBoundingClientRect();
      if (number.top < hub.top + hub.height / 2 - 0.5) out.push(`number over the dial: ${title.textContent}`);
    }
  }
  // A sphere's name is cut only once its bar has given way; a name on two lines keeps its row
  // inside the panel.
  const spheres = document.querySelector("#panel-tempo:not([hidden]) .body");
  for (const name of spheres ? spheres.querySelectorAll(".spheres-title") : []) {
    const bar = name.parentElement.querySelector(".spheres-track");
    if (seen(name) && name.scrollWidth > name.clientWidth + 1 && bar.getBoundingClientRect().width > 13) {
      out.push(`sphere name cut: ${name.textContent}`);
    }
    const row = name.parentElement.getBoundingClientRect();
    if (seen(name) && row.bottom > spheres.getBoundingClientRect().bottom + 0.5) out.push(`sphere row below its panel: ${name.textContent}`);
  }
  const feature = document.querySelector("#panel-feature:not([hidden]) .feature-box");
  const title = feature?.querySelector(".feature-title");
  if (title && seen(title)) {
    const box = feature.getBoundingClientRect();
    const rect = title.getBoundingClientRect();
    if (rect.top < box.top - 0.5 || rect.top + 12 > box.bottom + 0.5) out.push(`featured title outside its box: ${title.textContent}`);
  }
  return out;
}

// The words of the log (its rows and cards) and of the featured event that a line break cuts in
// two, and those of their boxes whose text runs out of them sideways. Run in the page.
function cutText() {
  const out = [];
  for (const node of document.querySelectorAll(".panel:not([hidden]) :is(.log-text, .log-card, .feature-box)")) {
    if (!node.getClientRects().length) continue;
    if (node.scrollWidth > node.clientWidth + 1) out.push(`runs out of ${node.className}: ${node.textContent.slice(0, 40)}`);
    const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
    for (let text = walker.nextNode(); text; text = walker.nextNode()) {
      for (const word of text.data.matchAll(/\S+/g)) {
        const range = document.createRange();
        range.setStart(text, word.index);
        range.setEnd(text, word.index + word[0].length);
        const lines = new Set([...range.getClientRects()].filter((rect) => rect.width > 0).map((rect) => Math.round(rect.top)));
        if (lines.size > 1) out.push(`cut: ${word[0]}`);
      }
    }
  }
  return out;
}

// The labels as the page's frames have fitted them. A document that arrives between two frames
// (its fetch is not on the page's clock) makes labels that the next frame fits, so the labels
// are read again after further frames, up to two seconds of the page's time, until they are
// apart. `enough(labels)` says whether the panels show what the case expects: a panel whose document
// has just been reloaded draws its labels some frames later, and on a loaded machine those
// frames may also wait for work the page does outside the paused clock, hence the short real
// pause between them.
async function fittedLabels(page, enough = () => true) {
  let labels = await page.evaluate(drawnLabels);
  for (let frame = 0; frame < 40 && !(labelsApart(labels) && enough(labels)); frame += 1) {
    await page.clock.runFor(50);
    if (frame >= 10) await new Promise((resolve) => setTimeout(resolve, 50));
    labels = await page.evaluate(drawnLabels);
  }
  return labels;
}

function labelsApart(labels) {
  return Object.values(labels).every(({ overlaps, outside }) => overlaps.length === 0 && outside.length === 0);
}

// No two labels of the graph, the Earth or the waterfall overlap and none crosses its panel's edge.
function assertLabelsApart(labels, where) {
  for (const [id, { overlaps, outside }] of Object.entries(labels)) {
    assert.deepEqual(overlaps, [], `${where}: ${id} labels overlap`);
    assert.deepEqual(outside, [], `${where}: ${id} labels cross the panel's edge`);
  }
}

// Run in the page before its scripts: keeps the source of every shader the page compiles, so
// that a case can read what a program was made of (WebGL forgets it once the program links).
function keepShaderSources() {
  const sources = new WeakMap();
  const attached = new WeakMap();
  for (const proto of [WebGLRenderingContext.prototype, WebGL2RenderingContext.prototype]) {
    const { shaderSource, attachShader } = proto;
    proto.shaderSource = function keep(shader, source) {
      sources.set(shader, source);
      return shaderSource.call(this, shader, source);
    };
    proto.attachShader = function keep(program, shader) {
      attached.set(program, [...(attached.get(program) ?? []), shader]);
      return attachShader.call(this, program, shader);
    };
  }
  window.__shaderSources = (program) => (attached.get(program) ?? []).map((shader) => sources.get(shader) ?? "");
}

// Every point cloud the 3D panels have drawn, with whether its fragment shader cuts the square
// sprite to a disc. Run in the page (opened with keepShaderSources).
function pointClouds() {
  const out = [];
  for (const [id, panel] of Object.entries(window.__hq.panels)) {
    const view = panel && panel.view;
    if (!view) continue;
    view.scene.traverse((object) => {
      if (!object.isPoints) return;
      const program = view.renderer.properties.get(object.material).currentProgram;
      if (!program) return; // never drawn
      const fragment = window.__shaderSources(program.program).find((source) => !/gl_Position\s*=/.test(source)) ?? "";
      out.push({ panel: id, material: object.material.type, round: /if\s*\(\s*\w+\s*>\s*1\.0\s*\)\s*discard/.test(fragment) });
    });
  }
  return out;
}

// What a panel with nothing to show says on the program's first-run database, by panel.
const EMPTY_LINES = {
  feature: "No events yet: drovi-cli ingest brings the first.",
  forces: "No patterns or human drivers in play yet: they gather as drovi-cli ingest brings the news.",
  waterfall: "No forecasts yet: drovi-cli forecast all gives the open questions their first.",
};

const MEMORY_KEYS = ["views", "geometries", "textures", "programs", "labels", "elements"];

// What may differ between the largest counts of two windows of the hour when nothing leaks.
// Every schedule repeats with a period dividing 2,400 s (the pulse every 20 s step, forecasts
// and forces 60 s, recent and geo 120 s, graph and waterfall 300 s, the selection below 300 s,
// the featured event every second step, 40 s, over the wall's 20 recent events: 800 s), and
// the two windows lie 2,400 s apart, so they see the same states at the same moments. What is
// left is not periodic: a log row growing in with its typing cursor, the crawl refilled at the
// end of a pass, a label or hover card of the Earth's drifting camera: a few elements, never a
// GPU resource. A leak grows with the refreshes between the windows' starts: 120 pulses, 40
// forecast and force reads, 20 recent and geo refreshes, 8 graph rebuilds and waterfall
// reloads, 16 selections: one element or one GPU resource a time for any of them is more than
// this slack.
const SLACK = { views: 0, geometries: 0, textures: 0, programs: 0, labels: 0, elements: 6 };

describe("the page as a whole", { timeout: 30 * 60_000 }, () => {
  test("an hour of refreshes, selections and rebuilds under the clock leaves memory and the page flat", async () => {
    const { server, ids } = await showcaseDashboard();
    // The side preset shows all eight panels; a forced view keeps it from rearranging, so that
    // every panel stays on screen and draws all hour.
    const { report, page, requests } = await openWall(server, { path: "/?view=side" });
    try {
      // Every step of the hour is one jump of the clock, which draws one frame: 20 s, so that
      // every moment below (the samples every 100 s, the selections, the setting changes) is the
      // end of a jump, and no jump is as long as a schedule the case counts (recent and geo
      // every 120 s, the graph every 300 s).
      const STEP_S = 20;
      const HOUR_S = 3600;
      // Two selections every five minutes: one (at 40 s of each five minutes) cleared by hand
      // after 80 s, the other (at 160 s) left to end by itself after its 120 s; the samples at
      // 0, 100 and 200 s of each five minutes see none, the first and the second. Four targets,
      // so that every ten minutes select the same ones in the same order.
      const targets = [ids.events[0], ids.places["Strait of Hormuz"], ids.patterns[0], ids.drivers[0]];
      let selections = 0;
      // Setting changes: in the warm-up (so the gearbox has been built before the first window)
      // and again mid-hour, each undone before the last window.
      const changes = new Map([
        [200, "Activity · 48 h"], [320, "amber"], [440, "Forecasts · 30 d"], [500, "cyan"],
        [1500, "Activity · 48 h"], [1620, "violet"], [1860, "Forecasts · 30 d"], [1980, "cyan"],
        [2100, "300"], [2220, "600"],
      ]);
      const samples = [];
      const started = Date.now();
      for (let t = STEP_S; t <= HOUR_S; t += STEP_S) {
        // One jump of the clock: every timer due fires once (the pulse every step, the other
        // schedules when their time comes) and one frame is drawn. Then every answer is applied
        // before anything else happens, so that each frame draws the same state however slowly
        // this machine answers (on a busy one an answer could otherwise come a jump later).
        await page.clock.fastForward(STEP_S * 1000);
        await requests.settled();
        const phase = t % 300;
        if (phase === 40 || phase === 160) {
          const id = targets[selections % targets.length];
          selections += 1;
          await page.evaluate((node) => window.__hq.select(node), id);
          const chosen = await page.evaluate(() => window.__hq.selection()?.node?.id ?? null);
          assert.equal(String(chosen), String(id), `selection ${selections} at ${t} s`);
        }
        if (phase === 120) await page.evaluate(() => window.__hq.clearSelection());
        if (phase === 120 || phase === 20) {
          // Cleared by hand at 120; the other ended by its own 120 s at 280.
          const left = await page.evaluate(() => window.__hq.selection());
          assert.equal(left, null, `a selection is still shown at ${t} s`);
        }
        if (changes.has(t)) {
          await gearboxChoice(page, changes.get(t));
          await requests.settled();
        }
        if (t % 100 === 0) {
          // A few frames in a row (animation, labels, fades), then the counts once every
          // answer has been applied.
          await page.clock.runFor(50);
          await requests.settled();
          samples.push({ t, ...(await page.evaluate(() => {
            const memory = window.__hq.memory();
            return { ...memory.total, elements: memory.elements, selected: window.__hq.selection() !== null };
          })) });
        }
      }
      const wallSeconds = (Date.now() - started) / 1000;

      // The hour was what it claims: the schedules ran, the settings came back to where they were.
      const count = (path) => report.answered.filter((answer) => answer.path === path).length;
      assert.ok(count("/api/pulse") >= HOUR_S / STEP_S, `only ${count("/api/pulse")} pulses`);
      assert.ok(count("/api/geo") >= 30, `only ${count("/api/geo")} geo documents`);
      assert.ok(count("/api/graph") >= 14, `only ${count("/api/graph")} graph documents`);
      assert.ok(count("/api/activity") >= 2, "the waterfall never showed activity");
      assert.ok(count("/api/links") >= 24, `only ${count("/api/links")} selections`);
      const settings = await page.evaluate(() => window.__hq.settings());
      assert.deepEqual([settings.waterfall, settings.accent, settings.budget], ["forecasts", "cyan", 600]);
      assert.ok(samples.some((s) => s.selected) && samples.some((s) => !s.selected));

      // Flat: the largest counts of the last ten minutes against those of minutes 10 to 20.
      const largest = (from, to) => Object.fromEntries(MEMORY_KEYS.map((key) => [key,
        Math.max(...samples.filter((s) => s.t >= from && s.t < to).map((s) => s[key]))]));
      const early = largest(600, 1200);
      const late = largest(3000, 3600);
      assert.ok(MEMORY_KEYS.every((key) => Number.isFinite(early[key]) && Number.isFinite(late[key])),
        `the page reports no counts: ${JSON.stringify(samples.slice(0, 3))}`);
      const grown = Object.fromEntries(MEMORY_KEYS.filter((key) => late[key] - early[key] > SLACK[key])
        .map((key) => [key, [early[key], late[key]]]));
      assert.deepEqual(grown, {}, `grew over the hour (minutes 10-20 → 50-60): ${JSON.stringify(grown)}; ` +
        `every sample: ${JSON.stringify(samples.map((s) => [s.t, ...MEMORY_KEYS.map((key) => s[key])]))}`);
      assert.ok(early.views >= 1 && early.elements > 100, JSON.stringify(early));
      assert.deepEqual(problems(report), NO_PROBLEMS);
      console.log(`# the hour took ${wallSeconds.toFixed(1)} s of wall time; counts ${JSON.stringify(late)}`);
    } finally {
      await report.context.close();
    }
  });

  // Each preset on the showcase wall: the panels it shows get their documents, draw, and report
  // no error. The checks choose every preset in turn on one page, as a person would (one load:
  // software WebGL compiles the shaders of a page once, the most of a load); with
  // DROVI_WEB_SCREENSHOTS=1 each preset is instead a forced view on a page of its own, at the
  // size the README shows, and its picture goes under docs/.
  test(`every preset on a wall with news in every panel${SCREENSHOTS ? ", pictured under docs/" : ""}`, async () => {
    const { server } = await showcaseDashboard();
    if (!SCREENSHOTS) {
      const { report, page, requests } = await openWall(server, { path: "/", init: keepShaderSources });
      try {
        for (const preset of PRESET_NAMES) {
          await page.evaluate((name) => window.__hq.gearbox.choose(name), preset);
          const { tree, shown, leaves } = await drawPreset(page, requests, { seconds: 6, runMs: 50 });
          assert.equal(tree, preset);
          // Every panel of the preset is on screen.
          assert.deepEqual([...shown].sort(), [...leaves].sort(), preset);
          assertLabelsApart(await fittedLabels(page), preset);
          assert.deepEqual(problems(report), NO_PROBLEMS, preset);
        }
        // Every point cloud drawn (the graph's nodes and dust, the Earth's dust and events) is made
        // of soft round dots, not squares.
        const clouds = await page.evaluate(pointClouds);
        assert.ok(clouds.filter((cloud) => cloud.material === "PointsMaterial").length >= 2, JSON.stringify(clouds));
        assert.deepEqual(clouds.filter((cloud) => !cloud.round), [], JSON.stringify(clouds));
        await page.evaluate(() => window.__hq.graph.setSetting("evolve", false));
        for (const viewport of [{ width: 1920, height: 1080 }, { width: 1280, height: 800 }]) {
          await page.setViewportSize(viewport);
          // Every preset on a laptop's screen and a large one: the titles show (cut with "…"
          // only where they must be), the labels are apart and inside, the dials' numbers clear
          // of their needles.
          for (const preset of PRESET_NAMES) {
            await page.evaluate((name) => window.__hq.gearbox.choose(name), preset);
            await drawPreset(page, requests, { seconds: 2, runMs: 50 });
            const where = `${preset} at ${viewport.width}×${viewport.height}`;
            assertLabelsApart(await fittedLabels(page), where);
            assert.deepEqual(await page.evaluate(cutTitles), [], where);
          }
          // On the screens of a wall, through graph rebuilds and waterfall reloads (each 300 s):
          // the labels give way to one another and stay inside their panels, and enough of them show.
          for (const preset of ["main", "side"]) {
            await page.evaluate((name) => window.__hq.gearbox.choose(name), preset);
            const builds = await page.evaluate(() => window.__hq.waterfall.state().builds);
            const graphs = report.answered.filter((answer) => answer.path === "/api/graph").length;
            for (let round = 1; round <= 2; round += 1) {
              await page.clock.fastForward(300_000);
              await requests.settled();
              await page.clock.runFor(50);
              const where = `${preset} at ${viewport.width}×${viewport.height}, rebuild ${round}`;
              const enough = (drawn) => drawn.graph.shown >= 2 && drawn.waterfall.shown >= 3;
              const labels = await fittedLabels(page, enough);
              assertLabelsApart(labels, where);
              assert.ok(enough(labels), `${where}: ${JSON.stringify(labels)}`);
              // Text wraps at word boundaries and stays inside its box.
              assert.deepEqual(await page.evaluate(cutText), [], where);
            }
            assert.ok(await page.evaluate(() => window.__hq.waterfall.state().builds) >= builds + 2, `${preset}: no reloads`);
            assert.ok(report.answered.filter((answer) => answer.path === "/api/graph").length >= graphs + 2, `${preset}: no rebuilds`);
          }
        }
        assert.deepEqual(problems(report), NO_PROBLEMS);
      } finally {
        await report.context.close();
      }
      return;
    }
    const folder = join(SOURCE_DIR, "docs");
    mkdirSync(folder, { recursive: true });
    for (const preset of PRESET_NAMES) {
      const { report, page, requests } = await openWall(server, { path: `/?view=${preset}`,
                                                                   viewport: { width: 1280, height: 720 } });
      try {
        const { tree, shown, leaves } = await drawPreset(page, requests, { seconds: 24, runMs: 300 });
        assert.equal(tree, preset);
        assert.deepEqual([...shown].sort(), [...leaves].sort(), preset);
        // The browser's own capture: Playwright's screenshot waits for an animation frame,
        // which the stepped clock holds back.
        const session = await report.context.newCDPSession(page);
        const { data } = await session.send("Page.captureScreenshot", { format: "png" });
        writeFileSync(join(folder, `dashboard-${preset}.png`), Buffer.from(data, "base64"));
        assert.deepEqual(problems(report), NO_PROBLEMS, preset);
      } finally {
        await report.context.close();
      }
    }
  });

  // One page on the program's first-run database, every preset chosen in turn as a person
  // would (one load: software WebGL compiles the shaders of a page once, the most of a load).
  // The panels with nothing to show say so, each in its one line; not one request fails (no
  // map layer has arrived, and none is asked for).
  test("every preset on an empty database shows with no error, and says what fills its empty panels", async () => {
    const { db } = makeEmptyDb();
    const server = await startDashboard(db);
    const { report, page, requests } = await openWall(server, { path: "/" });
    try {
      assert.equal(await page.evaluate(() => document.getElementById("centre").hidden), true);
      for (const preset of PRESET_NAMES) {
        await page.evaluate((name) => window.__hq.gearbox.choose(name), preset);
        for (let second = 0; second < 4; second += 1) await page.clock.fastForward(1000);
        await page.clock.runFor(50);
        await requests.settled();
        const { tree, shown, leaves } = await page.evaluate(() => ({ tree: window.__hq.layout.chosenName(),
          shown: window.__hq.layout.shown(), leaves: window.__hq.layout.leaves(window.__hq.tree()) }));
        assert.equal(tree, preset);
        assert.deepEqual([...shown].sort(), [...leaves].sort(), preset);
        const lines = await page.evaluate((ids) => Object.fromEntries(ids.map((id) => {
          const frame = document.getElementById(`panel-${id}`);
          const line = frame.hidden ? null : frame.querySelector(".body > .panel-empty");
          return [id, line && line.getClientRects().length ? line.textContent : null];
        })), Object.keys(EMPTY_LINES));
        assert.deepEqual(lines, Object.fromEntries(Object.entries(EMPTY_LINES)
          .map(([id, text]) => [id, leaves.includes(id) ? text : null])), preset);
        assert.deepEqual(problems(report), NO_PROBLEMS, preset);
      }
      assert.deepEqual(report.answered.filter((answer) => answer.status >= 400), []);
    } finally {
      await report.context.close();
      await server.stop();
    }
  });
});
