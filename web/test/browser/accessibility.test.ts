// What a screen reader gets, read from Chromium's own accessibility tree: the
// dice as toggle buttons named by value and hold, the categories named by
// the category first with the preview or score, the standings as a list of
// named rows, the windows by their titles, and turn changes and chat lines
// spoken through the live region.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import type { Browser, Page } from "playwright-core";
import { join, launchBrowser, newPage, pageErrors, Server, startGame, startServer, waitForMyTurn } from "./harness";
import { CATEGORIES } from "../../src/rules";

let server: Server;
let browser: Browser;
before(async () => {
  [server, browser] = await Promise.all([startServer(["--bots", "1", "--bot-delay-ms", "0", "--seed", "13"]), launchBrowser()]);
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

interface AXNode { role: string; name: string; pressed?: string; disabled?: boolean }

// The nodes Chromium exposes (ignored ones left out), by role and name.
async function accessibleNodes(page: Page): Promise<AXNode[]> {
  const session = await page.context().newCDPSession(page);
  const { nodes } = await session.send("Accessibility.getFullAXTree") as { nodes: any[] };
  await session.detach();
  return nodes.filter((n) => !n.ignored).map((n) => {
    const prop = (name: string) => n.properties?.find((p: any) => p.name === name)?.value?.value;
    return { role: n.role?.value ?? "", name: n.name?.value ?? "", pressed: prop("pressed"), disabled: prop("disabled") };
  });
}

test("the accessibility tree names what the desktop's does", async () => {
  const { page } = await newPage(browser);
  await join(page, server.webUrl, "Anna");
  await startGame(page);
  await waitForMyTurn(page);
  await page.locator("#announcer", { hasText: "Am Zug: Du!" }).waitFor({ state: "attached" });

  let nodes = await accessibleNodes(page);
  const named = (role: string, name: string | RegExp) =>
    nodes.find((n) => n.role === role && (typeof name === "string" ? n.name === name : name.test(n.name)));
  for (let i = 1; i <= 5; ++i) assert.ok(named("button", `Würfel ${i}: leer`), `die ${i} before the roll`);
  for (const category of CATEGORIES) assert.ok(named("button", `${category}: -`), `${category} open`);
  assert.ok(named("button", "Würfeln (3 übrig)"));
  assert.ok(named("list", "Live-Punktestand"));
  assert.ok(named("listitem", "Anna (Du): 0 Punkte, am Zug"));
  assert.ok(named("listitem", /^Bot 1: \d+ Punkte$/));
  assert.ok(named("button", "Senden"));
  assert.ok(named("textbox", "Chat-Nachricht"));

  await page.locator("#roll_button").click();
  await page.locator("#roll_button", { hasText: "(2 übrig)" }).waitFor();
  await page.locator('.die[data-die="2"]').click();
  await page.locator('.die[data-die="2"][aria-pressed="true"]').waitFor();
  const values = await page.$$eval(".die", (dice) => dice.map((d) => Number((d as HTMLElement).dataset.value)));
  nodes = await accessibleNodes(page);
  const third = named("button", `Würfel 3: ${values[2]}, gehalten`);
  assert.ok(third, "a held die says so");
  assert.equal(third!.pressed, "true");
  assert.equal(named("button", `Würfel 1: ${values[0]}`)?.pressed, "false");
  for (const category of CATEGORIES) assert.ok(named("button", new RegExp(`^${category}: \\+\\d+$`)), `${category} previews`);

  // Windows are named by their titles.
  await page.locator("#highscores_button").click();
  nodes = await accessibleNodes(page);
  assert.ok(named("dialog", "🏆 Highscore-Liste (Top 10)"));
  await page.keyboard.press("Escape");
  await page.locator("#highscore_window").waitFor({ state: "detached" });

  // A chat line is spoken.
  await page.locator("#table_chat-entry").fill("Viel Glück");
  await page.locator("#table_chat-entry").press("Enter");
  await page.locator("#announcer", { hasText: "Anna: Viel Glück" }).waitFor({ state: "attached" });
  assert.equal(await page.locator("#announcer").getAttribute("aria-live"), "polite");
  assert.deepEqual(pageErrors(page), []);
});
