// The graph view in a real browser: what it draws from the fixture dashboard's graph document,
// that titles stay text, and, through window.__hq.graph with documents made here, its edge
// cases: an empty graph, one or two nodes, rebuilds that keep positions and flash only new
// nodes, a selection that brings its neighbours in, label and link settings, and rebuilds that
// free what they replace.
//
// The page's clock stands still once the first graph is in, so the page's own frame loop and
// timers never run beside the cases (nor draw all eight panels in software meanwhile); frames
// are stepped with __hq.graph.frames (fixed steps of 1/60 s) and drawn with __hq.graph.render.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { SCRIPT_TITLE, TIMEOUT_MS, answered, openPage, pauseClock, problems, sharedDashboard } from "./support.mjs";

// Waits for the page to start and its graph view to hold the first graph document.
async function openGraphPage() {
  const { server, ids } = await sharedDashboard();
  const report = await openPage(server, { clock: true });
  // Polled by interval rather than by animation frame: software WebGL draws frames slowly.
  const wait = { timeout: TIMEOUT_MS, polling: 100 };
  await report.page.waitForFunction(() => window.__droviStarted === true, null, wait);
  const graph = await answered(report, "/api/graph");
  assert.equal(graph.status, 200);
  await report.page.waitForFunction(() => window.__hq.graph && window.__hq.documents.graph
    && window.__hq.graph.state().nodes === window.__hq.documents.graph.nodes.length, null, wait);
  return { report, ids };
}

// Helpers the cases use inside the page: small nodes, distances, and the lit pixels of the canvas.
const PAGE_HELPERS = `
window.__gt = {
  node: (id, k, s = "", w = 0.5, extra = {}) => ({ id, k, s, t: "Node " + id, d: "conflict", w, c: 0, ...extra }),
  // Distance between two positions.
  far: (p, q) => Math.hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]),
  // Pixels of the graph's canvas that are not the near-black background, read right after a
  // render (the drawing buffer is still whole within the same task).
  lit: () => {
    const g = window.__hq.graph;
    g.render();
    const source = g.panel.view.renderer.domElement;
    const copy = document.createElement("canvas");
    copy.width = source.width;
    copy.height = source.height;
    const context = copy.getContext("2d");
    context.drawImage(source, 0, 0);
    const data = context.getImageData(0, 0, copy.width, copy.height).data;
    let lit = 0;
    for (let i = 0; i < data.length; i += 4) if (data[i] + data[i + 1] + data[i + 2] > 90) lit += 1;
    return lit;
  },
};`;

// One page for every case: first those on the fixture dashboard's own graph, then those that
// replace it with documents of their own.
describe("the graph view", { timeout: 10 * 60_000 }, () => {
  let page;
  let report;
  let ids;

  before(async () => {
    ({ report, ids } = await openGraphPage());
    page = report.page;
    await pauseClock(page);
    await page.evaluate(PAGE_HELPERS);
  });

  after(async () => {
    await report?.context.close();
  });

  describe("on the fixture dashboard", () => {

    test("reads the document's counts in its sub-caption and draws it", async () => {
      const seen = await page.evaluate(async () => {
        const own = await (await fetch("/api/graph?budget=600", { cache: "no-store" })).json();
        const doc = window.__hq.documents.graph;
        const state = window.__hq.graph.panel.state();
        window.__hq.graph.frames(120);
        return {
          sub: document.querySelector("#panel-graph .cap span").textContent,
          received: [doc.nodes.length, doc.edges.length],
          served: [own.nodes.length, own.edges.length],
          drawn: [state.nodes, state.links],
          lit: window.__gt.lit(),
        };
      });
      assert.ok(seen.received[0] > 0, "the fixture graph document has no nodes");
      assert.deepEqual(seen.served, seen.received);
      assert.deepEqual(seen.drawn, seen.received);
      assert.equal(seen.sub, `${seen.received[0]} NODES · ${seen.received[1]} LINKS`);
      assert.ok(seen.lit > 200, `the graph's canvas is blank (${seen.lit} lit pixels)`);
    });

    test("shows a node titled with markup as text and runs nothing", async () => {
      const seen = await page.evaluate((id) => {
        const g = window.__hq.graph;
        const featured = g.feature(id);
        g.frames(1);
        g.render();
        const focus = document.querySelector(".graph-focus");
        const labels = [...document.querySelectorAll(".graph-label")];
        return {
          featured,
          focus: focus.querySelector(".graph-label-title").textContent,
          labelsMarkup: labels.filter((label) => label.querySelector("script, img")).length,
          pwned: window.__pwned ?? null,
        };
      }, ids.scriptNode);
      assert.equal(seen.featured, true);
      assert.equal(seen.focus, SCRIPT_TITLE);
      assert.equal(seen.labelsMarkup, 0);
      assert.equal(seen.pwned, null);
      assert.deepEqual(problems(report), { offOrigin: [], pageErrors: [], consoleErrors: [] });
    });

    test("shows a selection made on the page, and lets it go", async () => {
      const id = ids.events[0];
      await page.evaluate((node) => window.__hq.select(node), id);
      await page.waitForFunction((node) => window.__hq.graph.state().selected === String(node), id,
        { timeout: TIMEOUT_MS, polling: 100 });
      const seen = await page.evaluate(() => {
        const links = window.__hq.selection().links.map((link) => String(link.id)).sort();
        const state = window.__hq.graph.state();
        window.__hq.clearSelection();
        const cleared = window.__hq.graph.state();
        return { links, shown: state.selectedLinks.map((link) => link.id).sort(), opacity: state.linkOpacity,
                 after: [cleared.selected, cleared.linkOpacity] };
      });
      assert.ok(seen.links.length > 0);
      assert.deepEqual(seen.shown, seen.links);
      assert.equal(seen.opacity, 0.14);
      assert.deepEqual(seen.after, [null, 0.42]);
    });

    // With the page's clock paused nothing moves between finding a node on screen and clicking
    // it: a click on an event opens it (and selects it), one on empty space clears the selection.
    test("a click on a node opens it; a click on empty space clears the selection", async () => {
      try {
        const spot = await page.evaluate((events) => {
          const g = window.__hq.graph;
          g.setSetting("camera", "still");
          g.frames(600);
          g.render();
          // An event drawn on the canvas with no label over it.
          const canvas = g.panel.view.renderer.domElement;
          const id = events.find((event) => {
            const p = g.screen(event);
            return p && document.elementFromPoint(p.x, p.y) === canvas;
          });
          const target = id === undefined ? null : { ...g.screen(id), id };
          // A spot of the canvas, under no label, at least 40 pixels from every node.
          const rect = canvas.getBoundingClientRect();
          const points = Object.keys(g.state().positions).map((key) => g.screen(key)).filter(Boolean);
          let empty = null;
          for (let y = rect.top + 20; y < rect.bottom - 20 && !empty; y += 20) {
            for (let x = rect.left + 20; x < rect.right - 20 && !empty; x += 20) {
              if (document.elementFromPoint(x, y) === canvas && points.every((p) => Math.hypot(p.x - x, p.y - y) > 40)) {
                empty = { x, y };
              }
            }
          }
          return { target, empty };
        }, ids.events);
        const id = spot.target?.id;
        assert.ok(spot.target && spot.empty, JSON.stringify(spot));
        await page.mouse.move(spot.target.x, spot.target.y);
        assert.equal(await page.evaluate(() => window.__hq.graph.panel.view.renderer.domElement.style.cursor), "pointer");
        await page.mouse.click(spot.target.x, spot.target.y);
        await page.waitForFunction((node) => window.__hq.graph.state().selected === String(node), id,
          { timeout: TIMEOUT_MS, polling: 50 });
        await page.mouse.click(spot.empty.x, spot.empty.y);
        assert.equal(await page.evaluate(() => window.__hq.graph.state().selected), null);
        assert.equal(await page.evaluate(() => window.__hq.selection()), null);
      } finally {
        await page.evaluate(() => window.__hq.graph.setSetting("camera", "fly"));
      }
    });
  });

  describe("through window.__hq with its own documents", () => {

    test("an empty graph, one node and two nodes", async () => {
      const seen = await page.evaluate(() => {
        const { node } = window.__gt;
        const g = window.__hq.graph;
        const cases = {
          empty: { nodes: [], edges: [] },
          one: { nodes: [node(1, "event", "current", 0.8)], edges: [] },
          two: { nodes: [node(1, "event", "current", 0.8), node(2, "entity", "", 0.3)],
                 edges: [{ a: 1, b: 2, r: "involves", w: 0.6 }] },
        };
        const out = {};
        for (const [name, doc] of Object.entries(cases)) {
          const built = g.rebuild(doc);
          const later = g.frames(400);
          g.render();
          out[name] = {
            counts: [built.nodes, built.links],
            sub: document.querySelector("#panel-graph .cap span").textContent,
            route: built.route,
            camera: later.camera.every(Number.isFinite),
            points: later.nodes ? Object.values(later.positions).flat().every(Number.isFinite) : true,
          };
        }
        return out;
      });
      assert.deepEqual(seen.empty, { counts: [0, 0], sub: "0 NODES · 0 LINKS", route: [], camera: true, points: true });
      assert.deepEqual(seen.one, { counts: [1, 0], sub: "1 NODES · 0 LINKS", route: ["1", "1", "1"], camera: true, points: true });
      assert.deepEqual(seen.two.counts, [2, 1]);
      assert.equal(seen.two.sub, "2 NODES · 1 LINKS");
      assert.equal(seen.two.route.length, 3, `route ${seen.two.route}`);
      assert.ok(seen.two.route.every((id) => id === "1" || id === "2"));
      assert.ok(seen.two.camera && seen.two.points);
    });

    test("the focus label names the node's kind, weight and number of links", async () => {
      const seen = await page.evaluate(() => {
        const { node } = window.__gt;
        const g = window.__hq.graph;
        g.rebuild({
          nodes: [node(1, "event", "current", 0.8, { d: "energy" }), node(2, "event", "current", 0.5, { d: "" }),
                  node(3, "event", "historical", 0.25, { y: 1914 }), node(4, "event", "historical", 0.2),
                  node(5, "entity", "", 0.333), node(6, "pattern", "", 1.2)],
          edges: [{ a: 1, b: 5, r: "involves", w: 0.5 }, { a: 6, b: 1, r: "expresses", w: 0.9 }, { a: 6, b: 2, r: "expresses", w: 0.4 }],
        });
        const lines = {};
        for (const id of [1, 2, 3, 4, 5, 6]) {
          g.feature(id);
          lines[id] = document.querySelector(".graph-focus .graph-label-line").textContent;
        }
        return lines;
      });
      assert.deepEqual(seen, {
        1: "ENERGY · WEIGHT 0.80 · 2 LINKS",
        2: "EVENT · WEIGHT 0.50 · 1 LINKS",
        3: "HISTORY 1914 · WEIGHT 0.25 · 0 LINKS",
        4: "HISTORY  · WEIGHT 0.20 · 0 LINKS",
        5: "ENTITY · WEIGHT 0.33 · 1 LINKS",
        6: "PATTERN · WEIGHT 1.20 · 2 LINKS",
      });
    });

    test("a rebuild keeps every surviving node where it was and flashes only new ones", async () => {
      const seen = await page.evaluate(() => {
        const { node } = window.__gt;
        const g = window.__hq.graph;
        const base = [node(1, "event", "current", 0.9), node(2, "entity", "", 0.4), node(3, "pattern", "", 0.3),
                      node(4, "event", "historical", 0.2, { y: 1914 }), node(5, "factor", "", 0.5)];
        const edges = [{ a: 1, b: 2, r: "involves", w: 0.8 }, { a: 3, b: 5, r: "drives", w: 0.4 }];
        g.rebuild({ nodes: [], edges: [] });
        const first = g.rebuild({ nodes: base, edges });
        const settled = g.frames(330);
        // Node 3 leaves; 6 and 7 come in, one with a link to a survivor.
        const next = g.rebuild({
          nodes: [...base.filter((n) => n.id !== 3), node(6, "event", "current", 0.7), node(7, "entity", "", 0.2)],
          edges: [edges[0], { a: 6, b: 1, r: "related", w: 0.5 }, { a: 3, b: 5, r: "drives", w: 0.4 }],
        });
        const resumed = g.frames(60);
        return { first, settled, next, resumed };
      });
      // The page built its own graph before (then an empty one), so every node here is new.
      assert.ok(Object.values(seen.first.flashes).every((f) => f === 1));
      assert.equal(seen.settled.step, 320);
      for (const id of ["1", "2", "4", "5"]) {
        assert.deepEqual(seen.next.positions[id], seen.settled.positions[id], `node ${id} moved`);
        assert.equal(seen.next.flashes[id], seen.settled.flashes[id], `node ${id} flashed`);
        assert.ok(seen.next.flashes[id] < 1);
      }
      assert.equal(seen.next.flashes["6"], 1);
      assert.equal(seen.next.flashes["7"], 1);
      assert.equal(seen.next.positions["3"], undefined);
      assert.equal(seen.next.links, 2, "a link to a node no longer present is dropped");
      assert.equal(seen.next.step, 260);
      assert.equal(seen.resumed.step, 320);
    });

    test("a selection brings its neighbours in beside the node and draws them closer", async () => {
      const seen = await page.evaluate(() => {
        const { node, far } = window.__gt;
        const g = window.__hq.graph;
        g.rebuild({ nodes: [node(1, "event", "current", 0.9), node(2, "entity", "", 0.4), node(3, "pattern", "", 0.3)],
                    edges: [{ a: 1, b: 2, r: "involves", w: 0.8 }] });
        g.frames(330);
        const links = {
          node: { id: 1, k: "event", s: "current", t: "Node 1", d: "conflict", w: 0.9 },
          links: [
            { id: 2, k: "entity", s: "", t: "Node 2", d: "", w: 0.4, lw: 0.8, r: "involves" },
            { id: 50, k: "entity", s: "", t: "<b>bold</b> & co", d: "", w: 0.3, lw: 0.4, r: "co_occurs" },
            { id: 51, k: "event", s: "current", t: "Far event", d: "energy", w: 0.5, lw: 0.2, r: "" },
          ],
        };
        g.select(links);
        const brought = g.state();
        g.frames(600);
        g.render();
        const gathered = g.state();
        const labels = [...document.querySelectorAll(".graph-linked")]
          .filter((label) => label.style.display !== "none")
          .map((label) => label.textContent);
        g.select(null);
        const cleared = g.state();
        const centre = (state) => state.positions["1"];
        return {
          counts: [brought.nodes, brought.links],
          selected: brought.selected,
          offsets: ["50", "51"].map((id) => brought.positions[id].map((v, k) => Math.abs(v - centre(brought)[k]))),
          flashes: ["50", "51"].map((id) => brought.flashes[id]),
          rel: gathered.selectedLinks,
          distances: ["2", "50", "51"].map((id) => far(gathered.positions[id], centre(gathered))),
          opacity: gathered.linkOpacity,
          labels,
          cleared: { selected: cleared.selected, opacity: cleared.linkOpacity, step: cleared.step, nodes: cleared.nodes },
        };
      });
      assert.deepEqual(seen.counts, [5, 3]);
      assert.equal(seen.selected, "1");
      for (const offset of seen.offsets) assert.ok(offset.every((v) => v <= 40), `placed ${offset} from the node`);
      assert.deepEqual(seen.flashes, [1, 1]);
      assert.deepEqual(seen.rel, [{ id: "2", rel: 1 }, { id: "50", rel: 0.5 }, { id: "51", rel: 0.25 }]);
      // Each neighbour ends within 30 + 75 × (1 − relative weight) of the selected node.
      [30, 67.5, 86.25].forEach((limit, k) => assert.ok(seen.distances[k] <= limit + 0.5, `neighbour ${k}: ${seen.distances[k]}`));
      assert.equal(seen.opacity, 0.14);
      assert.deepEqual(seen.labels.sort(), ["<b>bold</b> & coCO OCCURS · 0.40", "Far eventLINKED · 0.20", "Node 2INVOLVES · 0.80"]);
      assert.deepEqual(seen.cleared, { selected: null, opacity: 0.42, step: 140, nodes: 5 });
    });

    test("the camera flies a route, orbits the origin, or holds still", async () => {
      const seen = await page.evaluate(() => {
        const { node } = window.__gt;
        const g = window.__hq.graph;
        const nodes = [];
        for (let i = 1; i <= 40; i += 1) nodes.push(node(i, i % 4 ? "event" : "pattern", i % 4 ? "current" : "", i / 40));
        g.rebuild({ nodes, edges: [] });
        const out = {};
        for (const mode of ["fly", "orbit", "still"]) {
          g.setSetting("camera", mode);
          const settled = g.frames(1800).camera; // 30 s: eased in whatever the mode
          const later = g.frames(600).camera;
          out[mode] = { settled, later, moved: Math.hypot(...later.map((v, k) => v - settled[k])) };
        }
        g.setSetting("camera", "fly");
        return out;
      });
      assert.ok(seen.fly.moved > 1, `the fly-through stood still: ${JSON.stringify(seen.fly)}`);
      for (const mode of ["orbit", "still"]) {
        const [x, y, z] = seen[mode].settled;
        const across = Math.hypot(x, z);
        assert.ok(across > 310 && across < 350, `${mode}: ${across} from the axis`);
        assert.ok(y > 70 && y < 150, `${mode}: height ${y}`);
      }
      assert.ok(seen.orbit.moved > 0.5, "the orbit did not turn");
      assert.ok(seen.still.moved < 0.01, `the still camera moved ${seen.still.moved}`);
    });

    test("labels and links follow their settings", async () => {
      const seen = await page.evaluate(() => {
        const { node } = window.__gt;
        const g = window.__hq.graph;
        const nodes = [];
        const edges = [];
        for (let i = 1; i <= 100; i += 1) nodes.push(node(i, i % 2 ? "event" : "entity", i % 2 ? "current" : "", i / 100));
        nodes[99].t = "<i>Node 100</i>";
        for (let i = 1; i < 100; i += 1) edges.push({ a: i, b: i + 1, r: "related", w: (i % 10) / 10 });
        g.rebuild({ nodes, edges });
        const out = {};
        for (const labels of ["none", "some", "many"]) {
          g.setSetting("labels", labels);
          out[labels] = g.state().labels.length;
        }
        out.heaviest = g.state().labels[0];
        g.render();
        out.markup = document.querySelectorAll(".graph-label i").length;
        for (const links of ["strong", "main", "all"]) {
          g.setSetting("links", links);
          out[links] = g.state().drawnLinks;
        }
        g.setSetting("labels", "some");
        g.setSetting("links", "main");
        return out;
      });
      assert.deepEqual(seen, { none: 0, some: 26, many: 70, heaviest: "<i>Node 100</i>", markup: 0, strong: 15, main: 99, all: 99 });
    });

    test("fifty rebuilds leave the renderer's memory and the label elements flat", async () => {
      const seen = await page.evaluate(() => {
        const { node } = window.__gt;
        const g = window.__hq.graph;
        const doc = (round) => {
          const nodes = [];
          const edges = [];
          // Half the nodes survive every rebuild, half are new each time.
          for (let i = 0; i < 120; i += 1) {
            nodes.push(node(i < 60 ? i : round * 1000 + i, i % 3 ? "event" : "factor", i % 3 ? "current" : "", (i % 17) / 10));
            if (i) edges.push({ a: nodes[i - 1].id, b: nodes[i].id, r: "related", w: 0.5 });
          }
          return { nodes, edges };
        };
        g.setSetting("labels", "many");
        g.rebuild(doc(0));
        g.frames(2);
        g.render();
        const start = g.memory();
        for (let round = 1; round <= 50; round += 1) {
          g.rebuild(doc(round));
          g.frames(2);
          g.render();
        }
        const end = g.memory();
        g.setSetting("labels", "some");
        return { start, end };
      });
      assert.ok(seen.start.geometries > 0 && seen.start.labels > 0, JSON.stringify(seen.start));
      assert.deepEqual(
        { geometries: seen.end.geometries, textures: seen.end.textures, labels: seen.end.labels },
        { geometries: seen.start.geometries, textures: seen.start.textures, labels: seen.start.labels },
      );
      assert.deepEqual(problems(report), { offOrigin: [], pageErrors: [], consoleErrors: [] });
    });
  });
});
