// The server gone: the page says "Verbindung verloren – verbinde neu…" and
// keeps trying; when the server is back it sits at the same table again
// without the connect screen, and plays.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import type { Browser } from "playwright-core";
import { DesktopClient, join, launchBrowser, newPage, pageErrors, Server, startGame, startServer, waitForMyTurn } from "./harness";

const SERVER_ARGS = ["--bots", "1", "--bot-delay-ms", "0", "--seed", "17"];
let server: Server;
let browser: Browser;
before(async () => {
  [server, browser] = await Promise.all([startServer(SERVER_ARGS), launchBrowser()]);
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

for (const [how, signal] of [["stops", "SIGTERM"], ["is killed", "SIGKILL"]] as const) {
  test(`the server ${how} and comes back`, async () => {
    const { page, context } = await newPage(browser);
    await join(page, `${server.webUrl}#runde`, "Anna");
    await startGame(page);
    await waitForMyTurn(page);

    const ports = { game: server.gamePort, web: server.webPort };
    await server.stop(signal);
    const banner = page.locator("#connection_banner");
    await banner.waitFor({ state: "visible" });
    assert.match((await banner.textContent())!, /Verbindung verloren – verbinde neu…$/);
    assert.equal(await page.locator("#connect_screen").count(), 0);

    server = await startServer(SERVER_ARGS, ports);
    await banner.waitFor({ state: "hidden" });
    await page.locator("#lobby_list_label", { hasText: "• Anna (Host)" }).waitFor();
    assert.equal(await page.locator("#connect_screen").count(), 0);
    await startGame(page);
    await waitForMyTurn(page);
    await page.locator("#roll_button").click();
    await page.locator("#roll_button", { hasText: "(2 übrig)" }).waitFor();
    assert.deepEqual(pageErrors(page), []);
    await context.close();
  });
}

test("a refusal brings the connect screen back with the server's words", async () => {
  const { page } = await newPage(browser);
  await page.goto(server.webUrl);
  await page.locator("#name_entry").fill("Ein Name, der für den Server zu lang ist");
  await page.locator("#connect_button").click();
  const box = page.locator("#error_box");
  await box.waitFor();
  assert.equal(await box.locator(".box-text").textContent(), "Der Name ist zu lang (höchstens 32 Zeichen).");
  await box.locator(".ok").click();
  await page.locator("#connect_screen").waitFor();
  assert.equal(await page.locator("#connection_banner").isVisible(), false);
  // The refused name is not kept for a reload.
  assert.equal(await page.evaluate(() => sessionStorage.getItem("wurlix.nameLine")), null);
});

// The server stays, the connection goes: here another connection of the same
// name from the same address takes the seat over, which closes the page's.
// The page comes back to the table of the running game, its chat kept.
test("a connection lost mid-game comes back to the table with its chat", async () => {
  const { page } = await newPage(browser);
  await join(page, `${server.webUrl}#mitte`, "Anna");
  const ben = await DesktopClient.connect(server.gamePort, "Ben #mitte");
  await page.locator("#lobby_list_label", { hasText: "• Ben" }).waitFor();
  await startGame(page);
  await page.locator("#table_chat-entry").fill("Hallo Ben");
  await page.locator("#table_chat-entry").press("Enter");
  await page.locator("#table_chat-log", { hasText: "Anna: Hallo Ben" }).waitFor();
  const table = await page.locator("#game_table").elementHandle();

  const intruder = await DesktopClient.connect(server.gamePort, "Anna #mitte");
  await intruder.waitFor((m) => m.type === "WELCOME", 0, "the intruder's WELCOME");
  // The page takes the seat back, and the game's table is built anew.
  await page.waitForFunction((old) => {
    const now = document.getElementById("game_table");
    return now !== null && now !== old;
  }, table, { polling: 100 });
  await page.locator("#title_label", { hasText: "WURLIX (Du: Anna)" }).waitFor();
  await page.locator("#connection_banner").waitFor({ state: "hidden" });
  assert.ok((await page.locator("#table_chat-log").textContent())!.includes("Anna: Hallo Ben"));
  await page.locator("#leaderboard_container li", { hasText: "Ben" }).waitFor();
  intruder.close();
  ben.close();
  assert.deepEqual(pageErrors(page), []);
});
