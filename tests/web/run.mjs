// Runs browser-test files of this folder in this one process, with one browser and one fixture
// dashboard for all of them: the files named as arguments (by stem: "earth" for
// earth.cases.mjs), or every *.cases.mjs when none is named. CTest runs each file on its own as
// the test "web.<stem>":
//   node tests/web/run.mjs earth
import { readdirSync } from "node:fs";
import { after } from "node:test";

import { shutdown } from "./support.mjs";

after(shutdown);

const all = readdirSync(new URL(".", import.meta.url)).filter((name) => name.endsWith(".cases.mjs")).sort();
const asked = process.argv.slice(2).map((stem) => `${stem}.cases.mjs`);
const unknown = asked.filter((name) => !all.includes(name));
if (unknown.length) throw new Error(`no such browser-test file: ${unknown.join(", ")} (there are ${all.join(", ")})`);
for (const name of asked.length ? asked : all) await import(new URL(name, import.meta.url).href);
