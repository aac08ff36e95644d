// Builds the web client into one folder the server serves as it is:
//   node build.mjs --out DIR            the page (and a .gz beside each text file)
//   node build.mjs --tests DIR          the unit tests and browser tests, for Node
// The page's sounds and icons are the desktop's own files, copied.
import { build } from "esbuild";
import { copyFileSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { gzipSync, constants } from "node:zlib";

const here = dirname(fileURLToPath(import.meta.url));
const project = resolve(here, "..");
const args = process.argv.slice(2);
const option = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? resolve(args[i + 1]) : null;
};

const COMPRESSED = new Set([".html", ".js", ".css", ".svg", ".webmanifest", ".json", ".map", ".txt"]);

// Empties `dir` of files: what the last build made and this one does not
// must not be served. Folders are left alone.
function removeFiles(dir) {
  mkdirSync(dir, { recursive: true });
  for (const entry of readdirSync(dir, { withFileTypes: true }))
    if (!entry.isDirectory()) rmSync(join(dir, entry.name));
}

async function buildPage(out) {
  removeFiles(out);
  await build({
    entryPoints: [join(here, "src/main.ts")],
    outfile: join(out, "wurlix.js"),
    bundle: true, minify: true, format: "esm", target: ["es2020"], legalComments: "none", logLevel: "warning",
  });
  await build({
    entryPoints: [join(here, "static/wurlix.css")],
    outfile: join(out, "wurlix.css"),
    bundle: true, minify: true, target: ["chrome90", "firefox90", "safari15"], logLevel: "warning",
  });
  copyFileSync(join(here, "static/index.html"), join(out, "index.html"));
  copyFileSync(join(here, "static/manifest.webmanifest"), join(out, "manifest.webmanifest"));
  copyFileSync(join(project, "packaging/wurlix.svg"), join(out, "wurlix.svg"));
  copyFileSync(join(project, "packaging/wurlix-256.png"), join(out, "wurlix-256.png"));
  for (const sound of ["roll.wav", "score.wav", "win.wav"])
    copyFileSync(join(project, "assets/wurlix_client_sounds", sound), join(out, sound));

  // The server sends NAME.gz to browsers that take gzip: compressed once here.
  for (const name of readdirSync(out)) {
    const ext = name.slice(name.lastIndexOf("."));
    if (!COMPRESSED.has(ext)) continue;
    const bytes = readFileSync(join(out, name));
    writeFileSync(join(out, `${name}.gz`), gzipSync(bytes, { level: constants.Z_BEST_COMPRESSION }));
  }
}

// The built tests run from the build folder, where Node would not find the
// web folder's modules: such a package is imported by its full path instead.
function fromOwnModules(name) {
  const entry = join(here, "node_modules", name, "index.mjs");
  return {
    name: `own-${name}`,
    setup(b) {
      b.onResolve({ filter: new RegExp(`^${name}$`) }, () => ({ path: pathToFileURL(entry).href, external: true }));
    },
  };
}

async function buildTests(out) {
  removeFiles(out);
  const entries = [];
  for (const folder of ["test", "test/browser"])
    for (const name of readdirSync(join(here, folder)))
      if (name.endsWith(".test.ts") || name === "screenshots.ts" || name === "page_bench.ts") entries.push(join(here, folder, name));
  await build({
    entryPoints: entries, outdir: out, outbase: join(here, "test"), outExtension: { ".js": ".mjs" },
    bundle: true, platform: "node", format: "esm", target: ["node18"], logLevel: "warning",
    plugins: [fromOwnModules("playwright-core")],
  });
}

const out = option("--out");
const tests = option("--tests");
if (!out && !tests) {
  console.error("usage: node build.mjs [--out DIR] [--tests DIR]");
  process.exit(2);
}
if (out) await buildPage(out);
if (tests) await buildTests(tests);

