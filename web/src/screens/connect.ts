// The connect screen: the page talks to the server it came from, so only the
// name is asked; a link's table is named above it.
import { el } from "../dom";

export function buildConnectScreen(table: string, presetName: string, connect: (typedName: string) => void): HTMLElement {
  const name = el("input", { type: "text", id: "name_entry", value: presetName, autocomplete: "nickname",
    maxlength: 60, enterkeyhint: "go", spellcheck: "false" });
  const submit = (event: Event) => {
    event.preventDefault();
    connect(name.value);
  };
  return el("form", { class: "screen connect-screen", id: "connect_screen", onsubmit: submit },
    el("h1", { class: "connect-title", text: "NETZWERK WURLIX" }),
    table !== "" && el("p", { class: "table-line", id: "table_line", text: `Tisch „${table}“` }),
    el("label", { for: "name_entry", text: "Dein Name:" }),
    name,
    el("button", { type: "submit", class: "primary connect-button", id: "connect_button", text: "Verbinden 🔗" }));
}
