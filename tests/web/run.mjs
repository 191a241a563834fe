// Runs every browser-test file of this folder (*.cases.mjs) in this one process, so that all of
// them share one browser and one fixture dashboard; CTest runs it as the test "web":
//   node --test tests/web/run.mjs
import { readdirSync } from "node:fs";
import { after } from "node:test";

import { shutdown } from "./support.mjs";

after(shutdown);

const files = readdirSync(new URL(".", import.meta.url)).filter((name) => name.endsWith(".cases.mjs")).sort();
for (const name of files) await import(new URL(name, import.meta.url).href);
