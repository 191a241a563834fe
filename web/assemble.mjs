#!/usr/bin/env node
// Assembles the dashboard page from web/page/ into the one HTML document the server sends, and
// gathers the files the page loads from web/node_modules (the libraries pinned by
// package-lock.json) into the fixed table the server answers "/vendor/..." from.
//
//   node web/assemble.mjs              the document on standard output, for a quick look
//   node web/assemble.mjs --embed DIR  what the build compiles into the library: DIR/viewer_page.html,
//                                      DIR/viewer_page_data.cpp (the document and every vendored
//                                      file, included by the assembler's .incbin so that a
//                                      megabyte costs no compile time) and DIR/viewer_page.d
//                                      (the files read, for the build's dependency tracking)
//
// The document: index.html is the frame; the line holding "<!--@STYLE@-->" becomes one <style>
// with css/*.css in file-name order, the line holding "<!--@SCRIPT@-->" one
// <script type="module"> with js/*.js in file-name order (one module scope).
//
// The build fails, naming the file, when the frame lacks a marker, when a part would end its
// element early, when the installed libraries do not match the lock file, or when the page
// imports something the table does not hold.

import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { dirname, join, posix, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const webDir = dirname(fileURLToPath(import.meta.url));
const pageDir = join(webDir, "page");
const modulesDir = join(webDir, "node_modules");
const scriptPath = fileURLToPath(import.meta.url);

// The files the page loads, by package: each file named here is served at
// "/vendor/<package>/<file>", and so is every module a JavaScript file among them imports by a
// relative path, followed to the end. Bare imports inside them must be names of the page's
// import map (listed per package).
const VENDORED = [
  {
    name: "three",
    bare: ["three"],
    files: [
      "LICENSE",
      "build/three.module.js",
      "examples/jsm/postprocessing/EffectComposer.js",
      "examples/jsm/postprocessing/RenderPass.js",
      "examples/jsm/postprocessing/UnrealBloomPass.js",
      "examples/jsm/postprocessing/OutputPass.js",
      "examples/jsm/renderers/CSS2DRenderer.js",
      "examples/jsm/controls/OrbitControls.js",
    ],
  },
  { name: "topojson-client", bare: [], files: ["LICENSE", "src/index.js"] },
  { name: "world-atlas", bare: [], files: ["LICENSE", "countries-50m.json"] },
];

const CONTENT_TYPES = {
  ".js": "text/javascript; charset=utf-8",
  ".json": "application/json; charset=utf-8",
  "": "text/plain; charset=utf-8",  // LICENSE
};

const STYLE_MARKER = "<!--@STYLE@-->";
const SCRIPT_MARKER = "<!--@SCRIPT@-->";

class BuildError extends Error {}

function fail(message) {
  throw new BuildError(message);
}

function shown(path) {
  return relative(process.cwd(), path) || path;
}

function readText(path) {
  try {
    return readFileSync(path, "utf8");
  } catch (error) {
    fail(`cannot read ${shown(path)}: ${error.message}`);
  }
}

// The files of a folder with the given ending, in file-name order (byte order, not locale).
function partsOf(folder, ending) {
  if (!existsSync(folder)) return [];
  return readdirSync(folder)
    .filter((name) => name.endsWith(ending) && statSync(join(folder, name)).isFile())
    .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))
    .map((name) => join(folder, name));
}

// Replaces the one line holding `marker` by `text`.
function fillMarker(frame, marker, text, framePath) {
  const first = frame.indexOf(marker);
  if (first < 0) fail(`${shown(framePath)} has no ${marker} line`);
  if (frame.indexOf(marker, first + marker.length) >= 0) fail(`${shown(framePath)} has ${marker} twice`);
  const lineStart = frame.lastIndexOf("\n", first) + 1;
  const lineEnd = frame.indexOf("\n", first);
  const end = lineEnd < 0 ? frame.length : lineEnd + 1;
  return frame.slice(0, lineStart) + text + frame.slice(end);
}

// One element's content from several files, each after a comment naming it. A file whose text
// would close the element early is refused.
function joinParts(paths, closing, comment) {
  let out = "";
  for (const path of paths) {
    let text = readText(path);
    if (text.toLowerCase().includes(closing)) fail(`${shown(path)} contains "${closing}", which would end the page's element early`);
    if (text.length && !text.endsWith("\n")) text += "\n";
    out += comment(posix.basename(path)) + "\n" + text;
  }
  return out;
}

export function assemblePage() {
  const framePath = join(pageDir, "index.html");
  const frame = readText(framePath);
  const styles = partsOf(join(pageDir, "css"), ".css");
  const scripts = partsOf(join(pageDir, "js"), ".js");
  const style = `<style>\n${joinParts(styles, "</style", (name) => `/* ${name} */`)}</style>\n`;
  const script = `<script type="module">\n${joinParts(scripts, "</script", (name) => `// ${name}`)}</script>\n`;
  let page = fillMarker(frame, STYLE_MARKER, style, framePath);
  page = fillMarker(page, SCRIPT_MARKER, script, framePath);
  return { page, inputs: [framePath, ...styles, ...scripts], scripts };
}

// Import specifiers of a module's static imports and re-exports, and of dynamic imports of a
// string literal.
function importsOf(source) {
  const found = [];
  const patterns = [
    /^[ \t]*(?:import|export)\b[^;'"`]*?\bfrom[ \t\n]*(['"])([^'"\n]+)\1/gm,
    /^[ \t]*import[ \t]*(['"])([^'"\n]+)\1/gm,
    /\bimport\([ \t]*(['"])([^'"\n]+)\1[ \t]*\)/g,
  ];
  for (const pattern of patterns) {
    for (const match of source.matchAll(pattern)) found.push(match[2]);
  }
  return found;
}

function checkInstalled() {
  const help = "run scripts/install-deps (it runs npm ci in web/)";
  if (!existsSync(modulesDir)) fail(`web/node_modules is missing: ${help}`);
  const lock = JSON.parse(readText(join(webDir, "package-lock.json")));
  for (const pkg of VENDORED) {
    const locked = lock.packages?.[`node_modules/${pkg.name}`]?.version;
    if (!locked) fail(`web/package-lock.json does not pin ${pkg.name}`);
    const manifest = join(modulesDir, pkg.name, "package.json");
    if (!existsSync(manifest)) fail(`${pkg.name} is not installed in web/node_modules: ${help}`);
    const installed = JSON.parse(readText(manifest)).version;
    if (installed !== locked) fail(`web/node_modules holds ${pkg.name} ${installed} but package-lock.json pins ${locked}: ${help}`);
  }
}

// The vendored files: [{path: "/vendor/...", file, type}], sorted by path.
export function vendoredAssets() {
  checkInstalled();
  const assets = new Map();
  for (const pkg of VENDORED) {
    const root = join(modulesDir, pkg.name);
    const queue = [...pkg.files];
    while (queue.length) {
      const inPackage = queue.shift();
      const path = `/vendor/${pkg.name}/${inPackage}`;
      if (assets.has(path)) continue;
      const file = join(root, inPackage);
      if (!existsSync(file)) fail(`${shown(file)} is missing: run scripts/install-deps`);
      const type = CONTENT_TYPES[posix.extname(inPackage)];
      if (!type) fail(`no content type for ${inPackage}`);
      assets.set(path, { path, file, type });
      if (!inPackage.endsWith(".js")) continue;
      for (const specifier of importsOf(readText(file))) {
        if (specifier.startsWith("./") || specifier.startsWith("../")) {
          const target = posix.normalize(posix.join(posix.dirname(inPackage), specifier));
          if (target.startsWith("../")) fail(`${shown(file)} imports ${specifier}, outside its package`);
          queue.push(target);
        } else if (!pkg.bare.includes(specifier)) {
          fail(`${shown(file)} imports "${specifier}", which the page's import map does not name`);
        }
      }
    }
  }
  return [...assets.values()].sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
}

// The import map of the frame: every target must be a vendored file (or, ending in "/", a
// folder holding some), and every import of the page's script must resolve through it to one.
function checkImports(page, scripts, assets) {
  const paths = new Set(assets.map((asset) => asset.path));
  const mapMatch = page.match(/<script type="importmap">([\s\S]*?)<\/script>/);
  let imports = {};
  if (mapMatch) {
    try {
      imports = JSON.parse(mapMatch[1]).imports ?? {};
    } catch (error) {
      fail(`the import map of web/page/index.html does not parse: ${error.message}`);
    }
  }
  const served = (target) =>
    target.endsWith("/") ? [...paths].some((path) => path.startsWith(target)) : paths.has(target);
  for (const [name, target] of Object.entries(imports)) {
    if (!served(target)) fail(`the import map sends "${name}" to ${target}, which the vendored files do not hold`);
  }
  const resolveSpecifier = (specifier) => {
    if (specifier.startsWith("/") && !specifier.startsWith("//")) return specifier;
    if (imports[specifier]) return imports[specifier];
    let best = "";
    for (const name of Object.keys(imports)) {
      if (name.endsWith("/") && specifier.startsWith(name) && name.length > best.length) best = name;
    }
    return best ? imports[best] + specifier.slice(best.length) : null;
  };
  for (const script of scripts) {
    for (const specifier of importsOf(readText(script))) {
      const target = resolveSpecifier(specifier);
      if (!target || !paths.has(target)) {
        fail(`${shown(script)} imports "${specifier}", which is not among the vendored files (the list is in web/assemble.mjs)`);
      }
    }
  }
}

function sha256(path) {
  return createHash("sha256").update(readFileSync(path)).digest("hex");
}

function cString(text) {
  return JSON.stringify(text);  // the C++ escapes of a JSON string literal suffice for these paths
}

function asmPath(path) {
  return path.replace(/\\/g, "\\\\").replace(/"/g, '\\"');
}

// The generated source: each file becomes a symbol in read-only data by .incbin, its size the
// one read here (the build runs this again whenever a file changes, through the depfile), and
// the file's hash in the text makes a compiler cache see a changed file even when its size
// stays.
function generatedSource(pageFile, assets) {
  const blobs = [{ file: pageFile }, ...assets];
  const lines = [];
  lines.push("// Generated by web/assemble.mjs from web/page/ and web/node_modules: do not edit.");
  lines.push('#include "drovi/server/viewer_page.h"');
  lines.push("");
  lines.push("#include <array>");
  lines.push("");
  const asm = [];
  blobs.forEach((blob, index) => {
    const symbol = `drovi_viewer_page_blob_${index}`;
    const size = statSync(blob.file).size;
    blob.symbol = symbol;
    blob.size = size;
    asm.push(`# ${sha256(blob.file)}`);
    asm.push(`.globl ${symbol}`, `.hidden ${symbol}`, `.type ${symbol}, @object`, `.balign 16`, `${symbol}:`);
    asm.push(`.incbin "${asmPath(blob.file)}"`);
    asm.push(`${symbol}_end:`, `.size ${symbol}, ${symbol}_end - ${symbol}`);
    lines.push(`extern "C" const char ${symbol}[];`);
  });
  lines.push("");
  lines.push('__asm__(".pushsection .rodata.drovi_viewer_page, \\"a\\", @progbits\\n"');
  for (const line of asm) lines.push(`        ${cString(line + "\n")}`);
  lines.push('        ".popsection\\n");');
  lines.push("");
  lines.push("namespace drovi {");
  lines.push("namespace {");
  lines.push("");
  lines.push(`constexpr std::array<ViewerPageAsset, ${assets.length}> kAssets{{`);
  for (const asset of assets) {
    lines.push(`    {${cString(asset.path)}, ${cString(asset.type)}, {${asset.symbol}, ${asset.size}}},`);
  }
  lines.push("}};");
  lines.push("");
  lines.push("}  // namespace");
  lines.push("");
  lines.push(`std::string_view viewerPage() { return {${blobs[0].symbol}, ${blobs[0].size}}; }`);
  lines.push("");
  lines.push("std::span<const ViewerPageAsset> viewerPageAssets() { return kAssets; }");
  lines.push("");
  lines.push("}  // namespace drovi");
  return lines.join("\n") + "\n";
}

function depfileEscape(path) {
  return path.replace(/([ #$\\])/g, "\\$1");
}

function writeIfChanged(path, text) {
  if (existsSync(path) && readFileSync(path, "utf8") === text) return;
  writeFileSync(path, text);
}

function embed(outDir) {
  const { page, inputs, scripts } = assemblePage();
  const assets = vendoredAssets();
  checkImports(page, scripts, assets);
  mkdirSync(outDir, { recursive: true });
  const pageFile = join(outDir, "viewer_page.html");
  const source = join(outDir, "viewer_page_data.cpp");
  writeIfChanged(pageFile, page);
  // Always written: the build reruns this step only when an input changed, and the object must
  // then be rebuilt even if the text came out the same (an .incbin'd file is no input the
  // compiler reports).
  writeFileSync(source, generatedSource(pageFile, assets));
  const read = [scriptPath, join(webDir, "package-lock.json"), ...inputs, ...assets.map((asset) => asset.file)];
  writeFileSync(join(outDir, "viewer_page.d"), `${depfileEscape(source)}: ${read.map(depfileEscape).join(" \\\n  ")}\n`);
}

function main(args) {
  try {
    if (args.length === 0) {
      const { page, scripts } = assemblePage();
      checkImports(page, scripts, vendoredAssets());
      process.stdout.write(page);
    } else if (args.length === 2 && args[0] === "--embed") {
      embed(resolve(args[1]));
    } else {
      fail("usage: node web/assemble.mjs [--embed DIR]");
    }
  } catch (error) {
    if (!(error instanceof BuildError)) throw error;
    process.stderr.write(`web/assemble.mjs: ${error.message}\n`);
    process.exit(1);
  }
}

if (process.argv[1] && resolve(process.argv[1]) === scriptPath) main(process.argv.slice(2));
