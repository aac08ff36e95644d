// A small element builder: every text goes in as text, never as markup, so
// nothing a player types is read as HTML.
type Props = { [key: string]: string | boolean | number | undefined | ((event: Event) => void) };
type Child = Node | string | null | undefined | false;

export function el<K extends keyof HTMLElementTagNameMap>(
  tag: K, props: Props = {}, ...children: Child[]): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === false) continue;
    if (typeof value === "function") node.addEventListener(key.replace(/^on/, ""), value);
    else if (key === "class") node.className = String(value);
    else if (key === "text") node.textContent = String(value);
    else node.setAttribute(key, value === true ? "" : String(value));
  }
  for (const child of children) if (child) node.append(child);
  return node;
}

// Speaks a line through the page's live region (turn changes, chat).
export function announce(text: string): void {
  const region = document.getElementById("announcer");
  if (!region) return;
  const line = el("p", { text });
  region.append(line);
  // Only the newest lines stay; a screen reader has read the rest.
  while (region.childElementCount > 5) region.firstElementChild?.remove();
}
