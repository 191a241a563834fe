// The page as a whole on a wall with something in every panel (support.mjs's makeShowcaseDb): an
// hour of refreshes, selections and rebuilds under Playwright's clock leaves the renderer's memory
// and the page's element count flat. The other tests of the page as a whole are whole-presets and
// whole-empty: each file is a process and a CTest test of its own, so that they run side by side.
//
// Written on the shell's contract only (window.__hq, its memory(), layout, gearbox and
// selection, the forced view, Playwright's clock), so it holds whatever the panels draw.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { problems } from "./support.mjs";
import { NO_PROBLEMS, gearboxChoice, openWall, showcaseDashboard } from "./wall.mjs";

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
});
