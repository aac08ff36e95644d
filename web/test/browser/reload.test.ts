// A reload in the middle of a game brings the player back to the same seat
// without typing anything: the same name, the same sheet, the turn still hers.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import type { Browser } from "playwright-core";
import { join, launchBrowser, newPage, pageErrors, rollAndScore, Server, sheet, startGame, startServer, waitForMyTurn } from "./harness";

let server: Server;
let browser: Browser;
before(async () => {
  [server, browser] = await Promise.all([startServer(["--bots", "1", "--bot-delay-ms", "0", "--seed", "3"]), launchBrowser()]);
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

test("a reload mid-game keeps the seat", async () => {
  const { page } = await newPage(browser);
  await join(page, `${server.webUrl}#abend`, "Anna");
  await startGame(page);
  await waitForMyTurn(page);
  const first = await rollAndScore(page);
  await waitForMyTurn(page);
  await page.locator("#roll_button").click();
  await page.locator("#roll_button", { hasText: "(2 übrig)" }).waitFor();
  await page.locator(".score-button.preview").first().waitFor();
  const dice = await page.$$eval(".die", (dice) => dice.map((d) => (d as HTMLElement).dataset.value));
  const before = await sheet(page);

  await page.reload();
  await page.locator("#game_table").waitFor();
  await page.locator("#title_label", { hasText: "WURLIX (Du: Anna)" }).waitFor();
  await page.locator("#roll_button:enabled", { hasText: "Würfeln (2 übrig)" }).waitFor();
  assert.equal((await sheet(page))[first.category], String(first.preview));
  assert.deepEqual(await sheet(page), before);
  assert.deepEqual(await page.$$eval(".die", (dice) => dice.map((d) => (d as HTMLElement).dataset.value)), dice);

  // Still her turn to finish: the seat plays on.
  const preview = page.locator(".score-button.preview:enabled").first();
  const category = (await preview.getAttribute("data-category"))!;
  await preview.click();
  await page.locator(`.score-button.entered[data-category="${category}"]`).waitFor();
  assert.equal(await page.locator("#connect_screen").count(), 0);
  assert.deepEqual(pageErrors(page), []);
});
