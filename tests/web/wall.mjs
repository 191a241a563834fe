// What the browser tests of the page as a whole share (whole-*.cases.mjs): the showcase wall
// (support.mjs's makeShowcaseDb) and a dashboard on it, a wall opened under Playwright's clock
// with its requests counted, presets drawn, and what the page shows read in the page: labels,
// titles, words, point clouds.
//
// Written on the shell's contract only (window.__hq, its memory(), layout, gearbox and
// selection, the forced view, Playwright's clock), so it holds whatever the panels draw.
import assert from "node:assert/strict";

import {
  TIMEOUT_MS, VIEWPORT, answered, makeShowcaseDb, openPage, pauseClock, startDashboard,
} from "./support.mjs";

export const NO_PROBLEMS = { offOrigin: [], pageErrors: [], consoleErrors: [] };
export const PRESET_NAMES = ["main", "side", "stack", "desk", "analyst", "story", "graph", "globe"];

let showcase = null;

// The showcase database and a dashboard on it, made once for this file.
export function showcaseDashboard() {
  showcase ??= (async () => {
    const fixture = makeShowcaseDb();
    return { ...fixture, server: await startDashboard(fixture.db) };
  })();
  return showcase;
}

// Counts the page's requests that have not ended yet; settled() resolves once none is open.
// (Counted, not kept: the event of a request's end need not carry the object its start did.)
export function trackRequests(page) {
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
export async function openWall(server, { path, viewport = VIEWPORT, init = null }) {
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
export function gearboxChoice(page, label) {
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
export async function drawPreset(page, requests, { seconds, runMs }) {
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
export function cutTitles() {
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
// two, and those of their boxes whose text runs out of them sideways. Run in the page. A word
// joined by a hyphen ("war-risk") may break after its hyphen, as text does: each part is a word
// here.
export function cutText() {
  const out = [];
  for (const node of document.querySelectorAll(".panel:not([hidden]) :is(.log-text, .log-card, .feature-box)")) {
    if (!node.getClientRects().length) continue;
    if (node.scrollWidth > node.clientWidth + 1) out.push(`runs out of ${node.className}: ${node.textContent.slice(0, 40)}`);
    const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
    for (let text = walker.nextNode(); text; text = walker.nextNode()) {
      for (const word of text.data.matchAll(/[^\s-]+-*|-+/g)) {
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
// are read again after further frames, up to four seconds of the page's time, until they are
// apart. `enough(labels)` says whether the panels show what the case expects: a panel whose document
// has just been reloaded draws its labels some frames later, and on a loaded machine those
// frames may also wait for work the page does outside the paused clock, hence the short real
// pause between them (up to three and a half seconds in all).
export async function fittedLabels(page, enough = () => true) {
  let labels = await page.evaluate(drawnLabels);
  for (let frame = 0; frame < 80 && !(labelsApart(labels) && enough(labels)); frame += 1) {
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
export function assertLabelsApart(labels, where) {
  for (const [id, { overlaps, outside }] of Object.entries(labels)) {
    assert.deepEqual(overlaps, [], `${where}: ${id} labels overlap`);
    assert.deepEqual(outside, [], `${where}: ${id} labels cross the panel's edge`);
  }
}

// Run in the page before its scripts: keeps the source of every shader the page compiles, so
// that a case can read what a program was made of (WebGL forgets it once the program links).
export function keepShaderSources() {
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
export function pointClouds() {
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
