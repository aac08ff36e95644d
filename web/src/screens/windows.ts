// The page's own windows, as modal <dialog>s: the highscore list, the result
// of a game, and the yes/no and OK boxes (never window.confirm, which stops
// the page and the game's messages with it).
import { el } from "../dom";
import type { FinalScore, HighscoreEntry } from "../protocol";

export function rankMark(rank: number): string {
  return rank === 1 ? "🥇" : rank === 2 ? "🥈" : rank === 3 ? "🥉" : `${rank}.`;
}

// A modal window titled `title`, removed from the page once closed. A second
// window opened over it takes the input; closing it gives it back.
function openWindow(id: string, title: string, className: string, ...content: HTMLElement[]): HTMLDialogElement {
  const titleId = `${id}_title`;
  const dialog = el("dialog", { id, class: `window ${className}`, "aria-labelledby": titleId },
    el("div", { class: "window-bar" },
      el("h2", { class: "window-title", id: titleId, text: title }),
      el("button", { type: "button", class: "window-close", "aria-label": "Schließen", text: "✕",
        onclick: () => dialog.close() })),
    ...content);
  dialog.addEventListener("close", () => dialog.remove());
  document.body.append(dialog);
  dialog.showModal();
  return dialog;
}

export function showHighscoreWindow(highscores: readonly HighscoreEntry[]): HTMLDialogElement {
  const body = el("tbody");
  highscores.forEach((entry, i) => {
    const rank = i + 1;
    body.append(el("tr", {},
      el("td", { class: rank <= 3 ? "rank medal" : "rank", text: rankMark(rank) }),
      el("td", { class: "name", text: entry.name }),
      el("td", { class: "points", text: `${entry.score} Pkt.` })));
  });
  const card = el("div", { class: "card" },
    el("table", { class: "highscore-table" },
      el("thead", {}, el("tr", {},
        el("th", { scope: "col", class: "rank", text: "Rang" }),
        el("th", { scope: "col", class: "name", text: "Spieler" }),
        el("th", { scope: "col", class: "points", text: "Punkte" }))),
      body));
  if (highscores.length === 0) card.append(el("p", { class: "no-highscores", text: "Noch keine Highscores vorhanden." }));
  return openWindow("highscore_window", "🏆 Highscore-Liste (Top 10)", "highscore-window",
    el("p", { class: "window-heading highscore-heading", text: "🏆 HIGHSCORE BESTENLISTE" }), card);
}

// Highest total first; players with equal totals keep the server's order.
export function sortResults(results: readonly FinalScore[]): FinalScore[] {
  return results.map((r, i) => ({ r, i })).sort((a, b) => b.r.total - a.r.total || a.i - b.i).map(({ r }) => r);
}

export interface ResultActions { newRound(): void; lobby(): void }

export function showGameOverWindow(results: readonly FinalScore[], isHost: boolean, actions: ResultActions): HTMLDialogElement {
  const sorted = sortResults(results);
  const winner = sorted.length > 0 ? sorted[0].player : "Unbekannt";
  const rows = el("ol", { class: "result-rows" });
  sorted.forEach((r, i) => {
    rows.append(el("li", { class: i === 0 ? "first" : "" },
      el("span", { class: "result-name" }, `${rankMark(i + 1)} `, el("span", { class: "name", text: r.player })),
      el("span", { class: "result-total", text: `${r.total} Pkt.` })));
  });
  let dialog: HTMLDialogElement;
  const bottom = isHost
    ? el("div", { class: "window-buttons" },
      el("button", { type: "button", class: "new-round", id: "new_round_button", text: "🔄 Neue Runde starten",
        onclick: () => { dialog.close(); actions.newRound(); } }),
      el("button", { type: "button", class: "back-to-lobby", id: "back_to_lobby_button", text: "🏠 Zurück zur Lobby",
        onclick: () => { dialog.close(); actions.lobby(); } }))
    : el("p", { class: "waiting", id: "waiting_label", text: "Warte auf Entscheidung des Hosts..." });
  dialog = openWindow("game_over_window", "🎉 Runden-Ergebnis", "result-window",
    el("p", { class: "window-heading result-heading", text: "🎉 SPIEL BEENDET! 🎉" }),
    el("p", { class: "winner", id: "winner" }, "👑 Gewinner: ", el("span", { class: "name", text: winner }), " 👑"),
    el("div", { class: "card" }, el("h3", { text: "Endstand dieser Runde:" }), el("hr"), rows),
    bottom);
  return dialog;
}

// A yes/no question; `yes` runs only on "Ja".
export function confirmBox(title: string, question: string, yes: () => void): HTMLDialogElement {
  let dialog: HTMLDialogElement;
  const no = el("button", { type: "button", class: "no", text: "Nein", onclick: () => dialog.close() });
  dialog = openWindow("confirm_box", title, "box",
    el("p", { class: "box-text", text: question }),
    el("div", { class: "box-buttons" },
      el("button", { type: "button", class: "yes", text: "Ja", onclick: () => { dialog.close(); yes(); } }), no));
  no.focus();
  return dialog;
}

// A box with one message and "OK"; `closed` runs however it is closed.
export function messageBox(title: string, text: string, kind: "error" | "info", closed: () => void = () => undefined): HTMLDialogElement {
  let dialog: HTMLDialogElement;
  const ok = el("button", { type: "button", class: "ok", text: "OK", onclick: () => dialog.close() });
  dialog = openWindow(kind === "error" ? "error_box" : "info_box", title, `box ${kind}`,
    el("p", { class: "box-text", role: kind === "error" ? "alert" : undefined, text }),
    el("div", { class: "box-buttons" }, ok));
  dialog.addEventListener("close", closed);
  ok.focus();
  return dialog;
}
