// The page reads server messages the way the desktop does: a known type
// with a missing required field or a field of the wrong type is refused
// whole; absent optional fields take their defaults.
import assert from "node:assert/strict";
import { test } from "node:test";
import { actions, readServerMessage, writeActionLine } from "../src/protocol";

const update = {
  type: "GAME_UPDATE", host: "Anna", highscores: [{ name: "Ben", score: 200 }],
  dice_values: [1, 2, 3, 4, 5], dice_held: [false, true, false, false, false], rolls_left: 2,
  current_player: "Anna", scores: { Anna: { Einser: 3, Zweier: null }, Ben: {} }, round: 4,
};
const withField = (key: string, value: unknown) => JSON.stringify({ ...update, [key]: value });
const without = (key: string) => {
  const copy: { [key: string]: unknown } = { ...update };
  delete copy[key];
  return JSON.stringify(copy);
};

const refused: [string, string][] = [
  ["dice of four", withField("dice_values", [1, 2, 3, 4])],
  ["a die of 7", withField("dice_values", [1, 2, 3, 4, 7])],
  ["a die as text", withField("dice_values", [1, 2, "3", 4, 5])],
  ["a fractional die", withField("dice_values", [1, 2, 3.5, 4, 5])],
  ["held as numbers", withField("dice_held", [0, 1, 0, 0, 0])],
  ["rolls as text", withField("rolls_left", "2")],
  ["rolls beyond int", withField("rolls_left", 2 ** 31)],
  ["no dice", without("dice_values")],
  ["no current player", without("current_player")],
  ["no scores", without("scores")],
  ["a score as text", withField("scores", { Anna: { Einser: "3" } })],
  ["a sheet that is a list", withField("scores", { Anna: [3] })],
  ["host null", withField("host", null)],
  ["a highscore without a number", withField("highscores", [{ name: "Ben", score: "x" }])],
  ["welcome without a name", '{"type": "WELCOME"}'],
  ["chat sender a number", '{"type": "CHAT_MESSAGE", "sender": 5, "text": "hi"}'],
  ["lobby players not text", '{"type": "LOBBY_UPDATE", "players": ["Anna", 2]}'],
  ["result without total", '{"type": "GAME_OVER", "results": {"Anna": {}}}'],
  ["not JSON", "{\"type\": \"WELCOME\""],
  ["not an object", "[1, 2]"],
  ["an unknown type", '{"type": "HELLO"}'],
  ["no type", '{"assigned_name": "Anna"}'],
];
for (const [name, line] of refused) {
  test(`refuses ${name}`, () => assert.equal(readServerMessage(line), null));
}

test("reads a game update in the order of its sheets", () => {
  const msg = readServerMessage(JSON.stringify(update) + "\r\n");
  assert.ok(msg && msg.type === "GAME_UPDATE");
  assert.deepEqual(msg.game.sheets.map((s) => [s.player, s.total]), [["Anna", 3], ["Ben", 0]]);
  assert.equal(msg.game.rollsLeft, 2);
  assert.deepEqual(msg.game.held, [false, true, false, false, false]);
});

test("absent optional fields take the desktop's defaults", () => {
  assert.deepEqual(readServerMessage('{"type": "CHAT_MESSAGE"}'), { type: "CHAT_MESSAGE", sender: "Unbekannt", text: "" });
  assert.deepEqual(readServerMessage('{"type": "ERROR"}'), { type: "ERROR", message: "Fehler eingetreten" });
  assert.deepEqual(readServerMessage('{"type": "LOBBY_UPDATE"}'),
    { type: "LOBBY_UPDATE", lobby: { players: [], host: null, highscores: [] } });
  assert.deepEqual(readServerMessage('{"type": "GAME_OVER", "highscores": [{}]}'),
    { type: "GAME_OVER", highscores: [{ name: "Unbekannt", score: 0 }], results: [] });
});

test("writes actions as the desktop's lines, ASCII only", () => {
  assert.equal(writeActionLine(actions.selectScore("Fünfer")), '{"action": "SELECT_SCORE", "category": "F\\u00fcnfer"}');
  assert.equal(writeActionLine(actions.toggleHold(2)), '{"action": "TOGGLE_HOLD", "index": 2}');
  assert.equal(writeActionLine(actions.roll()), '{"action": "ROLL"}');
  assert.equal(writeActionLine(actions.chat("🎲 \"ja\"")), '{"action": "CHAT_MESSAGE", "text": "\\ud83c\\udfb2 \\"ja\\""}');
});

test("players named like numbers keep the server's order", () => {
  // Written out: JSON.stringify would itself put "7" and "2024" first.
  const line = JSON.stringify(update).replace(/"scores":\{.*?\}\}/,
    '"scores": {"Anna": {}, "7": {"Chance": 20}, "Ben \\"B\\" {x}": {}, "2024": {}}');
  assert.match(line, /"7": \{"Chance": 20\}/);
  const msg = readServerMessage(line);
  assert.ok(msg && msg.type === "GAME_UPDATE");
  assert.deepEqual(msg.game.sheets.map((s) => s.player), ["Anna", "7", "Ben \"B\" {x}", "2024"]);
  const over = readServerMessage('{"type": "GAME_OVER", "results": {"Zoe": {"total": 99, "upper": 1}, "10": {"total": 99}}, "highscores": []}');
  assert.ok(over && over.type === "GAME_OVER");
  assert.deepEqual(over.results.map((r) => r.player), ["Zoe", "10"]);
});
