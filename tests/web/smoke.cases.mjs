// The page as a whole in a real browser: it starts, draws with WebGL, reports no error, keeps
// every request on its origin, and the libraries it loads are served whole from the table.
// With DROVI_WEB_SCREENSHOTS=1 it also writes docs/dashboard-graph.png (the graph preset).
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";

import { SCREENSHOTS, SOURCE_DIR, TIMEOUT_MS, answered, browser, openPage, problems, sharedDashboard } from "./support.mjs";

// Counts the WebGL contexts the page's scripts make (run before them).
function countWebGLContexts() {
  window.__webglContexts = [];
  const original = HTMLCanvasElement.prototype.getContext;
  HTMLCanvasElement.prototype.getContext = function getContext(type, ...rest) {
    const context = original.call(this, type, ...rest);
    if (context && String(type).startsWith("webgl")) window.__webglContexts.push(String(type));
    return context;
  };
}

// Waits until the page's module has started and its graph request has been answered.
async function waitForStart(report) {
  await report.page.waitForFunction(() => window.__droviStarted === true, null, { timeout: TIMEOUT_MS });
  const graph = await answered(report, "/api/graph");
  assert.equal(graph.status, 200);
}

describe("the dashboard page", { timeout: 10 * 60_000 }, () => {
  test("the browser offers WebGL 2 drawn in software", async () => {
    const context = await (await browser()).newContext();
    try {
      const page = await context.newPage();
      const version = await page.evaluate(() => document.createElement("canvas").getContext("webgl2")?.getParameter(0x1f02));
      assert.match(String(version), /^WebGL 2\.0/);
    } finally {
      await context.close();
    }
  });

  test("starts with a WebGL context, no error and no request off its origin", async () => {
    const { server } = await sharedDashboard();
    const report = await openPage(server, { init: countWebGLContexts });
    try {
      await waitForStart(report);
      const contexts = await report.page.evaluate(() => window.__webglContexts);
      assert.ok(contexts.length > 0, "the page made no WebGL context");
      const three = await answered(report, "/vendor/three/build/three.module.js");
      assert.equal(three.status, 200);
      assert.deepEqual(problems(report), { offOrigin: [], pageErrors: [], consoleErrors: [] });
    } finally {
      await report.context.close();
    }
  });

  test("loads every library through its import map and the country outlines, whole", async () => {
    const { server } = await sharedDashboard();
    const report = await openPage(server);
    try {
      const loaded = await report.page.evaluate(async () => {
        const three = await import("three");
        const addons = await Promise.all([
          "postprocessing/EffectComposer.js", "postprocessing/RenderPass.js", "postprocessing/UnrealBloomPass.js",
          "postprocessing/OutputPass.js", "renderers/CSS2DRenderer.js", "controls/OrbitControls.js",
        ].map((file) => import(`three/addons/${file}`)));
        const topojson = await import("topojson-client");
        const atlas = await (await fetch("/vendor/world-atlas/countries-50m.json")).json();
        const countries = topojson.feature(atlas, atlas.objects.countries).features.length;
        const licences = await Promise.all(["three", "topojson-client", "world-atlas"].map(async (name) => {
          const answer = await fetch(`/vendor/${name}/LICENSE`);
          return [answer.status, answer.headers.get("content-type"), (await answer.text()).length > 100];
        }));
        return {
          revision: three.REVISION,
          addons: addons.map((module) => Object.keys(module).sort().join(",")),
          countries,
          licences,
        };
      });
      assert.equal(loaded.revision, "160");
      assert.deepEqual(loaded.addons, ["EffectComposer", "RenderPass", "UnrealBloomPass", "OutputPass",
                                       "CSS2DObject,CSS2DRenderer", "OrbitControls"]);
      assert.ok(loaded.countries > 200, `only ${loaded.countries} countries`);
      for (const licence of loaded.licences) assert.deepEqual(licence, [200, "text/plain; charset=utf-8", true]);
      assert.deepEqual(report.offOrigin, []);
    } finally {
      await report.context.close();
    }
  });

  test("takes the picture of the graph preset for the README", {
    skip: !SCREENSHOTS && "set DROVI_WEB_SCREENSHOTS=1 to write docs/dashboard-graph.png",
  }, async () => {
    const { server } = await sharedDashboard();
    // A fixed clock: the picture does not depend on how fast this machine draws.
    const report = await openPage(server, {
      path: "/?view=graph",
      clock: new Date("2026-12-15T09:00:00Z"),
      context: { viewport: { width: 1280, height: 720 } },
    });
    try {
      const { page } = report;
      await page.clock.runFor(1_000);
      await waitForStart(report);
      // The frame loop starts once the first pulse has been answered. The layout settles over
      // ten seconds of the graph's own steps, undrawn (every frame drawn in software costs the
      // GPU process a good part of a second), then a few frames of the page's clock are drawn.
      await answered(report, "/api/pulse");
      await page.evaluate(() => window.__hq?.graph?.frames(600));
      await page.clock.runFor(300);
      const folder = join(SOURCE_DIR, "docs");
      mkdirSync(folder, { recursive: true });
      // A screenshot waits for an animation frame, which the stepped clock holds back.
      await page.clock.resume();
      await page.screenshot({ path: join(folder, "dashboard-graph.png") });
      assert.deepEqual(problems(report), { offOrigin: [], pageErrors: [], consoleErrors: [] });
    } finally {
      await report.context.close();
    }
  });
});
