// Keyboard play as on the desktop: the connect screen and the lobby by Tab and
// Enter, then 1 to 5 hold a die, W rolls, Tab reaches the categories and Enter
// scores; typing in the chat never plays.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import type { Browser, Page } from "playwright-core";
import { launchBrowser, newPage, pageErrors, Server, startServer } from "./harness";

let server: Server;
let browser: Browser;
before(async () => {
  [server, browser] = await Promise.all([startServer(["--bots", "1", "--bot-delay-ms", "0", "--seed", "9"]), launchBrowser()]);
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

// Presses Tab until the focused element matches `selector` (at most `limit` times).
async function tabTo(page: Page, selector: string, limit = 40): Promise<void> {
  for (let i = 0; i < limit; ++i) {
    if (await page.evaluate((s) => document.activeElement?.matches(s) ?? false, selector)) return;
    await page.keyboard.press("Tab");
  }
  throw new Error(`Tab never reached ${selector}`);
}

const held = (page: Page) => page.$$eval(".die", (dice) => dice.map((d) => d.getAttribute("aria-pressed") === "true"));

test("keyboard play", async () => {
  const { page } = await newPage(browser);
  await page.goto(server.webUrl);
  await tabTo(page, "#name_entry");
  await page.keyboard.press("Control+A");
  await page.keyboard.type("Kim");
  await page.keyboard.press("Enter");
  await page.locator("#start_game_btn:enabled").waitFor();
  await tabTo(page, "#start_game_btn");
  await page.keyboard.press("Enter");
  await page.locator("#turn_label", { hasText: "Am Zug: Du!" }).waitFor();

  // Typing a W and digits into the chat is chat, not play.
  await page.locator("#table_chat-entry").focus();
  await page.keyboard.type("w1");
  assert.equal(await page.locator("#roll_button").textContent(), "Würfeln (3 übrig)");
  await page.keyboard.press("Enter");
  await page.locator("#table_chat-log", { hasText: "Kim: w1" }).waitFor();
  await page.locator("#table_chat-entry").blur();

  await page.keyboard.press("w");
  await page.locator("#roll_button", { hasText: "Würfeln (2 übrig)" }).waitFor();
  await page.keyboard.press("2");
  await page.locator('.die[data-die="1"][aria-pressed="true"]').waitFor();
  await page.keyboard.press("5");
  await page.locator('.die[data-die="4"][aria-pressed="true"]').waitFor();
  assert.deepEqual(await held(page), [false, true, false, false, true]);
  await page.keyboard.press("2");
  await page.locator('.die[data-die="1"][aria-pressed="false"]').waitFor();
  await page.keyboard.press("W");
  await page.locator("#roll_button", { hasText: "Würfeln (1 übrig)" }).waitFor();
  assert.deepEqual(await held(page), [false, false, false, false, true]);

  await tabTo(page, '.score-button[data-category="Chance"]');
  const preview = (await page.locator('.score-button[data-category="Chance"]').textContent())!;
  assert.match(preview, /^\+\d+$/);
  await page.keyboard.press("Enter");
  await page.locator('.score-button.entered[data-category="Chance"]', { hasText: preview.slice(1) }).waitFor();
  assert.deepEqual(pageErrors(page), []);
});
