// The thirteen categories and the preview of what a category would score,
// the same rules as the desktop's and the server's (one table of cases tests
// all of them). The names are also the identifiers on the wire.
export const CATEGORIES = [
  "Einser", "Zweier", "Dreier", "Vierer", "Fünfer", "Sechser", "Dreierpasch",
  "Viererpasch", "Full House", "Kleine Straße", "Große Straße", "Wurlix", "Chance",
] as const;
export type Category = (typeof CATEGORIES)[number];

export const DICE_COUNT = 5;
export const DIE_FACES = 6;
export const ROLLS_PER_TURN = 3;

function containsRun(counts: Map<number, number>, first: number, length: number): boolean {
  for (let v = first; v < first + length; ++v) if (!counts.has(v)) return false;
  return true;
}

// Values count as they stand: 0 (a blank die) adds nothing to a sum but forms
// groups; a name that is no category scores 0.
export function calculateCategoryScore(category: string, dice: readonly number[]): number {
  const index = (CATEGORIES as readonly string[]).indexOf(category);
  if (index < 0 || dice.every((v) => v === 0)) return 0;

  const counts = new Map<number, number>();
  let sum = 0;
  for (const v of dice) {
    counts.set(v, (counts.get(v) ?? 0) + 1);
    sum += v;
  }
  const groups = [...counts.values()];
  const maxCount = Math.max(...groups);
  const total = Math.max(0, sum);

  switch (index) {
    case 0: case 1: case 2: case 3: case 4: case 5:
      return (index + 1) * (counts.get(index + 1) ?? 0);
    case 6: return maxCount >= 3 ? total : 0;
    case 7: return maxCount >= 4 ? total : 0;
    case 8: return (groups.includes(3) && groups.includes(2)) || maxCount >= 5 ? 25 : 0;
    case 9:
      return containsRun(counts, 1, 4) || containsRun(counts, 2, 4) || containsRun(counts, 3, 4) ? 30 : 0;
    case 10: return containsRun(counts, 1, 5) || containsRun(counts, 2, 5) ? 40 : 0;
    case 11: return maxCount >= 5 ? 50 : 0;
    default: return total;
  }
}
