// The page as a whole on the program's first-run database: every preset loads with no error, and
// the panels with nothing to show say what fills them.
//
// Written on the shell's contract only (window.__hq, its memory(), layout, gearbox and
// selection, the forced view, Playwright's clock), so it holds whatever the panels draw.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { makeEmptyDb, problems, startDashboard } from "./support.mjs";
import { NO_PROBLEMS, PRESET_NAMES, openWall } from "./wall.mjs";

// What a panel with nothing to show says on the program's first-run database, by panel.
const EMPTY_LINES = {
  feature: "No events yet: drovi-cli ingest brings the first.",
  forces: "No patterns or human drivers in play yet: they gather as drovi-cli ingest brings the news.",
  waterfall: "No forecasts yet: drovi-cli forecast all gives the open questions their first.",
};

describe("the page as a whole", { timeout: 30 * 60_000 }, () => {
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
