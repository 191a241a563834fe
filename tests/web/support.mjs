// What the browser tests of the dashboard page share: a fixture database, a real
// drovi-dashboard on it, ONE headless Chromium for every test of the process (the files
// run.mjs runs), and browser contexts that let no request leave the page's origin and collect
// what went wrong in the page.
//
// The programs come from the environment (CTest sets them; see tests/web/CMakeLists.txt):
//   DROVI_DASHBOARD  the built drovi-dashboard      DROVI_CLI  the built drovi-cli
//   DROVI_CHROMIUM   the browser (default /usr/bin/chromium)
//   DROVI_WEB_SCREENSHOTS=1  also write the screenshots under docs/ in the source tree
//
// Names mapped to 127.0.0.1: the shared browser resolves every name in MAPPED_HOSTS to
// 127.0.0.1 (Chromium's --host-resolver-rules, which only a launch can set), so a test opens
// the page "under another name" with openPage(server, {host: MAPPED_HOSTS[0]}) and no second
// browser. A test that needs other rules launches its own with launchBrowser({hostRules}) and
// closes it itself.
//
// No test waits on real time for behaviour: timers and frames go through Playwright's clock
// (openPage(..., {clock: true}) installs it before the page starts; then page.clock.runFor).
// The time limits here are generous safety nets for a slow sanitizer build on two cores.

import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import zlib from "node:zlib";

import { chromium } from "../../web/node_modules/playwright-core/index.mjs";

export const SOURCE_DIR = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
export const DASHBOARD = process.env.DROVI_DASHBOARD ?? "";
export const CLI = process.env.DROVI_CLI ?? "";
export const CHROMIUM = process.env.DROVI_CHROMIUM || "/usr/bin/chromium";
export const SCREENSHOTS = process.env.DROVI_WEB_SCREENSHOTS === "1";

// Generous limits for every Playwright wait (a sanitizer build on a small machine is slow).
export const TIMEOUT_MS = 60_000;

// The window of every page unless a case asks for another: the panels' least sizes at the
// smallest scale (1700 × 880 pixels of panels × 0.5, plus the top row and the crawl). Software
// WebGL pays for every pixel it draws; no case needs a larger window to show what it checks.
export const VIEWPORT = { width: 850, height: 524 };

// Names the shared browser resolves to 127.0.0.1.
export const MAPPED_HOSTS = ["drovi-wall.test"];

// ---- temporary folders ----------------------------------------------------------------------

const scratch = [];

// A fresh folder, removed by shutdown().
export function tempFolder(prefix = "drovi-web-") {
  const folder = mkdtempSync(join(tmpdir(), prefix));
  scratch.push(folder);
  return folder;
}

// The environment the programs run in: every folder of theirs under `root`, no keys, no
// keychain, and every outside service at the loopback discard port (refused at once), so that
// nothing touches the user's files or the network.
export function sandboxEnv(root) {
  const env = { ...process.env };
  for (const name of Object.keys(env)) {
    if (name.endsWith("_API_KEY") || name.startsWith("DROVI_")) delete env[name];
  }
  const refused = "http://127.0.0.1:9";
  Object.assign(env, {
    HOME: root,
    XDG_DATA_HOME: join(root, "data"),
    XDG_CONFIG_HOME: join(root, "config"),
    DROVI_NO_KEYCHAIN: "1",
    LANG: "C",
    LC_ALL: "C",
  });
  for (const service of ["OLLAMA", "CFTC", "SEC_DATA", "SEC_ARCHIVE", "POLYMARKET", "MANIFOLD", "POLYMARKET_PRICES",
                         "YAHOO_QUERY", "YAHOO_COOKIE", "YAHOO_FEED", "YAHOO", "GDELT", "FRED", "BLUESKY",
                         "HACKERNEWS", "KALSHI", "BRAVE", "EXA", "PERPLEXITY", "MAPS", "GEONAMES"]) {
    env[`DROVI_${service}_URL`] = refused;
  }
  return env;
}

// ---- the fixture database ---------------------------------------------------------------------

// Runs SQL on a database with the sqlite3 program (stops at the first error, which fails).
// Returns what it printed. `json` asks for rows as JSON and returns them parsed.
export function sql(db, text, { json = false } = {}) {
  const args = json ? ["-bail", "-json", db] : ["-bail", db];
  const run = spawnSync("sqlite3", args, { input: text, encoding: "utf8" });
  if (run.error) throw new Error(`sqlite3 could not run (scripts/install-deps installs it): ${run.error.message}`);
  if (run.status !== 0) throw new Error(`sqlite3 failed on ${db}: ${run.stderr}\n${text}`);
  if (!json) return run.stdout;
  return run.stdout.trim() ? JSON.parse(run.stdout) : [];
}

// An SQL text literal.
export function quote(text) {
  return `'${String(text).replaceAll("'", "''")}'`;
}

const NOW = "CAST(strftime('%s', 'now') AS REAL)";

// Adds a node and returns its id. `node`: {kind, subkind, title, summary, domain, salience,
// tStart, ageSeconds}; the key is made unique.
export function addNode(db, node) {
  const n = { kind: "event", subkind: "current", summary: "", domain: "", salience: 0.5, ageSeconds: 0, ...node };
  const created = `${NOW} - ${Number(n.ageSeconds)}`;
  const rows = sql(db, `INSERT INTO node(kind, subkind, title, summary, domain, key, t_start, salience, created_at, updated_at)
VALUES (${quote(n.kind)}, ${quote(n.subkind)}, ${quote(n.title)}, ${quote(n.summary)}, ${quote(n.domain)},
        'web-test:' || lower(hex(randomblob(8))), ${n.tStart ?? "NULL"}, ${Number(n.salience)}, ${created}, ${created});
SELECT last_insert_rowid() AS id;`, { json: true });
  return rows[0].id;
}

// Adds a link between two nodes.
export function addEdge(db, src, dst, { relation = "related", weight = 0.5 } = {}) {
  sql(db, `INSERT INTO edge(src, dst, relation, weight, created_at)
VALUES (${Number(src)}, ${Number(dst)}, ${quote(relation)}, ${Number(weight)}, ${NOW});`);
}

// Adds a signal (a news item), optionally read into a node already; returns its id.
export function addSignal(db, { title, url, sourceName = "Fixture Wire", body = "", nodeId = null, ageSeconds = 0 }) {
  const at = `${NOW} - ${Number(ageSeconds)}`;
  const rows = sql(db, `INSERT INTO signal(source_kind, source_name, url, title, body, published_at, fetched_at, status, node_id)
VALUES ('rss', ${quote(sourceName)}, ${quote(url ?? `https://example.org/news/${Math.random().toString(36).slice(2)}`)},
        ${quote(title)}, ${quote(body)}, ${at}, ${at}, ${nodeId === null ? 0 : 1}, ${nodeId ?? "NULL"});
SELECT last_insert_rowid() AS id;`, { json: true });
  return rows[0].id;
}

// Adds an open question with its probability and one ensemble forecast per value of
// `history` (oldest first, a day apart); returns its id.
export function addQuestion(db, { text, category = "geopolitics", prob = 0.5, history = [], deadlineDays = 90 }) {
  const rows = sql(db, `INSERT INTO question(text, category, status, origin, deadline, prob, prob_updated, created_at)
VALUES (${quote(text)}, ${quote(category)}, 'open', 'user', ${NOW} + ${Number(deadlineDays) * 86400},
        ${Number(prob)}, ${NOW}, ${NOW} - 30 * 86400);
SELECT last_insert_rowid() AS id;`, { json: true });
  const id = rows[0].id;
  const values = [...history, prob];
  const inserts = values.map((p, index) => `INSERT INTO forecast(question_id, run_id, source, probability, created_at)
VALUES (${id}, 'web-test-${index}', 'ensemble', ${Number(p)}, ${NOW} - ${(values.length - 1 - index) * 86400});`);
  sql(db, inserts.join("\n"));
  return id;
}

// The title of the fixture node that must show as text and run nothing.
export const SCRIPT_TITLE = "<script>window.__pwned=1</script>";

// Makes a fixture database in `folder`: what the program's first run leaves (made by the built
// drovi-cli's "stats"), then a small graph of current events with links, a node titled
// SCRIPT_TITLE among them, signals, and open questions with forecasts. Returns {db, ids}.
export function makeFixtureDb(folder = tempFolder()) {
  if (!CLI) throw new Error("DROVI_CLI is not set: run the browser tests through ctest (tests \"web.*\")");
  const db = join(folder, "fixture.sqlite");
  const home = join(folder, "home");
  mkdirSync(home, { recursive: true });
  const first = spawnSync(CLI, ["--db", db, "stats"], { env: sandboxEnv(home), encoding: "utf8", timeout: 300_000 });
  if (first.status !== 0) throw new Error(`drovi-cli stats failed (${first.status ?? first.signal}): ${first.stderr}`);

  const spheres = ["geopolitics", "conflict", "markets", "energy", "technology", "monetary"];
  const ids = { events: [], questions: [] };
  for (let i = 0; i < 12; i += 1) {
    const domain = spheres[i % spheres.length];
    ids.events.push(addNode(db, { title: `Fixture event ${i + 1} in ${domain}`, domain, salience: 0.9 - i * 0.05,
                                  summary: `What happened in fixture event ${i + 1}.`, ageSeconds: i * 3600 }));
  }
  ids.scriptNode = addNode(db, { title: SCRIPT_TITLE, domain: "politics", salience: 0.95,
                                 summary: "<img src=x onerror=\"window.__pwned=2\">" });
  ids.events.push(ids.scriptNode);
  for (let i = 1; i < ids.events.length; i += 1) {
    addEdge(db, ids.events[i - 1], ids.events[i], { weight: 0.4 + (i % 5) / 10 });
    if (i % 3 === 0) addEdge(db, ids.events[0], ids.events[i], { relation: "causes", weight: 0.8 });
  }
  ids.events.forEach((nodeId, index) => {
    addSignal(db, { title: `Fixture report ${index + 1}`, url: `https://example.org/fixture/${index + 1}`, nodeId,
                    ageSeconds: index * 1800 });
  });
  ids.questions.push(addQuestion(db, { text: "Will the fixture ceasefire hold through the quarter?", category: "conflict",
                                       prob: 0.62, history: [0.5, 0.55, 0.58] }));
  ids.questions.push(addQuestion(db, { text: "Will the fixture central bank cut rates at its next meeting?",
                                       category: "monetary", prob: 0.31, history: [0.4, 0.35] }));
  return { db, ids };
}

// ---- the dashboard program --------------------------------------------------------------------

const servers = [];
// Every drovi-dashboard started and not yet ended, for the process's exit.
const running = new Set();

// Starts the built drovi-dashboard on `db` at `port` (a free one by default) and waits for its
// first line, "  Dashboard: http://127.0.0.1:PORT/". Returns {url, origin, port, child, output(),
// stop()}.
export async function startDashboard(db, { args = [], env = {}, port: asked = 0 } = {}) {
  if (!DASHBOARD) throw new Error("DROVI_DASHBOARD is not set: run the browser tests through ctest (tests \"web.*\")");
  const home = tempFolder("drovi-web-home-");
  const child = spawn(DASHBOARD, ["--db", db, "--port", String(asked), ...args], {
    env: { ...sandboxEnv(home), ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  running.add(child);
  child.once("exit", () => running.delete(child));
  let out = "";
  let err = "";
  child.stdout.setEncoding("utf8");
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => { err += chunk; });
  const url = await new Promise((resolveUrl, reject) => {
    const limit = setTimeout(() => reject(new Error(`drovi-dashboard printed no address in time:\n${out}\n${err}`)), 120_000);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const match = out.match(/^ {2}Dashboard: (http:\/\/127\.0\.0\.1:(\d+)\/)$/m);
      if (match) {
        clearTimeout(limit);
        resolveUrl(match[1]);
      }
    });
    child.on("exit", (code, signal) => {
      clearTimeout(limit);
      reject(new Error(`drovi-dashboard ended (${code ?? signal}) before printing its address:\n${out}\n${err}`));
    });
  });
  const port = Number(new URL(url).port);
  const server = {
    url,
    origin: new URL(url).origin,
    port,
    child,
    output: () => ({ out, err }),
    // Stops the program and waits for it to end.
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const ended = new Promise((resolveEnd) => child.once("exit", resolveEnd));
      child.kill("SIGTERM");
      // A safety net, not a wait for behaviour: a program that ignores SIGTERM is killed.
      const force = setTimeout(() => child.kill("SIGKILL"), 30_000);
      await ended;
      clearTimeout(force);
    },
  };
  servers.push(server);
  return server;
}

let shared = null;

// The fixture database and one dashboard on it, made on first use and shared by every test
// that does not change them. Returns {db, ids, server}.
export async function sharedDashboard() {
  if (!shared) {
    shared = (async () => {
      const fixture = makeFixtureDb();
      const server = await startDashboard(fixture.db);
      return { ...fixture, server };
    })();
  }
  return shared;
}

// ---- the browser -----------------------------------------------------------------------------

// Headless Chromium as the tests need it: software WebGL (SwiftShader through ANGLE), a fresh
// profile (Playwright's own temporary one), nothing fetched in the background, and `hostRules`
// for Chromium's resolver. Running as root needs --no-sandbox.
export async function launchBrowser({ hostRules = MAPPED_HOSTS.map((host) => `MAP ${host} 127.0.0.1`).join(", ") } = {}) {
  const args = [
    "--use-angle=swiftshader",
    // The page's own layers composited in software: compositing them through SwiftShader as
    // well cost about a third more processor time; WebGL still draws through SwiftShader.
    "--disable-gpu-compositing",
    "--enable-unsafe-swiftshader",
    "--ignore-gpu-blocklist",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-default-apps",
    "--disable-domain-reliability",
    "--disable-quic",
    "--no-first-run",
    "--no-default-browser-check",
    "--metrics-recording-only",
    "--no-pings",
  ];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  if (hostRules) args.push(`--host-resolver-rules=${hostRules}`);
  try {
    return await chromium.launch({ executablePath: CHROMIUM, headless: true, args, timeout: TIMEOUT_MS });
  } catch (error) {
    throw new Error(`Chromium (${CHROMIUM}) did not start; scripts/install-deps installs it: ${error.message}`);
  }
}

let sharedBrowser = null;

// The one browser of the run, launched on first use.
export function browser() {
  sharedBrowser ??= launchBrowser();
  return sharedBrowser;
}

// A fresh browser context (its own storage) on the shared browser, for pages of `origin`:
// every request to another origin is failed and recorded. Returns {context, offOrigin,
// consoleErrors, pageErrors, answered, requested}; pages made with context.newPage() report
// into the lists (answered: {path, url, status} of every request the origin answered, in order
// and once its answer was read whole; requested: the path of every request made of the origin,
// as it was made, answered or not).
export async function newContext(origin, { browserInstance, ...options } = {}) {
  const owner = browserInstance ?? (await browser());
  const context = await owner.newContext({ viewport: VIEWPORT, ...options });
  context.setDefaultTimeout(TIMEOUT_MS);
  context.setDefaultNavigationTimeout(TIMEOUT_MS);
  const report = { context, offOrigin: [], consoleErrors: [], pageErrors: [], answered: [], requested: [], waiting: [] };
  await context.route("**/*", (route) => {
    const url = route.request().url();
    let requestOrigin = "";
    try {
      requestOrigin = new URL(url).origin;
    } catch {
      // not a URL with an origin: refused below
    }
    if (requestOrigin === origin) {
      report.requested.push(new URL(url).pathname);
      return route.continue();
    }
    report.offOrigin.push(url);
    return route.abort("blockedbyclient");
  });
  context.on("page", (page) => watchPage(page, report));
  context.on("requestfinished", async (request) => {
    const response = await request.response().catch(() => null);
    const answer = { path: new URL(request.url()).pathname, url: request.url(), status: response?.status() ?? 0 };
    report.answered.push(answer);
    for (let index = report.waiting.length - 1; index >= 0; index -= 1) {
      const waiter = report.waiting[index];
      if (waiter.path !== answer.path) continue;
      report.waiting.splice(index, 1);
      waiter.resolve(answer);
    }
  });
  return report;
}

// The first answer the browser received for a request of `path` (a pathname such as
// "/api/graph") in this context, waiting for it when none has come yet: {path, url, status}.
// Works with Playwright's clock installed, which replaces the page's own performance timeline.
export function answered(report, path, { timeout = TIMEOUT_MS } = {}) {
  const known = report.answered.find((answer) => answer.path === path);
  if (known) return Promise.resolve(known);
  return new Promise((resolveAnswer, reject) => {
    const limit = setTimeout(() => reject(new Error(`no request of ${path} was answered; answered: ${
      report.answered.map((answer) => answer.path).join(", ")}`)), timeout);
    report.waiting.push({ path, resolve: (answer) => { clearTimeout(limit); resolveAnswer(answer); } });
  });
}

function watchPage(page, report) {
  page.on("console", (message) => {
    if (message.type() === "error") report.consoleErrors.push(message.text());
  });
  page.on("pageerror", (error) => report.pageErrors.push(String(error?.stack ?? error)));
}

// Opens the page of `server` in a new context: `path` (default "/"), under `host` (default
// 127.0.0.1; a name of MAPPED_HOSTS reaches the same server), with Playwright's clock
// installed first when `clock` is true or a time, and `init` (a function or script text) run
// in the page before its own scripts. `context` options go to the context (viewport,
// storageState, ...). Waits for the document's load event only. Returns the report of
// newContext with `page` and `origin` added.
export async function openPage(server, { path = "/", host = "127.0.0.1", clock = false, init = null,
                                         context: contextOptions = {}, browserInstance } = {}) {
  const origin = `http://${host}:${server.port}`;
  const report = await newContext(origin, { browserInstance, ...contextOptions });
  const page = await report.context.newPage();
  if (init) await page.addInitScript(init);
  if (clock) await page.clock.install(clock === true ? {} : { time: clock });
  await page.goto(origin + path, { waitUntil: "load" });
  return Object.assign(report, { page, origin });
}

// Stops the page's clock (installed and running) a moment from now. The page's time runs on
// while it is read, so on a loaded machine the moment can be past before the pause reaches
// the page; it is then tried again, further ahead each time.
export async function pauseClock(page, aheadMs = 1000) {
  for (let attempt = 0; ; attempt += 1) {
    try {
      const ahead = aheadMs * 2 ** attempt;
      await page.clock.pauseAt(await page.evaluate((ms) => Date.now() + ms, ahead));
      return;
    } catch (error) {
      if (attempt >= 5 || !/to the past/.test(String(error))) throw error;
    }
  }
}

// Everything a page reported that a test did not expect: off-origin requests, page errors and
// console errors (less those matching one of `allowConsole`).
export function problems(report, { allowConsole = [] } = {}) {
  const consoleErrors = report.consoleErrors.filter((text) => !allowConsole.some((pattern) => pattern.test(text)));
  return { offOrigin: report.offOrigin, pageErrors: report.pageErrors, consoleErrors };
}

// Ends what the run started: contexts go with the browsers, then the servers, then the folders.
export async function shutdown() {
  if (sharedBrowser) {
    const owner = await sharedBrowser.catch(() => null);
    sharedBrowser = null;
    await owner?.close();
  }
  await Promise.all(servers.splice(0).map((server) => server.stop()));
  for (const folder of scratch.splice(0)) rmSync(folder, { recursive: true, force: true });
}

// A process that ends without shutdown() (an uncaught error, a signal) still leaves no server
// running and no folder behind; Playwright ends its own browsers then.
process.once("exit", () => {
  for (const child of running) child.kill("SIGKILL");
  for (const folder of scratch.splice(0)) rmSync(folder, { recursive: true, force: true });
});
for (const [signal, code] of [["SIGINT", 130], ["SIGTERM", 143], ["SIGHUP", 129]]) {
  process.once(signal, () => {
    shutdown().catch(() => {}).finally(() => process.exit(code));
  });
}

// ---- a wall with something in every panel -------------------------------------------------------

// The program's first run and nothing more: the empty wall.
export function makeEmptyDb(folder = tempFolder()) {
  if (!CLI) throw new Error("DROVI_CLI is not set: run the browser tests through ctest (tests \"web.*\")");
  const db = join(folder, "empty.sqlite");
  const home = join(folder, "home");
  mkdirSync(home, { recursive: true });
  const first = spawnSync(CLI, ["--db", db, "stats"], { env: sandboxEnv(home), encoding: "utf8", timeout: 300_000 });
  if (first.status !== 0) throw new Error(`drovi-cli stats failed (${first.status ?? first.signal}): ${first.stderr}`);
  return { db };
}

// A first-run database with two days of news (20 events) in every sphere, placed in cities, seas
// and countries the Earth knows, linked to each other, to patterns and to human drivers, with
// reports from several outlets and open questions with forecast histories of different lengths:
// enough for every panel to show something (the pictures under docs/ are taken on it).
// Returns {db, ids: {events, places, patterns, drivers, questions}}.
export function makeShowcaseDb(folder = tempFolder()) {
  const { db } = makeEmptyDb(folder);
  // One script for the whole graph (a sqlite3 run per row would take most of a minute on a busy
  // machine): nodes carry keys "wall:..." and links find their ends by key.
  const lines = [];
  const node = (key, { kind = "event", subkind = "current", title, summary = "", domain = "", weight = 0.5, hours = 0 }) => {
    const at = `${NOW} - ${Number(hours) * 3600}`;
    lines.push(`INSERT INTO node(kind, subkind, title, summary, domain, key, salience, created_at, updated_at)
VALUES (${quote(kind)}, ${quote(subkind)}, ${quote(title)}, ${quote(summary)}, ${quote(domain)}, ${quote(`wall:${key}`)},
        ${Number(weight)}, ${at}, ${at});`);
  };
  const byKey = (key) => `(SELECT id FROM node WHERE key = ${quote(`wall:${key}`)})`;
  const link = (a, b, relation, weight) => lines.push(`INSERT INTO edge(src, dst, relation, weight, created_at)
VALUES (${byKey(a)}, ${byKey(b)}, ${quote(relation)}, ${Number(weight)}, ${NOW});`);
  const placeKinds = new Map();
  const place = (name, subkind) => {
    if (!placeKinds.has(name)) {
      placeKinds.set(name, subkind);
      node(`place:${name}`, { kind: "entity", subkind, title: name, weight: 0.6, hours: 20 * 24 });
    }
    return `place:${name}`;
  };
  // [sphere, title, summary, hours ago, weight, places, origin, outlets]; the first three within
  // the hour the page's first pulse brings back to the log.
  const news = [
    ["energy", "Tanker traffic through the Strait of Hormuz slows after new inspections",
     "Insurers report fewer crossings as naval inspections lengthen waits at the strait.", 0.2, 0.92,
     ["Strait of Hormuz", "Iran"], "Dubai", ["Gulf Shipping Daily", "Energy Wire"]],
    ["conflict", "Drone strikes hit power stations around Kyiv",
     "Several districts lose power overnight; repair crews work through the morning.", 0.5, 0.88,
     ["Kyiv", "Ukraine"], "Kyiv", ["Eastern Desk", "Wire Europe"]],
    ["markets", "Oil futures climb as Gulf shipping slows",
     "Brent gains for a fourth session as traders price longer routes.", 0.8, 0.74,
     ["New York"], "London", ["Market Tape", "Energy Wire"]],
    ["monetary", "Central bank signals a pause in rate cuts",
     "Minutes show members split on the pace of easing as inflation stalls.", 5, 0.81,
     ["Washington", "United States"], "Washington", ["Capital Ledger"]],
    ["geopolitics", "Foreign ministers meet in Brussels on a shipping accord",
     "A draft accord on escorts for merchant ships goes to a second round.", 6, 0.7,
     ["Brussels"], "Brussels", ["Wire Europe"]],
    ["technology", "Chip export rules tightened on advanced lithography",
     "New licence rules cover servicing of machines already installed.", 8, 0.77,
     ["Beijing", "China"], "Washington", ["Tech Policy Review", "Capital Ledger"]],
    ["conflict", "Naval patrols stepped up in the Red Sea after a tanker is hit",
     "A tanker is struck near the Bab el-Mandeb; escorts are doubled.", 10, 0.85,
     ["Red Sea", "Bab el-Mandeb"], "Cairo", ["Gulf Shipping Daily"]],
    ["business", "Shipping insurers raise war-risk premiums",
     "Premiums for Gulf and Red Sea voyages double within a week.", 12, 0.62,
     ["London"], "London", ["Market Tape"]],
    ["politics", "Coalition talks stall in Berlin",
     "The partners fail to agree a budget line on defence spending.", 14, 0.58,
     ["Berlin", "Germany"], "Berlin", ["Wire Europe"]],
    ["society", "Heatwave strains hospitals across southern Spain",
     "Emergency wards report record admissions for a third day.", 17, 0.5,
     ["Madrid"], "Madrid", ["Eastern Desk"]],
    ["power", "Summit on military cooperation opens in Tokyo",
     "Leaders discuss joint patrols and a shared early-warning network.", 20, 0.66,
     ["Tokyo", "Japan"], "Tokyo", ["Asia Briefing"]],
    ["belief", "Pilgrimage season draws record crowds to Riyadh",
     "Authorities extend transport hours as visitor numbers rise.", 23, 0.42,
     ["Riyadh"], "Riyadh", ["Asia Briefing"]],
    ["environment", "Floods displace thousands around Jakarta",
     "Rivers burst their banks after a week of monsoon rain.", 26, 0.55,
     ["Jakarta"], "Jakarta", ["Asia Briefing"]],
    ["geopolitics", "Beijing and Manila trade protests over a reef",
     "Coast guard vessels shadow each other near a disputed shoal.", 29, 0.68,
     ["South China Sea", "Manila"], "Manila", ["Asia Briefing"]],
    ["conflict", "Ceasefire talks resume in Doha",
     "Mediators present a phased plan for prisoner exchanges.", 33, 0.79,
     ["Doha", "Gaza"], "Doha", ["Eastern Desk", "Wire Europe"]],
    ["markets", "Asian stocks fall on chip curbs",
     "Chipmakers lead the decline in Seoul and Taipei.", 38, 0.6,
     ["Seoul"], "Seoul", ["Market Tape"]],
    ["energy", "Gas prices jump as a Baltic pipeline shuts for repairs",
     "The operator expects the line to stay shut for two weeks.", 43, 0.64,
     ["Baltic Sea"], "Helsinki", ["Energy Wire"]],
    ["monetary", "Currency slides after a surprise rate hold in Ankara",
     "The lira falls to a record low before recovering some ground.", 47, 0.57,
     ["Ankara", "Turkey"], "Istanbul", ["Capital Ledger"]],
    ["technology", "Satellite operator reports jamming over the Black Sea",
     "Navigation signals drop out for ships and aircraft for several hours.", 30, 0.52,
     ["Black Sea"], "Istanbul", ["Tech Policy Review"]],
    ["business", "Grain exporters reroute cargoes from Odesa",
     "Freight rates for grain rise as ships avoid the western route.", 40, 0.48,
     ["Odesa", "Ukraine"], "Odesa", ["Market Tape"]],
  ];
  const states = new Set(["Iran", "Ukraine", "United States", "China", "Germany", "Japan", "Turkey"]);
  news.forEach(([domain, title, summary, hours, weight, places, origin, outlets], index) => {
    const key = `event:${index}`;
    node(key, { title, summary, domain, weight, hours });
    for (const name of places) link(key, place(name, states.has(name) ? "state" : "place"), "involves", 0.8);
    link(key, place(origin, "place"), "from", 0.6);
    outlets.forEach((sourceName, report) => {
      const at = `${NOW} - ${hours * 3600 + report * 600}`;
      lines.push(`INSERT INTO signal(source_kind, source_name, url, title, body, published_at, fetched_at, status, node_id)
VALUES ('rss', ${quote(sourceName)}, ${quote(`https://example.org/wall/${index}/${report}`)},
        ${quote(report === 0 ? title : `${title}, a second account`)}, ${quote(summary)}, ${at}, ${at}, 1, ${byKey(key)});`);
    });
  });
  const event = (index) => `event:${index}`;
  const [hormuz, kyiv, oil, rates, brussels, chips, redSea, insurers, berlin, , tokyo, , , reef, doha, stocks, gas, lira] =
    news.map((_, index) => event(index));
  for (const [a, b, relation, weight] of [
    [hormuz, oil, "causes", 0.9], [redSea, insurers, "causes", 0.85], [hormuz, insurers, "causes", 0.7],
    [oil, stocks, "related", 0.5], [chips, stocks, "causes", 0.8], [rates, lira, "related", 0.45],
    [brussels, redSea, "responds_to", 0.6], [kyiv, gas, "related", 0.4], [doha, redSea, "related", 0.5],
    [reef, tokyo, "related", 0.55], [berlin, brussels, "related", 0.35], [gas, oil, "related", 0.6],
  ]) link(a, b, relation, weight);

  // Patterns (events "instance_of" them) and human drivers (events "express" them).
  const forces = [
    ["pattern", "pattern", "Chokepoint squeeze", "Pressure on a narrow sea lane raises prices far from it.",
     [hormuz, redSea, oil, insurers, gas]],
    ["pattern", "pattern", "Tit-for-tat escalation", "Each strike invites a larger answer.", [kyiv, redSea, reef, doha]],
    ["pattern", "pattern", "Tech decoupling", "Rival blocs pull their supply chains apart.", [chips, stocks]],
    ["factor", "fear", "Fear of shortage", "Buyers hoard when supply looks fragile.", [hormuz, oil, gas, insurers]],
    ["factor", "ambition", "Regional ambition", "States press claims while rivals are busy.", [reef, tokyo, chips]],
    ["factor", "honour", "Face and resolve", "Leaders cannot be seen to back down.", [kyiv, doha, lira]],
  ];
  forces.forEach(([kind, subkind, title, summary, members], index) => {
    const key = `force:${index}`;
    node(key, { kind, subkind, title, summary, weight: 0.7, hours: 40 * 24 });
    members.forEach((member, rank) => link(member, key, kind === "pattern" ? "instance_of" : "expresses", 0.9 - rank * 0.1));
  });
  sql(db, `BEGIN;\n${lines.join("\n")}\nCOMMIT;`);
  const rows = sql(db, "SELECT key, id, kind FROM node WHERE key LIKE 'wall:%';", { json: true });
  const idOf = new Map(rows.map((row) => [row.key, row.id]));
  const ids = {
    events: news.map((_, index) => idOf.get(`wall:${event(index)}`)),
    places: Object.fromEntries([...placeKinds.keys()].map((name) => [name, idOf.get(`wall:place:${name}`)])),
    patterns: forces.flatMap((force, index) => (force[0] === "pattern" ? [idOf.get(`wall:force:${index}`)] : [])),
    drivers: forces.flatMap((force, index) => (force[0] === "factor" ? [idOf.get(`wall:force:${index}`)] : [])),
    questions: [],
  };

  // Histories of different lengths: one question first forecast ten days ago, others longer.
  const questions = [
    ["Will tanker traffic through Hormuz recover by March?", "energy", 0.38,
     [0.55, 0.52, 0.5, 0.47, 0.45, 0.44, 0.41, 0.4, 0.39]],
    ["Will the central bank cut rates at its next meeting?", "monetary", 0.27,
     [0.6, 0.58, 0.55, 0.5, 0.47, 0.45, 0.41, 0.38, 0.35, 0.33, 0.31, 0.3, 0.29, 0.28, 0.28, 0.27, 0.27, 0.26, 0.27, 0.27]],
    ["Will a ceasefire be agreed in the Doha talks before June?", "conflict", 0.46,
     [0.3, 0.32, 0.35, 0.33, 0.37, 0.4, 0.42, 0.41, 0.44, 0.45, 0.43, 0.44, 0.45, 0.46]],
    ["Will Brent crude close above $95 this quarter?", "markets", 0.61,
     [0.35, 0.38, 0.42, 0.45, 0.5, 0.53, 0.55, 0.57, 0.6, 0.62, 0.6, 0.61, 0.6, 0.62, 0.63, 0.6, 0.61, 0.6, 0.62, 0.61, 0.6, 0.61, 0.6, 0.62, 0.61]],
    ["Will the Berlin coalition agree a budget by February?", "politics", 0.52,
     [0.7, 0.68, 0.66, 0.62, 0.6, 0.58, 0.55]],
    ["Will new chip export curbs be announced before April?", "technology", 0.74,
     [0.5, 0.55, 0.58, 0.6, 0.64, 0.66, 0.7, 0.72, 0.73, 0.74, 0.75, 0.74, 0.73, 0.74, 0.74, 0.75, 0.74]],
  ];
  for (const [text, category, prob, history] of questions) {
    ids.questions.push(addQuestion(db, { text, category, prob, history }));
  }
  return { db, ids };
}

// ---- the Earth's fixture: map layers and places in the news ------------------------------------

// A tiny TopoJSON topology of `countries` ({name: ring of [lon, lat]}), each ring its own arc,
// positions absolute (no transform).
export function tinyTopology(countries) {
  const arcs = [];
  const geometries = Object.entries(countries).map(([name, ring]) => {
    arcs.push(ring);
    return { type: "Polygon", arcs: [[arcs.length - 1]], properties: { name } };
  });
  return { type: "Topology", objects: { countries: { type: "GeometryCollection", geometries } }, arcs };
}

// A box as a closed ring of [lon, lat], from the west-south corner to the east-north one.
function boxRing(west, south, east, north) {
  return [[west, south], [east, south], [east, north], [west, north], [west, south]];
}

// The countries of the Earth's fixture: Russia's box is far from Moscow, so a place at the
// country's centre and one at its capital differ by tens of degrees.
export const EARTH_FIXTURE_COUNTRIES = {
  Russia: boxRing(60, 50, 170, 75),
  France: boxRing(-4, 43, 7, 50),
  Iran: boxRing(45, 26, 61, 39),
  "United States of America": boxRing(-124, 26, -68, 48),
};

// A PNG picture of `width` × `height` grey pixels (RGB), brightness by `shade(x, y)` 0..255.
export function tinyPng(width, height, shade) {
  const chunk = (type, data) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(body) >>> 0);
    return Buffer.concat([length, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // RGB
  const rows = [];
  for (let y = 0; y < height; y += 1) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x += 1) row.fill(shade(x, y) & 255, 1 + x * 3, 4 + x * 3);
    rows.push(row);
  }
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", header),
    chunk("IDAT", zlib.deflateSync(Buffer.concat(rows))), chunk("IEND", Buffer.alloc(0))]);
}

// Writes the five map layers, small, into the folder "Maps" beside `db` (the dashboard serves
// them at /maps/NAME); `countries: false` leaves the outlines out.
export function writeMapLayers(db, { countries = true } = {}) {
  const folder = join(dirname(db), "Maps");
  mkdirSync(folder, { recursive: true });
  if (countries) writeFileSync(join(folder, "countries.json"), JSON.stringify(tinyTopology(EARTH_FIXTURE_COUNTRIES)));
  writeFileSync(join(folder, "provinces.json"), JSON.stringify({ lines: [[30, 50, 35, 52, 40, 55], [-100, 35, -95, 40]] }));
  writeFileSync(join(folder, "rivers.json"), JSON.stringify({ lines: [[31, 46, 32, 50, 33, 52], [-90, 30, -91, 40]], ranks: [2, 6] }));
  writeFileSync(join(folder, "disputes.json"), JSON.stringify({ areas: [{
    n: "<b>Fixture</b> area", note: "<img src=x onerror=\"window.__pwned=3\">", c: [45, 34],
    lines: [[33, 44, 36, 45, 34, 46, 33, 44]],
  }] }));
  writeFileSync(join(folder, "lights.png"), tinyPng(16, 8, (x, y) => ((x + y) % 3 === 0 ? 230 : 10)));
  return folder;
}

// A place or state node named `title`, linked from each event of `events` by `relation`
// ("involves", or "from" for where the news comes from); returns its id.
export function addPlace(db, title, events, { subkind = "place", relation = "involves" } = {}) {
  const id = addNode(db, { kind: "entity", subkind, title, salience: 0.5 });
  for (const event of events) addEdge(db, event, id, { relation, weight: 0.8 });
  return id;
}

// The Earth's fixture: the shared fixture graph plus events placed in the news (a strait, a
// city, a country only, an undersea cable), the node titled with markup reported from Beirut
// (an origin only, so no hotspot stands there), and
// the map layers in its Maps folder (`countries: false` leaves the outlines out). Returns
// {db, ids} with ids.earth = {countryEvent, cableEvent, hormuz, russia, cable}.
export function makeEarthFixtureDb({ countries = true } = {}) {
  const fixture = makeFixtureDb();
  const { db, ids } = fixture;
  const hormuzEvents = ids.events.slice(0, 4);
  const countryEvent = addNode(db, { title: "Fixture event in a country only", domain: "geopolitics", salience: 0.7,
                                     summary: "Placed only in a country." });
  const cableEvent = addNode(db, { title: "Fixture cable cut", domain: "technology", salience: 0.6,
                                   summary: "A cable in the news." });
  ids.earth = {
    countryEvent,
    cableEvent,
    hormuz: addPlace(db, "Strait of Hormuz", hormuzEvents),
    tehran: addPlace(db, "Tehran", [ids.events[5]]),
    beirut: addPlace(db, "Beirut", [ids.scriptNode], { relation: "from" }),
    russia: addPlace(db, "Russia", [countryEvent], { subkind: "state" }),
    cable: addPlace(db, "C-Lion1", [cableEvent]),
  };
  writeMapLayers(db, { countries });
  return fixture;
}
