// The game table: header with the turn, five dice, the roll button, the live
// standings, the chat and the score sheet with its previews. It shows what
// it is given and reports what the player did; the controller decides.
import { el } from "../dom";
import type { GameState } from "../protocol";
import { calculateCategoryScore, CATEGORIES, DICE_COUNT, DIE_FACES, ROLLS_PER_TURN } from "../rules";
import { ChatPanel } from "./chat";
import { DieButton } from "./die";

export interface TableActions {
  hold(index: number): void;
  roll(): void;
  score(category: string): void;
  highscores(): void;
  restart(): void;
  end(): void;
}

type CategoryState = "open" | "preview" | "entered";

export interface CategoryView { text: string; state: CategoryState; enabled: boolean }

// What a category button shows: the entered score, a preview on the player's
// own turn after a roll, or "-".
export function categoryView(game: GameState, myName: string, category: string): CategoryView {
  const mine = game.sheets.find((s) => s.player === myName);
  const entered = mine?.sheet[category];
  if (entered !== undefined && entered !== null) return { text: String(entered), state: "entered", enabled: false };
  if (game.currentPlayer === myName && game.rollsLeft < ROLLS_PER_TURN)
    return { text: `+${calculateCategoryScore(category, game.dice)}`, state: "preview", enabled: true };
  return { text: "-", state: "open", enabled: false };
}

// What a screen reader says for a standings row: "Anna (Du): 23 Punkte, am Zug".
export function standingsName(player: string, total: number, myName: string, current: string): string {
  return `${player}${player === myName ? " (Du)" : ""}: ${total} Punkte${player === current ? ", am Zug" : ""}`;
}

export class GameTable {
  readonly root: HTMLElement;
  readonly chat: ChatPanel;
  private readonly turnLabel: HTMLElement;
  private readonly rollButton: HTMLButtonElement;
  private readonly dice: DieButton[] = [];
  private readonly scoreButtons = new Map<string, HTMLButtonElement>();
  private readonly standings: HTMLElement;
  private readonly chatToggle: HTMLButtonElement;
  private unread = 0;

  constructor(myName: string, isHost: boolean, private readonly actions: TableActions, sendChat: (text: string) => void) {
    this.turnLabel = el("p", { class: "turn-label", id: "turn_label" });
    this.chatToggle = el("button", { type: "button", class: "chat-toggle", id: "chat_toggle", "aria-expanded": "false",
      "aria-controls": "table_chat", text: "💬 Chat" });
    this.chatToggle.addEventListener("click", () => this.toggle_chat());
    const header = el("header", { class: "table-header" },
      el("h1", { class: "table-title", id: "title_label" }, "WURLIX (Du: ", el("span", { class: "name", text: myName }), ")"),
      this.turnLabel,
      el("div", { class: "header-buttons" },
        el("button", { type: "button", class: "small highscores-button", id: "highscores_button", text: "🏆 Highscores",
          onclick: () => actions.highscores() }),
        isHost && el("button", { type: "button", class: "small restart-button", id: "restart_button", text: "🔄 Neu Starten",
          onclick: () => actions.restart() }),
        isHost && el("button", { type: "button", class: "small end-button", id: "end_button", text: "❌ Beenden",
          onclick: () => actions.end() }),
        this.chatToggle));

    const diceRow = el("div", { class: "dice-row", role: "group", "aria-label": "Würfel" });
    for (let i = 0; i < DICE_COUNT; ++i) {
      const die = new DieButton(i, (position) => actions.hold(position));
      this.dice.push(die);
      diceRow.append(die.button);
    }
    this.rollButton = el("button", { type: "button", class: "primary roll-button", id: "roll_button", text: "Würfeln",
      title: "Würfeln (Taste W)", "aria-keyshortcuts": "W", onclick: () => actions.roll() });

    this.standings = el("ul", { class: "standings", id: "leaderboard_container", "aria-label": "Live-Punktestand" });
    const standingsCard = el("section", { class: "card standings-card", "aria-labelledby": "standings_heading" },
      el("h2", { id: "standings_heading", text: "🏆 Live-Punktestand" }), this.standings);

    const sheet = el("section", { class: "card score-sheet", id: "score_sheet", "aria-label": "Punktetabelle" });
    for (const category of CATEGORIES) {
      const button = el("button", { type: "button", class: "score-button open", "data-category": category, text: "-",
        "aria-label": `${category}: -`, onclick: () => actions.score(category) });
      this.scoreButtons.set(category, button);
      sheet.append(el("div", { class: "category-row" },
        el("span", { class: "category-label", "aria-hidden": "true", text: category }), button));
    }

    this.chat = new ChatPanel(sendChat, "table_chat");
    this.root = el("div", { class: "screen game-table", id: "game_table" },
      header,
      el("main", { class: "table-main" },
        el("section", { class: "card dice-card", "aria-label": "Würfel" }, diceRow),
        this.rollButton, sheet, standingsCard, this.chat.root));
  }

  show_table(game: GameState, myName: string): void {
    const myTurn = game.currentPlayer === myName;
    this.turnLabel.textContent = `Am Zug: ${myTurn ? "Du!" : game.currentPlayer}`;
    this.turnLabel.classList.toggle("others-turn", !myTurn);

    this.rollButton.textContent = `Würfeln (${game.rollsLeft} übrig)`;
    this.rollButton.disabled = !(myTurn && game.rollsLeft > 0);
    for (let i = 0; i < DICE_COUNT; ++i) this.dice[i].show(game.dice[i], game.held[i]);

    for (const [category, button] of this.scoreButtons) {
      const view = categoryView(game, myName, category);
      button.textContent = view.text;
      button.setAttribute("aria-label", `${category}: ${view.text}`);
      button.className = `score-button ${view.state}`;
      button.disabled = !view.enabled;
    }

    const rows = game.sheets.map(({ player, total }) => {
      const active = player === game.currentPlayer;
      return el("li", { class: active ? "current" : "", "aria-label": standingsName(player, total, myName, game.currentPlayer) },
        el("span", { class: "mark", "aria-hidden": "true", text: active ? "🎲" : "" }),
        el("span", { class: "standings-name", "aria-hidden": "true" },
          el("span", { class: "name", text: player }), player === myName ? " (Du)" : ""),
        el("span", { class: "standings-total", "aria-hidden": "true", text: `${total} Pkt.` }));
    });
    this.standings.replaceChildren(...rows);
  }

  // One frame of the roll: held dice keep their face, free dice show any.
  show_roll_step(game: GameState): void {
    this.rollButton.disabled = true;
    for (let i = 0; i < DICE_COUNT; ++i) {
      if (game.held[i]) this.dice[i].show(game.dice[i], true);
      else this.dice[i].show(1 + Math.floor(Math.random() * DIE_FACES), false);
    }
  }

  // Keys 1 to 5 hold a die and W rolls, as a click would; typing in a field
  // never plays.
  handle_key(event: KeyboardEvent): boolean {
    if (event.ctrlKey || event.altKey || event.metaKey) return false;
    const target = event.target as HTMLElement | null;
    if (target && (target.tagName === "INPUT" || target.tagName === "TEXTAREA" || target.isContentEditable)) return false;
    if (event.key >= "1" && event.key <= String(DICE_COUNT)) {
      this.actions.hold(Number(event.key) - 1);
      return true;
    }
    if (event.key === "w" || event.key === "W") {
      this.rollButton.click();
      return true;
    }
    return false;
  }

  // On a phone the chat folds away behind its button; new lines count on it.
  private toggle_chat(): void {
    const open = !this.root.classList.contains("chat-open");
    this.root.classList.toggle("chat-open", open);
    this.chatToggle.setAttribute("aria-expanded", String(open));
    if (open) {
      this.unread = 0;
      this.chatToggle.textContent = "💬 Chat";
      this.chat.root.scrollIntoView({ block: "nearest" });
    }
  }

  count_unread(): void {
    if (this.root.classList.contains("chat-open") || getComputedStyle(this.chatToggle).display === "none") return;
    ++this.unread;
    this.chatToggle.textContent = `💬 Chat (${this.unread})`;
  }
}
