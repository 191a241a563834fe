// The page as a whole on a wall with something in every panel (support.mjs's makeShowcaseDb):
// every preset loads with no error, and at a laptop's and a large screen's size shows its labels
// apart and its titles and words whole. With DROVI_WEB_SCREENSHOTS=1 it also writes the picture
// of each preset, docs/dashboard-<preset>.png.
//
// Written on the shell's contract only (window.__hq, its memory(), layout, gearbox and
// selection, the forced view, Playwright's clock), so it holds whatever the panels draw.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";

import { SCREENSHOTS, SOURCE_DIR, problems } from "./support.mjs";
import {
  NO_PROBLEMS, PRESET_NAMES, assertLabelsApart, cutText, cutTitles, drawPreset, fittedLabels, keepShaderSources, openWall,
  pointClouds, showcaseDashboard,
} from "./wall.mjs";

describe("the page as a whole", { timeout: 30 * 60_000 }, () => {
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
          // The graph's camera stands still for these: its layout and flying route are random, and
          // a flying camera can look for many seconds at a part whose labelled nodes all lie
          // outside a narrow panel (seen in two of about 170 rebuilds); a still camera sees the
          // whole graph.
          await page.evaluate(() => window.__hq.graph.setSetting("camera", "still"));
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
          await page.evaluate(() => window.__hq.graph.setSetting("camera", "fly"));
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
});
