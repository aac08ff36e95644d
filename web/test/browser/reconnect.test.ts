// The server gone: the page says "Verbindung verloren – verbinde neu…" and
// keeps trying; when the server is back it sits at the same table again
// without the connect screen, and plays.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import type { Browser } from "playwright-core";
import { join, launchBrowser, newPage, pageErrors, Server, startGame, startServer, waitForMyTurn } from "./harness";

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
