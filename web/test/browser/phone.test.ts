// A phone upright (Pixel 7, 412 x 915, and a 360 px one): the table fits without sideways
// scrolling, dice, roll button and every category are on screen and at least
// 44 px high, the chat folds away behind its button, and a turn plays by taps.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import type { Browser, Page } from "playwright-core";
import { launchBrowser, newPage, pageErrors, PIXEL_7, Server, startServer } from "./harness";

let server: Server;
let browser: Browser;
before(async () => {
  [server, browser] = await Promise.all([startServer(["--bots", "2", "--bot-delay-ms", "0", "--seed", "5"]), launchBrowser()]);
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

async function noSidewaysScroll(page: Page): Promise<void> {
  const { scrollWidth, innerWidth } = await page.evaluate(() =>
    ({ scrollWidth: document.documentElement.scrollWidth, innerWidth: window.innerWidth }));
  assert.ok(scrollWidth <= innerWidth, `page ${scrollWidth} px wide in a ${innerWidth} px window`);
}

// Dice, roll button and every category inside the viewport, each at least
// 44 px high.
async function everythingToTapOnScreen(page: Page, viewport: { width: number; height: number }): Promise<void> {
  const targets = page.locator(".die, #roll_button, .score-button");
  assert.equal(await targets.count(), 5 + 1 + 13);
  for (const box of await targets.evaluateAll((nodes) => nodes.map((n) => {
    const r = n.getBoundingClientRect();
    return { name: n.getAttribute("aria-label") ?? n.textContent, left: r.left, right: r.right, top: r.top, bottom: r.bottom, height: r.height };
  }))) {
    assert.ok(box.left >= 0 && box.right <= viewport.width, `${box.name} within the width`);
    assert.ok(box.top >= 0 && box.bottom <= viewport.height, `${box.name} on screen (${box.top}..${box.bottom})`);
    assert.ok(box.height >= 44, `${box.name} is ${box.height} px high`);
  }
}

test("a phone upright fits and plays", async () => {
  const { page } = await newPage(browser, PIXEL_7);
  await page.goto(server.webUrl);
  await noSidewaysScroll(page);
  await page.locator("#name_entry").fill("Maximiliane Mustermann");
  await page.locator("#connect_button").tap();
  await page.locator("#start_game_btn:enabled").tap();
  await page.locator("#game_table").waitFor();
  await page.locator("#turn_label", { hasText: "Am Zug: Du!" }).waitFor();
  await noSidewaysScroll(page);

  await everythingToTapOnScreen(page, PIXEL_7.viewport);

  // The chat is folded away until its button opens it.
  const chat = page.locator("#table_chat");
  assert.equal(await chat.isVisible(), false);
  await page.locator("#chat_toggle").tap();
  await chat.waitFor({ state: "visible" });
  assert.equal(await page.locator("#chat_toggle").getAttribute("aria-expanded"), "true");
  await noSidewaysScroll(page);
  await page.locator("#chat_toggle").tap();
  await chat.waitFor({ state: "hidden" });

  // A turn by taps: roll, hold a die, roll again, enter a preview.
  await page.locator("#roll_button").tap();
  await page.locator("#roll_button", { hasText: "(2 übrig)" }).waitFor();
  await page.locator(".score-button.preview").first().waitFor();
  await page.locator('.die[data-die="0"]').tap();
  await page.locator('.die[data-die="0"][aria-pressed="true"]').waitFor();
  await page.locator("#roll_button").tap();
  await page.locator("#roll_button", { hasText: "(1 übrig)" }).waitFor();
  const preview = page.locator(".score-button.preview:enabled").first();
  await preview.waitFor();
  const category = (await preview.getAttribute("data-category"))!;
  await preview.tap();
  await page.locator(`.score-button.entered[data-category="${category}"]`).waitFor();
  await noSidewaysScroll(page);
  assert.deepEqual(pageErrors(page), []);
});

// The narrowest phone the page is made for, joining the game above to watch.
test("a 360 px phone fits", async () => {
  const viewport = { width: 360, height: 740 };
  const { page } = await newPage(browser, { ...PIXEL_7, viewport });
  await page.goto(server.webUrl);
  await noSidewaysScroll(page);
  await page.locator("#name_entry").fill("Zoe");
  await page.locator("#connect_button").tap();
  await page.locator("#game_table").waitFor();
  await noSidewaysScroll(page);
  await everythingToTapOnScreen(page, viewport);
  assert.deepEqual(pageErrors(page), []);
});
