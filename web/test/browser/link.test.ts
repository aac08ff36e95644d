// A link is an invitation: the page opened at "#freunde" sits its player at
// that table, where a desktop client that typed "Ben #freunde" meets her;
// they chat and play turns, each seeing the other's.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import type { Browser } from "playwright-core";
import { DesktopClient, launchBrowser, newPage, pageErrors, rollAndScore, Server, startGame, startServer, waitForMyTurn } from "./harness";

let server: Server;
let browser: Browser;
let ben: DesktopClient | undefined;
before(async () => {
  [server, browser] = await Promise.all([startServer(["--bot-delay-ms", "0", "--seed", "11"]), launchBrowser()]);
});
after(async () => {
  ben?.close();
  await browser?.close();
  await server?.stop();
});

test("a browser and a desktop client at one table through a link", async () => {
  const { page } = await newPage(browser);
  const link = `${server.webUrl}#freunde`;
  const sockets: string[] = [];
  page.on("websocket", (socket) => sockets.push(socket.url()));
  await page.goto(link);
  assert.equal(await page.locator("#table_line").textContent(), "Tisch „freunde“");
  await page.locator("#name_entry").fill("Anna");
  await page.locator("#name_entry").press("Enter");
  await page.locator("#lobby_list_label", { hasText: "• Anna (Host)" }).waitFor();
  assert.equal(await page.locator("#invite_link").inputValue(), link);
  assert.deepEqual(sockets, [`${server.webUrl.replace("http:", "ws:")}ws?table=freunde`]);
  await page.locator("#lobby_chat-log", { hasText: "Du sitzt am Tisch „freunde“." }).waitFor();

  ben = await DesktopClient.connect(server.gamePort, "Ben #freunde");
  const welcome = await ben.waitFor((m) => m.type === "WELCOME", 0, "WELCOME");
  assert.equal(welcome.assigned_name, "Ben");
  await page.locator("#lobby_list_label", { hasText: "• Ben" }).waitFor();
  // Someone at the default table is elsewhere.
  const other = await DesktopClient.connect(server.gamePort, "Otto");
  const otherLobby = await other.waitFor((m) => m.type === "LOBBY_UPDATE", 0, "Otto's lobby");
  assert.deepEqual(otherLobby.players, ["Otto"]);
  other.close();

  // Chat both ways.
  await page.locator("#lobby_chat-entry").fill("  Hallo Ben 🎲  ");
  await page.locator("#lobby_chat .chat-send").click();
  const heard = await ben.waitFor((m) => m.type === "CHAT_MESSAGE" && m.sender === "Anna", 0, "Anna's chat line");
  assert.equal(heard.text, "Hallo Ben 🎲");
  assert.equal(await page.locator("#lobby_chat-entry").inputValue(), "");
  ben.send({ action: "CHAT_MESSAGE", text: "Hallo Anna" });
  await page.locator("#lobby_chat-log", { hasText: "Ben: Hallo Anna" }).waitFor();

  // Anna hosts and starts; each plays a turn and sees the other's score.
  await startGame(page);
  await waitForMyTurn(page);
  const mine = await rollAndScore(page);
  const seen = ben.messages.length;
  const benTurn = await ben.waitFor((m) => m.type === "GAME_UPDATE" && m.current_player === "Ben" && m.rolls_left === 3, 0, "Ben's turn");
  assert.equal(benTurn.scores.Anna[mine.category], mine.preview);
  ben.send({ action: "ROLL" });
  await ben.waitFor((m) => m.type === "GAME_UPDATE" && m.current_player === "Ben" && m.rolls_left === 2, seen, "Ben's roll");
  ben.send({ action: "SELECT_SCORE", category: "Chance" });
  const after = await ben.waitFor((m) => m.type === "GAME_UPDATE" && m.current_player === "Anna", seen, "Anna's turn again");
  const chance = after.scores.Ben.Chance as number;
  await page.locator("#leaderboard_container li", { hasText: `${chance} Pkt.` }).filter({ hasText: "Ben" }).waitFor();
  await waitForMyTurn(page);
  assert.deepEqual(pageErrors(page), []);
});
