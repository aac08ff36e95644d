// The page's scoring against the table of cases the C++ rules test reads too.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { calculateCategoryScore, CATEGORIES } from "../src/rules";

interface ScoreCase { name: string; dice: number[]; category: string; score: number }

const sourceDir = process.env.WURLIX_SOURCE_DIR;
if (!sourceDir) throw new Error("WURLIX_SOURCE_DIR names the source tree");
const table = JSON.parse(readFileSync(join(sourceDir, "tests/core/rules/score_cases.json"), "utf8")) as { cases: ScoreCase[] };

test("the shared table has cases for every category", () => {
  for (const category of CATEGORIES)
    assert.ok(table.cases.some((c) => c.category === category), category);
});

for (const c of table.cases) {
  test(`scores ${c.name}`, () => {
    assert.equal(calculateCategoryScore(c.category, c.dice), c.score);
  });
}

test("categories in sheet order, spelt with single-character umlauts", () => {
  assert.deepEqual([...CATEGORIES], [
    "Einser", "Zweier", "Dreier", "Vierer", "F\u00fcnfer", "Sechser", "Dreierpasch",
    "Viererpasch", "Full House", "Kleine Stra\u00dfe", "Gro\u00dfe Stra\u00dfe", "Wurlix", "Chance"]);
});
