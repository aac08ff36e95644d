// A whole game in the browser against a computer player: every preview the
// page shows is what the server enters, the result window names the winner
// with the server's totals, and the host starts the next round from it.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import type { Browser } from "playwright-core";
import { join, launchBrowser, newPage, pageErrors, rollAndScore, Server, sheet, startGame, startServer, waitForMyTurn } from "./harness";

let server: Server;
let browser: Browser;
before(async () => {
  [server, browser] = await Promise.all([startServer(["--bots", "1", "--bot-level", "easy", "--bot-delay-ms", "0", "--seed", "7"]), launchBrowser()]);
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

test("a whole game against a computer player", async () => {
  const { page } = await newPage(browser);
  await join(page, server.webUrl, "Anna");
  await page.locator("#lobby_list_label", { hasText: "• Anna (Host)" }).waitFor();
  await page.locator("#lobby_list_label", { hasText: "• Bot 1" }).waitFor();
  await startGame(page);
  await page.locator("#title_label", { hasText: "WURLIX (Du: Anna)" }).waitFor();

  for (let round = 1; round <= 13; ++round) {
    await waitForMyTurn(page);
    const { category, preview } = await rollAndScore(page);
    assert.equal((await sheet(page))[category], String(preview), `round ${round}: ${category} entered as previewed`);
  }

  const results = page.locator("#game_over_window");
  await results.waitFor();
  assert.equal(await results.locator(".result-heading").textContent(), "🎉 SPIEL BEENDET! 🎉");
  assert.equal(await page.locator("#game_over_window_title").textContent(), "🎉 Runden-Ergebnis");
  const rows = await results.locator(".result-rows li").allTextContents();
  assert.equal(rows.length, 2);
  // My total: the sheet's sum plus the bonus for 63 in the upper section.
  const mine = await sheet(page);
  const values = Object.values(mine).map(Number);
  assert.ok(values.every((v) => Number.isInteger(v)), "every category filled");
  const upper = values.slice(0, 6).reduce((a, b) => a + b, 0);
  const total = values.reduce((a, b) => a + b, 0) + (upper >= 63 ? 35 : 0);
  assert.ok(rows.some((r) => r.includes("Anna") && r.endsWith(`${total} Pkt.`)), `${rows} holds Anna with ${total}`);
  const winnerRow = rows[0];
  const winner = (await results.locator("#winner .name").textContent())!;
  assert.ok(winnerRow.startsWith(`🥇 ${winner}`), `${winnerRow} is the winner ${winner}`);

  // The host's next round from the result window: the same table, its sheet open again.
  await results.locator("#new_round_button").click();
  await results.waitFor({ state: "detached" });
  await page.locator('.score-button[data-category="Chance"]', { hasText: /^-$/ }).waitFor();

  // The finished game is in the highscores the page shows.
  await page.locator("#highscores_button").click();
  const list = page.locator("#highscore_window");
  await list.waitFor();
  assert.ok((await list.locator("tbody tr").allTextContents()).some((r) => r.includes("Anna") && r.includes(`${total} Pkt.`)));
  await list.locator(".window-close").click();
  await list.waitFor({ state: "detached" });

  // Ending the game asks first; "Nein" sends nothing, "Ja" ends it for all.
  await page.locator("#end_button").click();
  await page.locator("#confirm_box", { hasText: "Möchtest du das aktuelle Spiel wirklich beenden?" }).waitFor();
  await page.locator("#confirm_box .no").click();
  await page.locator("#confirm_box").waitFor({ state: "detached" });
  await page.locator("#end_button").click();
  await page.locator("#confirm_box .yes").click();
  await page.locator("#info_box", { hasText: "Der Host hat das Spiel beendet." }).waitFor();
  await page.locator("#lobby_frame").waitFor();
  assert.deepEqual(pageErrors(page), []);
});
