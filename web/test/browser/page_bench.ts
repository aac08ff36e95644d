// The page's cost in headless Chromium beside a blank page with the same
// fonts, in one run against one server: bytes for a first visit and for a
// reload, the time from navigation to a usable connect screen and to the
// lobby, and the JS heap. Figures in bench/README.md.
//   node <build>/web-tests/browser/page_bench.mjs [RUNS]   (WURLIX_SERVER, WURLIX_WEB_ROOT set)
import { copyFileSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { BrowserContext, CDPSession, Page } from "playwright-core";
import { DESKTOP, launchBrowser, startServer } from "./harness";

const runs = Number(process.argv[2] ?? 7);

// The built page and, beside it, a blank page that shows one line in the
// page's font stack and loads nothing else.
const root = mkdtempSync(join(tmpdir(), "wurlix-bench-"));
for (const name of readdirSync(process.env.WURLIX_WEB_ROOT!)) copyFileSync(join(process.env.WURLIX_WEB_ROOT!, name), join(root, name));
writeFileSync(join(root, "blank.html"), `<!doctype html><html lang="de"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1"><title>Wurlix</title>
<style>body{margin:0;background:#1e1e2e;color:#cdd6f4;font:10pt Helvetica,"Nimbus Sans",Arial,sans-serif}</style>
</head><body><p id="ready">NETZWERK WURLIX</p></body></html>`);
process.env.WURLIX_WEB_ROOT = root;

// Bytes until the connect screen is usable, and until the lobby: the first
// tap or key lets the page fetch its sounds, which the second count holds.
interface Visit { bytes: number; bytesToLobby: number; usableMs: number; lobbyMs: number; clickToLobbyMs: number }

async function recordBytes(session: CDPSession): Promise<() => number> {
  let bytes = 0;
  const onFinished = (event: { encodedDataLength: number }) => { bytes += event.encodedDataLength; };
  await session.send("Network.enable");
  session.on("Network.loadingFinished", onFinished);
  // WebSocket frames are the game, not the page: not counted.
  return () => bytes;
}

async function heapBytes(session: CDPSession): Promise<number> {
  await session.send("HeapProfiler.collectGarbage");
  await session.send("Performance.enable");
  const { metrics } = await session.send("Performance.getMetrics") as { metrics: { name: string; value: number }[] };
  return metrics.find((m) => m.name === "JSHeapUsedSize")!.value;
}

const now = (page: Page) => page.evaluate(() => performance.now());

async function visitPage(page: Page, url: string, bytes: () => number, first: boolean, name: string): Promise<Visit> {
  const before = bytes();
  if (first) await page.goto(url);
  else await page.reload();
  let usableMs = NaN;
  let usableBytes = NaN;
  let clickMs = NaN;
  if (first) {
    await page.locator("#connect_button:enabled").waitFor();
    usableMs = await now(page);
    usableBytes = bytes() - before;
    await page.locator("#name_entry").fill(name);
    clickMs = await now(page);
    await page.locator("#connect_button").click();
  }
  await page.locator("#lobby_list_label", { hasText: "Verbundene Spieler:" }).waitFor();
  const lobbyMs = await now(page);
  // The sounds come with the first tap: waited for, so that they are counted.
  if (first) await page.waitForLoadState("networkidle");
  if (!first) {
    usableMs = lobbyMs;
    usableBytes = bytes() - before;
  }
  return { bytes: usableBytes, bytesToLobby: bytes() - before, usableMs, lobbyMs, clickToLobbyMs: lobbyMs - clickMs };
}

async function visitBlank(page: Page, url: string, bytes: () => number, first: boolean): Promise<Visit> {
  const before = bytes();
  if (first) await page.goto(url);
  else await page.reload();
  await page.locator("#ready").waitFor();
  const usableMs = await now(page);
  const shown = bytes() - before;
  return { bytes: shown, bytesToLobby: shown, usableMs, lobbyMs: NaN, clickToLobbyMs: NaN };
}

const median = (values: number[]) => {
  const sorted = values.filter((v) => !Number.isNaN(v)).sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
};

const server = await startServer(["--bot-delay-ms", "0"]);
const browser = await launchBrowser();
const results: { [key: string]: number[] } = {};
const add = (key: string, value: number) => (results[key] ??= []).push(value);
try {
  for (let run = 0; run < runs; ++run) {
    // Page and blank page take turns, each in a fresh context (an empty cache).
    for (const kind of ["page", "blank"] as const) {
      const context: BrowserContext = await browser.newContext(DESKTOP);
      const page = await context.newPage();
      const session = await context.newCDPSession(page);
      const bytes = await recordBytes(session);
      const url = kind === "page" ? server.webUrl : `${server.webUrl}blank.html`;
      const visit = kind === "page" ? (first: boolean) => visitPage(page, url, bytes, first, `Bench ${run}`)
                                    : (first: boolean) => visitBlank(page, url, bytes, first);
      const firstVisit = await visit(true);
      const reload = await visit(false);
      add(`${kind} first bytes`, firstVisit.bytes);
      add(`${kind} first bytes to lobby`, firstVisit.bytesToLobby);
      add(`${kind} click to lobby ms`, firstVisit.clickToLobbyMs);
      add(`${kind} first usable ms`, firstVisit.usableMs);
      add(`${kind} first lobby ms`, firstVisit.lobbyMs);
      add(`${kind} reload bytes`, reload.bytes);
      add(`${kind} reload usable ms`, reload.usableMs);
      add(`${kind} heap bytes`, await heapBytes(session));
      await context.close();
    }
  }
  const rows: string[] = [];
  const pair = (label: string, key: string, unit: string, scale = 1) => {
    const page = median(results[`page ${key}`]) / scale;
    const blank = median(results[`blank ${key}`]) / scale;
    const ratio = Number.isNaN(blank) || blank === 0 ? "" : `${(page / blank).toFixed(2)}x`;
    rows.push(`| ${label} | ${page.toFixed(1)} ${unit} | ${Number.isNaN(blank) ? "-" : `${blank.toFixed(1)} ${unit}`} | ${ratio} |`);
  };
  pair("first visit, bytes until the connect screen is usable", "first bytes", "KiB", 1024);
  pair("first visit, bytes until the lobby (with the sounds the first tap fetches)", "first bytes to lobby", "KiB", 1024);
  pair("reload, bytes transferred", "reload bytes", "KiB", 1024);
  pair("navigation to a usable connect screen (blank: its text shown)", "first usable ms", "ms");
  pair("navigation to the lobby (first visit, name typed by the script)", "first lobby ms", "ms");
  pair("click on \"Verbinden 🔗\" to the lobby", "click to lobby ms", "ms");
  pair("reload to the lobby again, no typing (blank: reload to its text)", "reload usable ms", "ms");
  pair("JS heap used after a garbage collection", "heap bytes", "KiB", 1024);
  console.log(`${runs} runs each, medians; Chromium ${browser.version()}`);
  console.log("| | page | blank page | page / blank |\n|---|---|---|---|");
  console.log(rows.join("\n"));
} finally {
  await browser.close();
  await server.stop();
  rmSync(root, { recursive: true, force: true });
}
