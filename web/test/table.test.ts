// What the score sheet and the standings show, read as a screen reader would.
import assert from "node:assert/strict";
import { test } from "node:test";
import type { GameState } from "../src/protocol";
import { categoryView, standingsName } from "../src/screens/table";
import { sortResults, rankMark } from "../src/screens/windows";
import { dieName } from "../src/screens/die";

function game(over: Partial<GameState>): GameState {
  return {
    host: "Anna", highscores: [], dice: [5, 5, 5, 2, 2], held: [false, false, false, false, false], rollsLeft: 1,
    currentPlayer: "Anna", sheets: [{ player: "Anna", sheet: { Einser: 0, Zweier: null }, total: 0 }], ...over,
  };
}

const views: [string, Partial<GameState>, string, string, boolean][] = [
  ["a preview on my turn after a roll", {}, "Full House", "+25", true],
  ["a preview of 0 shows +0", { sheets: [] }, "Einser", "+0", true],
  ["an open category previews", {}, "Zweier", "+4", true],
  ["nothing before the first roll", { rollsLeft: 3 }, "Full House", "-", false],
  ["nothing on another's turn", { currentPlayer: "Ben" }, "Full House", "-", false],
  ["no rolls left still scores", { rollsLeft: 0 }, "Chance", "+19", true],
];
for (const [name, over, category, text, enabled] of views) {
  test(name, () => {
    const view = categoryView(game(over), "Anna", category);
    assert.equal(view.text, text);
    assert.equal(view.enabled, enabled);
  });
}

test("a filled 0 shows as entered and stays off", () => {
  assert.deepEqual(categoryView(game({}), "Anna", "Einser"), { text: "0", state: "entered", enabled: false });
});

test("spoken names", () => {
  assert.equal(standingsName("Anna", 23, "Anna", "Anna"), "Anna (Du): 23 Punkte, am Zug");
  assert.equal(standingsName("Ben", 0, "Anna", "Anna"), "Ben: 0 Punkte");
  assert.equal(dieName(1, 5, true), "Würfel 2: 5, gehalten");
  assert.equal(dieName(0, 0, false), "Würfel 1: leer");
});

test("results: highest first, ties in the server's order; medals then numbers", () => {
  const sorted = sortResults([{ player: "A", total: 10 }, { player: "B", total: 30 }, { player: "C", total: 30 }, { player: "D", total: 5 }]);
  assert.deepEqual(sorted.map((r) => r.player), ["B", "C", "A", "D"]);
  assert.deepEqual([1, 2, 3, 4].map(rankMark), ["🥇", "🥈", "🥉", "4."]);
});
