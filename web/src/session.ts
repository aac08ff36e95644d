// What a reload needs to bring the player back to the seat: the name line,
// kept for this tab only. The server's same-name, same-address take-over
// does the rest.
const KEY = "wurlix.nameLine";

export function savedNameLine(): string | null {
  try {
    return sessionStorage.getItem(KEY);
  } catch {
    return null;  // storage may be off; then a reload asks again
  }
}

export function saveNameLine(line: string | null): void {
  try {
    if (line === null) sessionStorage.removeItem(KEY);
    else sessionStorage.setItem(KEY, line);
  } catch {
    // storage may be off or full: the game goes on without it
  }
}
