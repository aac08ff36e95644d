// The lobby: the players, the host's start button, the highscores, the link
// that invites to this table, and the chat.
import { el } from "../dom";
import type { Lobby } from "../protocol";
import { ChatPanel } from "./chat";

export interface LobbyActions {
  start(): void;
  highscores(): void;
}

export function lobbyText(lobby: Lobby): string {
  const lines = lobby.players.map((name) => `• ${name}${name === lobby.host ? " (Host)" : ""}`);
  return `Verbundene Spieler:\n${lines.join("\n")}`;
}

export class LobbyScreen {
  readonly root: HTMLElement;
  readonly chat: ChatPanel;
  private readonly playerList: HTMLElement;
  private readonly startButton: HTMLButtonElement;

  constructor(link: string, actions: LobbyActions, sendChat: (text: string) => void) {
    this.playerList = el("p", { class: "lobby-list", id: "lobby_list_label", text: "Warte auf Mitspieler..." });
    this.startButton = el("button", { type: "button", class: "start-button", id: "start_game_btn", disabled: true,
      text: "Spiel Jetzt Starten 🎲", onclick: () => actions.start() });
    const linkField = el("input", { type: "text", id: "invite_link", readonly: true, value: link, "aria-label": "Link zu diesem Tisch" });
    const copyButton = el("button", { type: "button", class: "copy-link", id: "copy_link_btn", text: "🔗 Link kopieren" });
    copyButton.addEventListener("click", () => {
      copyText(linkField).then((copied) => {
        copyButton.textContent = copied ? "✔ Link kopiert" : "Link markiert: Strg+C";
        window.setTimeout(() => (copyButton.textContent = "🔗 Link kopieren"), 2500);
      });
    });
    this.chat = new ChatPanel(sendChat, "lobby_chat");
    this.root = el("main", { class: "screen lobby-screen", id: "lobby_frame" },
      el("h1", { class: "lobby-title", text: "LOBBY" }),
      this.playerList,
      this.startButton,
      el("button", { type: "button", class: "highscores-button", id: "lobby_highscores_button", text: "🏆 Highscores",
        onclick: () => actions.highscores() }),
      el("div", { class: "invite" }, linkField, copyButton),
      this.chat.root);
  }

  show_players(lobby: Lobby): void {
    this.playerList.textContent = lobbyText(lobby);
  }

  // Never disabled again here: it starts disabled each time the lobby is built.
  enable_start(): void {
    this.startButton.disabled = false;
  }
}

// The clipboard API needs a secure page (https or localhost); on a plain
// http address in the local network the older copy command does it, and
// where neither may, the link stays selected for the player to copy.
async function copyText(field: HTMLInputElement): Promise<boolean> {
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(field.value);
      return true;
    }
  } catch {
    // fall through to the selection
  }
  field.focus();
  field.select();
  try {
    return document.execCommand("copy");
  } catch {
    return false;
  }
}
