// A reload in the middle of a game brings the player back to the same seat
// without typing anything: the same name, the same sheet, and her turns.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import type { Browser } from "playwright-core";
import { DesktopClient, join, launchBrowser, newPage, pageErrors, rollAndScore, Server, sheet, startGame, startServer, waitForMyTurn } from "./harness";

let server: Server;
let browser: Browser;
let ben: DesktopClient | undefined;
before(async () => {
  [server, browser] = await Promise.all([startServer(["--bot-delay-ms", "0", "--seed", "3"]), launchBrowser()]);
});
after(async () => {
  ben?.close();
  await browser?.close();
  await server?.stop();
});

// Ben, a desktop player at the same table, keeps the game going while Anna's
// page reloads: a game whose last person leaves ends at once, and a player
// who leaves during her own turn loses the rest of it, so she reloads during
// his.
test("a reload mid-game keeps the seat", async () => {
  const { page } = await newPage(browser);
  await join(page, `${server.webUrl}#abend`, "Anna");
  ben = await DesktopClient.connect(server.gamePort, "Ben #abend");
  await page.locator("#lobby_list_label", { hasText: "• Ben" }).waitFor();
  await startGame(page);
  await waitForMyTurn(page);
  const first = await rollAndScore(page);
  await page.locator("#turn_label", { hasText: "Am Zug: Ben" }).waitFor();
  const before = await sheet(page);
  assert.equal(before[first.category], String(first.preview));

  await page.reload();
  await page.locator("#game_table").waitFor();
  await page.locator("#title_label", { hasText: "WURLIX (Du: Anna)" }).waitFor();
  await page.locator("#turn_label", { hasText: "Am Zug: Ben" }).waitFor();
  assert.equal(await page.locator("#connect_screen").count(), 0);
  assert.deepEqual(await sheet(page), before);

  // Ben plays his turn; then it is Anna's again, on the reloaded page.
  const seen = ben.messages.length;
  ben.send({ action: "ROLL" });
  await ben.waitFor((m) => m.type === "GAME_UPDATE" && m.rolls_left === 2, seen, "Ben's roll");
  ben.send({ action: "SELECT_SCORE", category: "Chance" });
  const back = await ben.waitFor((m) => m.type === "GAME_UPDATE" && m.current_player === "Anna", seen, "Anna's turn");
  assert.deepEqual(Object.keys(back.scores), ["Anna", "Ben"]);
  assert.equal(back.scores.Anna[first.category], first.preview);
  await waitForMyTurn(page);
  const second = await rollAndScore(page);
  const scored = await ben.waitFor((m) => m.type === "GAME_UPDATE" && m.scores.Anna[second.category] !== null &&
    m.scores.Anna[second.category] !== undefined, seen, "Anna's second score");
  assert.equal(scored.scores.Anna[second.category], second.preview);
  assert.deepEqual(pageErrors(page), []);
});
