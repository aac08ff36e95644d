// Takes the pictures of the table in docs/screenshots: a desktop window and a
// phone upright, in the middle of a game against two computer players.
//   node <build>/web-tests/browser/screenshots.mjs OUT_DIR   (WURLIX_SERVER, WURLIX_WEB_ROOT set)
import { DESKTOP, DesktopClient, launchBrowser, newPage, PIXEL_7, startServer, waitForMyTurn } from "./harness";
import type { Page } from "playwright-core";

const out = process.argv[2];
if (!out) throw new Error("usage: screenshots.mjs OUT_DIR");
const server = await startServer(["--bots", "2", "--bot-delay-ms", "0", "--seed", "21"]);
const browser = await launchBrowser();
try {
  const ben = await DesktopClient.connect(server.gamePort, "Ben");
  await ben.waitFor((m) => m.type === "WELCOME");
  const { page: desk } = await newPage(browser, DESKTOP);
  const { page: phone } = await newPage(browser, PIXEL_7);
  await desk.goto(server.webUrl);
  await desk.locator("#name_entry").fill("Anna");
  await desk.locator("#connect_button").click();
  await desk.locator("#lobby_frame").waitFor();
  await phone.goto(server.webUrl);
  await phone.locator("#name_entry").fill("Carla");
  await phone.locator("#connect_button").tap();
  await phone.locator("#lobby_list_label", { hasText: "• Carla" }).waitFor();
  // Ben hosts (he came first) and starts; he plays his turns from the test.
  ben.send({ action: "CHAT_MESSAGE", text: "Viel Glück!" });
  ben.send({ action: "START_GAME" });
  await desk.locator("#game_table").waitFor();
  await phone.locator("#game_table").waitFor();
  // Ben plays whenever it is his turn, until the pictures are taken.
  let done = false;
  const benPlays = (async () => {
    let seen = 0;
    while (!done) {
      await ben.waitFor((m) => m.type === "GAME_UPDATE", seen).catch(() => undefined);
      seen = ben.messages.length;
      const last = ben.lastGameUpdate();
      if (!last || last.current_player !== "Ben") continue;
      if (last.rolls_left === 3) ben.send({ action: "ROLL" });
      else ben.send({ action: "SELECT_SCORE", category: ["Chance", "Sechser", "Fünfer", "Viererpasch"].find((c) => last.scores.Ben[c] == null) });
    }
  })();
  const playTurn = async (page: Page, tap: boolean) => {
    await waitForMyTurn(page);
    const press = (selector: string) => tap ? page.locator(selector).first().tap() : page.locator(selector).first().click();
    await press("#roll_button");
    await page.locator("#roll_button", { hasText: "(2 übrig)" }).waitFor();
    await press(".score-button.preview:enabled");
    await page.locator("#roll_button:disabled").waitFor();
  };
  // Two rounds: every sheet gets scores; then Anna's turn after a roll with two dice held.
  for (let round = 0; round < 2; ++round) {
    await playTurn(desk, false);
    await playTurn(phone, true);
  }
  await waitForMyTurn(desk);
  await desk.locator("#table_chat-entry").fill("Mal sehen, ob noch eine kommt.");
  await desk.locator("#table_chat-entry").press("Enter");
  await desk.locator("#roll_button").click();
  await desk.locator("#roll_button", { hasText: "(2 übrig)" }).waitFor();
  await desk.locator('.die[data-die="0"]').click();
  await desk.locator('.die[data-die="0"][aria-pressed="true"]').waitFor();
  await desk.locator('.die[data-die="1"]').click();
  await desk.locator('.die[data-die="1"][aria-pressed="true"]').waitFor();
  await desk.locator("#table_chat-log", { hasText: "Mal sehen" }).waitFor();
  await phone.locator("#table_chat-log", { hasText: "Mal sehen" }).waitFor({ state: "attached" });
  await desk.screenshot({ path: `${out}/web_table_desktop.png` });
  await phone.screenshot({ path: `${out}/web_table_phone.png` });
  done = true;
  ben.close();
  await benPlays;
} finally {
  await browser.close();
  await server.stop();
}
