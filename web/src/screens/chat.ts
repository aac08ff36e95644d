// The chat panel of the lobby and the table: the lines the server sends, and
// an entry whose trimmed text goes out on Enter or the send button. The
// player's own line shows only when the server sends it back.
import { announce, el } from "../dom";

export class ChatPanel {
  readonly root: HTMLElement;
  private readonly log: HTMLElement;
  private readonly entry: HTMLInputElement;

  constructor(send: (text: string) => void, id: string) {
    this.log = el("div", { class: "chat-log", id: `${id}-log`, role: "log", "aria-live": "off", "aria-label": "Chat", tabindex: 0 });
    this.entry = el("input", { type: "text", class: "chat-entry", id: `${id}-entry`, "aria-label": "Chat-Nachricht",
      autocomplete: "off", enterkeyhint: "send", maxlength: 500 });
    const sendTyped = () => {
      const text = this.entry.value.trim();
      if (text === "") return;
      this.entry.value = "";
      send(text);
    };
    this.entry.addEventListener("keydown", (event) => {
      if (event.key === "Enter" && !event.isComposing) {
        event.preventDefault();
        sendTyped();
      }
    });
    this.root = el("section", { class: "card chat-panel", id, "aria-labelledby": `${id}-heading` },
      el("h2", { class: "chat-heading", id: `${id}-heading`, text: "💬 Chat" }),
      this.log,
      el("div", { class: "chat-input" }, this.entry,
        el("button", { type: "button", class: "chat-send", "aria-label": "Senden", text: "➤", onclick: sendTyped })));
  }

  show_message(sender: string, text: string): void {
    const line = el("p", {}, el("b", { text: `${sender}: ` }), text);
    const atEnd = this.log.scrollTop + this.log.clientHeight >= this.log.scrollHeight - 4;
    this.log.append(line);
    if (atEnd || this.log.childElementCount === 1) this.log.scrollTop = this.log.scrollHeight;
    announce(`${sender}: ${text}`);
  }

  // The lines of an earlier panel, carried over when the connection came back.
  take_lines_from(other: ChatPanel): void {
    this.log.replaceChildren(...Array.from(other.log.childNodes));
    this.log.scrollTop = this.log.scrollHeight;
  }
}
